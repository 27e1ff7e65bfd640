// The three commands; each ends the process through emit or fail.
#pragma once

namespace lumvane::snapshot {

[[noreturn]] void check();
[[noreturn]] void list();
[[noreturn]] void capture();

}  // namespace lumvane::snapshot
