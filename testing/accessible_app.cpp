// accessible_app TITLE
//
// A small GTK 2 application whose widgets are shown to accessibility (GAIL
// and the AT-SPI bridge): a label, an enabled and a disabled button, a text
// entry, a check box and a frame holding three more labels. GTK is loaded
// at run time, so this builds without its development files; it exits with
// status 77 when the libraries are missing.
#include <dlfcn.h>
#include <stdlib.h>

#include <cstdio>
#include <initializer_list>

namespace {

using Widget = void;
void* lib(const char* name) { return dlopen(name, RTLD_NOW | RTLD_GLOBAL); }

template <class F>
F sym(void* h, const char* name) {
  return reinterpret_cast<F>(dlsym(h, name));
}

}  // namespace

int main(int argc, char** argv) {
  const char* title = argc > 1 ? argv[1] : "Accessible app";
  setenv("GTK_MODULES", "gail", 1);
  void* gtk = lib("libgtk-x11-2.0.so.0");
  void* bridge = lib("libatk-bridge-2.0.so.0");
  if (!gtk || !bridge) {
    fprintf(stderr, "accessible_app: GTK 2 or the AT-SPI bridge is missing\n");
    return 77;
  }
  auto gtk_init = sym<void (*)(int*, char***)>(gtk, "gtk_init");
  auto window_new = sym<Widget* (*)(int)>(gtk, "gtk_window_new");
  auto set_title = sym<void (*)(Widget*, const char*)>(gtk, "gtk_window_set_title");
  auto move = sym<void (*)(Widget*, int, int)>(gtk, "gtk_window_move");
  auto set_size = sym<void (*)(Widget*, int, int)>(gtk, "gtk_window_set_default_size");
  auto vbox_new = sym<Widget* (*)(int, int)>(gtk, "gtk_vbox_new");
  auto add = sym<void (*)(Widget*, Widget*)>(gtk, "gtk_container_add");
  auto label_new = sym<Widget* (*)(const char*)>(gtk, "gtk_label_new");
  auto button_new = sym<Widget* (*)(const char*)>(gtk, "gtk_button_new_with_label");
  auto entry_new = sym<Widget* (*)()>(gtk, "gtk_entry_new");
  auto entry_set_text = sym<void (*)(Widget*, const char*)>(gtk, "gtk_entry_set_text");
  auto check_new = sym<Widget* (*)(const char*)>(gtk, "gtk_check_button_new_with_label");
  auto frame_new = sym<Widget* (*)(const char*)>(gtk, "gtk_frame_new");
  auto set_sensitive = sym<void (*)(Widget*, int)>(gtk, "gtk_widget_set_sensitive");
  auto show_all = sym<void (*)(Widget*)>(gtk, "gtk_widget_show_all");
  auto gtk_main = sym<void (*)()>(gtk, "gtk_main");
  auto bridge_init = sym<int (*)(int*, char***)>(bridge, "atk_bridge_adaptor_init");
  if (!gtk_init || !window_new || !gtk_main || !bridge_init || !frame_new || !entry_set_text) return 77;

  gtk_init(&argc, &argv);
  Widget* win = window_new(0);
  set_title(win, title);
  set_size(win, 320, 300);
  move(win, 40, 40);
  Widget* box = vbox_new(0, 2);
  add(win, box);
  add(box, label_new("Hello from the test app"));
  add(box, button_new("Press me"));
  Widget* off = button_new("Not now");
  set_sensitive(off, 0);
  add(box, off);
  Widget* entry = entry_new();
  entry_set_text(entry, "typed text");
  add(box, entry);
  add(box, check_new("Remember"));
  Widget* frame = frame_new("Group");
  Widget* inner = vbox_new(0, 0);
  add(frame, inner);
  for (const char* t : {"one", "two", "three"}) add(inner, label_new(t));
  add(box, frame);
  show_all(win);
  bridge_init(&argc, &argv);
  gtk_main();
}
