// The two things a capture needs. "screen": the X display can be reached
// (there is no separate grant on X11, and asking changes nothing).
// "accessibility": the session's accessibility bus answers and accessibility
// is switched on; asking switches it on, as a user's settings would.
#pragma once

#include <X11/Xlib.h>

namespace lumvane::snapshot {

// The tool's one display connection, opened on first use; none when the
// display cannot be reached.
Display* display();

bool screenAllowed();
bool axAllowed(bool prompt);

struct Permissions {
  bool screen = false;
  bool ax = false;
};
Permissions permissions(bool request);

}  // namespace lumvane::snapshot
