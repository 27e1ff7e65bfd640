/*
 * Finds out whether the X display can be opened and whether accessibility can be used, switching
 * the latter on when asked. The accessibility check goes from the session bus's address to a
 * connection, reads the IsEnabled property, asks for the second bus's address and connects there;
 * a missing address, connection or property value gives false. The display connection is opened
 * once and kept for later callers, while the bus connections live only as long as one axAllowed
 * call.
 */
#include "native/snapshot/permissions.h"

#include <dbus/dbus.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace lumvane::snapshot {

namespace {

// Limits one call, not their sum: a check that switches accessibility on makes four in a row.
constexpr int kBusTimeoutMs = 1000;
constexpr char kBusName[] = "org.a11y.Bus";
constexpr char kBusPath[] = "/org/a11y/bus";

// X errors are answered where they matter (capture); none may end the
// process or print anything.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

// The session bus's address, without ever starting a bus: the variable, or
// the user's runtime folder's bus socket.
std::string sessionAddress() {
  const char* a = getenv("DBUS_SESSION_BUS_ADDRESS");
  if (a && *a) return a;
  const char* rt = getenv("XDG_RUNTIME_DIR");
  if (!rt || !*rt) return "";
  std::string p = std::string(rt) + "/bus";
  struct stat st;
  // A path without a socket behind it counts as no bus, and the empty address then keeps Bus from
  // connecting.
  if (stat(p.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return "";
  return "unix:path=" + p;
}

// Owns one private connection, null when there is none. A private connection has to be closed
// before its last reference goes, and a copied Bus would do that twice, so it is passed by
// reference.
struct Bus {
  DBusConnection* c = nullptr;
  explicit Bus(const std::string& address) {
    if (address.empty()) return;
    DBusError err;
    dbus_error_init(&err);
    c = dbus_connection_open_private(address.c_str(), &err);
    if (c) {
      // With this on, libdbus would end the process when the bus goes away, before the result line
      // is written.
      dbus_connection_set_exit_on_disconnect(c, FALSE);
      if (!dbus_bus_register(c, &err)) close();
    }
    dbus_error_free(&err);
  }
  ~Bus() { close(); }
  void close() {
    if (!c) return;
    dbus_connection_close(c);
    dbus_connection_unref(c);
    c = nullptr;
  }
  // Sends msg (taken) and returns the reply, or none on an error or time-out.
  DBusMessage* call(DBusMessage* msg) {
    // The message is released on this path too, so callers hand it over and forget it.
    if (!c || !msg) {
      if (msg) dbus_message_unref(msg);
      return nullptr;
    }
    DBusError err;
    dbus_error_init(&err);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, msg, kBusTimeoutMs, &err);
    dbus_message_unref(msg);
    dbus_error_free(&err);
    return reply;
  }
};

// No value means no usable answer, which differs from false: only a clear false lets axAllowed
// switch accessibility on.
std::optional<bool> isEnabled(Bus& bus) {
  DBusMessage* m = dbus_message_new_method_call(kBusName, kBusPath, "org.freedesktop.DBus.Properties", "Get");
  const char* iface = "org.a11y.Status";
  const char* prop = "IsEnabled";
  if (m) dbus_message_append_args(m, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &prop, DBUS_TYPE_INVALID);
  DBusMessage* r = bus.call(m);
  if (!r) return std::nullopt;
  std::optional<bool> out;
  DBusMessageIter it, var;
  if (dbus_message_iter_init(r, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
    dbus_message_iter_recurse(&it, &var);
    if (dbus_message_iter_get_arg_type(&var) == DBUS_TYPE_BOOLEAN) {
      dbus_bool_t b;
      dbus_message_iter_get_basic(&var, &b);
      out = b != 0;
    }
  }
  dbus_message_unref(r);
  return out;
}

void enable(Bus& bus) {
  DBusMessage* m = dbus_message_new_method_call(kBusName, kBusPath, "org.freedesktop.DBus.Properties", "Set");
  if (m) {
    const char* iface = "org.a11y.Status";
    const char* prop = "IsEnabled";
    dbus_bool_t on = TRUE;
    DBusMessageIter it, var;
    dbus_message_iter_init_append(m, &it);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &iface);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &prop);
    dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "b", &var);
    dbus_message_iter_append_basic(&var, DBUS_TYPE_BOOLEAN, &on);
    dbus_message_iter_close_container(&it, &var);
  }
  // The reply is dropped because axAllowed reads the property again to see whether the change
  // took.
  if (DBusMessage* r = bus.call(m)) dbus_message_unref(r);
}

// The accessibility bus's address, as its launcher on the session bus gives it.
std::string a11yAddress(Bus& bus) {
  DBusMessage* r = bus.call(dbus_message_new_method_call(kBusName, kBusPath, kBusName, "GetAddress"));
  if (!r) return "";
  const char* s = nullptr;
  DBusError err;
  dbus_error_init(&err);
  std::string out;
  // s points into the reply, so it is copied before the reply is released.
  if (dbus_message_get_args(r, &err, DBUS_TYPE_STRING, &s, DBUS_TYPE_INVALID) && s) out = s;
  dbus_error_free(&err);
  dbus_message_unref(r);
  return out;
}

}  // namespace

Display* display() {
  static bool tried = false;
  static Display* d = nullptr;
  // A failed open is remembered as well: later calls return null at once instead of trying again.
  if (!tried) {
    tried = true;
    XSetErrorHandler(ignoreXError);
    d = XOpenDisplay(nullptr);
  }
  return d;
}

bool screenAllowed() { return display() != nullptr; }

bool axAllowed(bool prompt) {
  Bus session(sessionAddress());
  if (!session.c) return false;
  std::optional<bool> on = isEnabled(session);
  if (on && !*on && prompt) {
    enable(session);
    on = isEnabled(session);
  }
  if (!on || !*on) return false;
  // The bus itself must answer, not only its launcher.
  Bus a11y(a11yAddress(session));
  return a11y.c != nullptr;
}

Permissions permissions(bool request) {
  Permissions p;
  p.screen = screenAllowed();
  p.ax = axAllowed(request);
  return p;
}

}  // namespace lumvane::snapshot
