// identity.json: the host key, the relay, the paired devices and their push
// registrations and seen times; and the host name phones show.
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/files.h"
#include "base/json_in.h"
#include "base/json_out.h"
#include "daemon/daemon.h"
#include "daemon/remote/remote.h"

namespace lumvane {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Loads, checks and saves the identity record, and works out the host name. Identity::decode turns
// the text of the file into a record through Fields, which collects type errors, and encode writes
// it back. newRemote runs the whole path at start: read or begin empty, fill in key and relay,
// check the key, then save through saveLocked, which needs Remote's lock held because it encodes
// the shared id. A file that cannot be read or decoded stops the start before anything is saved,
// so it is left as it was.
constexpr size_t kPrivateKeySize = 32;

// A new host key: an X25519 private key is any 32 bytes, taken here from
// the kernel's random source so that a first start does not start the
// crypto library for it (the crypto library's source when that fails).
std::string freshPrivateKey() {
  std::string priv(kPrivateKeySize, '\0');
  size_t got = 0;
  // getrandom may hand back fewer bytes than asked, so the loop continues from what it has until
  // all 32 are filled.
  while (got < priv.size()) {
    ssize_t n = ::getrandom(priv.data() + got, priv.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // The part already filled is wiped, and the fallback makes a whole new key instead of
    // completing this one.
    if (n <= 0) {
      protocol::wipe(priv);
      return protocol::RandomBytes(kPrivateKeySize);
    }
    got += static_cast<size_t>(n);
  }
  return priv;
}

std::string typeName(const json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// Reads a field as the decoder of a typed record would: absent or null
// leaves the value, anything of another type is an error naming the field.
struct Fields {
  // A reference, not a copy: the JSON value must outlive this reader.
  const json& obj;
  // Prefix for field names in errors: with "push.abc." a bad id is reported as "push.abc.id".
  std::string where;
  std::string err;

  const json* at(const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void fail(const char* key, const json& v, const char* want) {
    // Keeps the first error only, so callers can read several fields and check err once.
    if (err.empty())
      err = "cannot read " + typeName(v) + " as " + want + " in field \"" + where + key + "\"";
  }
  void text(const char* key, std::string& out) {
    if (const json* v = at(key)) {
      if (v->is_string())
        out = v->get<std::string>();
      else
        fail(key, *v, "string");
    }
  }
  void whole(const char* key, int64_t& out) {
    if (const json* v = at(key)) {
      if (v->is_number_integer())
        out = v->get<int64_t>();
      else
        fail(key, *v, "integer");
    }
  }
};

// Absent fields are no error and stay empty; a field of the wrong type discards the whole
// registration. Each failing path leaves a message in err, which decode returns.
std::optional<DevicePush> decodePush(const json& v, const std::string& where, std::string& err) {
  if (!v.is_object()) {
    if (err.empty()) err = "cannot read " + typeName(v) + " as a push registration in field \"" + where + "\"";
    return std::nullopt;
  }
  Fields f{v, where + ".", ""};
  DevicePush p;
  f.text("id", p.ID);
  f.text("service", p.Service);
  f.text("key", p.Key);
  if (!f.err.empty()) {
    if (err.empty()) err = f.err;
    return std::nullopt;
  }
  return p;
}

}  // namespace

std::string Identity::encode() const {
  ordered_json v;
  v["key"] = Key;
  v["relay"] = Relay;
  if (!Name.empty()) v["name"] = Name;
  // An unset list is written as null and an empty one as [], and decode keeps the two apart.
  if (Clients) {
    v["clients"] = ordered_json::array();
    for (const auto& c : *Clients) v["clients"].push_back(c.toJSON());
  } else {
    v["clients"] = nullptr;
  }
  if (!Push.empty()) {
    ordered_json push = ordered_json::object();
    for (const auto& [cid, p] : Push) {  // std::map: sorted keys
      ordered_json one;
      one["id"] = p.ID;
      one["service"] = p.Service;
      if (!p.Key.empty()) one["key"] = p.Key;
      push[cid] = std::move(one);
    }
    v["push"] = std::move(push);
  }
  if (!Seen.empty()) {
    ordered_json seen = ordered_json::object();
    for (const auto& [cid, at] : Seen) seen[cid] = at;
    v["seen"] = std::move(seen);
  }
  return writeJSONIndent(v);
}

// Stops at the first error and returns no partial record. A file holding just null decodes to an
// empty Identity, for which newRemote then makes a key.
Result<Identity> Identity::decode(std::string_view text) {
  auto parsed = parseOutsideJSON(text);
  if (!parsed) return errorf("not JSON");
  const json& v = *parsed;
  Identity id;
  if (v.is_null()) return id;
  if (!v.is_object()) return errorf("cannot read " + typeName(v) + " as the identity record");
  Fields f{v, "", ""};
  f.text("key", id.Key);
  f.text("relay", id.Relay);
  f.text("name", id.Name);
  if (!f.err.empty()) return errorf(f.err);
  if (const json* c = f.at("clients")) {
    if (!c->is_array()) return errorf("cannot read " + typeName(*c) + " as a list in field \"clients\"");
    // Set before the loop so that an empty array still gives a present, empty list.
    id.Clients.emplace();
    for (const auto& one : *c) {
      auto pc = PairedClient::fromJSON(one);
      if (!pc) return errorf("a device in field \"clients\" is not a device record");
      id.Clients->push_back(std::move(*pc));
    }
  }
  if (const json* p = f.at("push")) {
    if (!p->is_object()) return errorf("cannot read " + typeName(*p) + " as a map in field \"push\"");
    std::string err;
    for (const auto& [cid, one] : p->items()) {
      auto dp = decodePush(one, "push." + cid, err);
      if (!dp) return errorf(err);
      id.Push[cid] = std::move(*dp);
    }
  }
  if (const json* s = f.at("seen")) {
    if (!s->is_object()) return errorf("cannot read " + typeName(*s) + " as a map in field \"seen\"");
    for (const auto& [cid, at] : s->items()) {
      if (!at.is_number_integer())
        return errorf("cannot read " + typeName(at) + " as integer in field \"seen." + cid + "\"");
      id.Seen[cid] = at.get<int64_t>();
    }
  }
  return id;
}

std::string hostNameFrom(const std::string& identityName, const std::string& envName, const std::string& system) {
  if (!identityName.empty()) return identityName;
  if (!envName.empty()) return envName;
  std::string name = system;
  // "box.example.org" becomes "box"; a name that starts with a dot is kept whole, since cutting
  // there would leave nothing.
  if (size_t dot = name.find('.'); dot != std::string::npos && dot > 0) name.resize(dot);
  return name.empty() ? "Server" : name;
}

std::string Remote::file() const { return joinPath(d.dir, "identity.json"); }

std::string Remote::hostName() {
  std::string own;
  {
    // The lock covers just the copy of the name, not the system calls below.
    std::lock_guard lk(mu);
    own = id.Name;
  }
  const char* env = getenv("LUMVANE_NAME");
  char buf[HOST_NAME_MAX + 1] = {};
  std::string system;
  // The buffer is zeroed and its last byte never offered, so the name ends in a null even if it
  // was cut short.
  if (gethostname(buf, sizeof buf - 1) == 0) system = buf;
  return hostNameFrom(own, env ? env : "", system);
}

void Remote::saveLocked() {
  // The file holds the host's private key: written 0600 beside it, synced,
  // then renamed over it, so a crash leaves either the old or the new file.
  (void)idFile.write(file(), id.encode());
}

Result<std::unique_ptr<Remote>> newRemote(Daemon& d) {
  std::unique_ptr<Remote> r(new Remote(d));
  std::string path = r->file();
  Identity id;
  struct stat st {};
  // Only ENOENT counts as a first start. With any other lstat error, or a dangling symlink, the
  // read is tried and its failure returned, so a new key does not replace an existing identity.
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) {
    auto text = readFile(path);
    if (!text) return std::move(text).takeError();
    auto decoded = Identity::decode(text.value());
    if (!decoded) return errorf(path + ": " + decoded.error());
    id = std::move(decoded.value());
  }
  if (id.Key.empty()) {
    std::string priv = freshPrivateKey();
    id.Key = protocol::B64u(priv);
    protocol::wipe(priv);
  }
  // Checked here, made into a key pair when first used (Remote::hostKey).
  auto raw = protocol::UnB64u(id.Key);
  if (!raw) return errorf(path + ": key: " + raw.error());
  // Taken before the wipe, so the length check does not depend on what wiping leaves behind.
  size_t rawSize = raw->size();
  protocol::wipe(raw.value());
  if (rawSize != kPrivateKeySize) return errorf(path + ": key: a private key is 32 bytes");
  r->keyText = id.Key;
  // A relay from the environment replaces the stored one and is saved below, so it stays in force
  // on later starts without the variable. An empty variable is ignored.
  if (const char* relay = getenv("LUMVANE_RELAY"); relay && *relay) id.Relay = relay;
  if (id.Relay.empty()) id.Relay = std::string(kDefaultRelay);
  std::lock_guard lk(r->mu);
  r->id = std::move(id);
  r->saveLocked();
  return r;
}

}  // namespace lumvane
