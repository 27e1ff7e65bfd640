#include "integrations/builtin.h"

#include <algorithm>
#include <set>

namespace lumvane::integrations {

namespace {

bool within(std::string_view path, std::string_view root) {
  return path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == '/';
}

// Path order of a walk: folder names compare as if followed by "/", so that
// "a/b" (inside a) comes before "a.txt" and its siblings sort as names do.
bool walkOrder(const Entry& a, const Entry& b) {
  std::string_view x = a.path, y = b.path;
  size_t n = std::min(x.size(), y.size());
  for (size_t i = 0; i < n; i++) {
    if (x[i] == y[i]) continue;
    // Inside the same folder the first differing name decides; a separator
    // ends a name and so sorts first.
    if (x[i] == '/') return true;
    if (y[i] == '/') return false;
    return static_cast<unsigned char>(x[i]) < static_cast<unsigned char>(y[i]);
  }
  return x.size() < y.size();
}

}  // namespace

std::vector<Entry> walk(std::string_view root) {
  std::vector<Entry> out;
  std::set<std::string> dirs;
  for (const BuiltinFile& f : builtinFiles()) {
    if (!within(f.path, root)) continue;
    out.push_back({std::string(f.path), false, f.data});
    // Every folder on the way, root included.
    for (size_t i = root.size(); i < f.path.size(); i++)
      if (f.path[i] == '/') dirs.insert(std::string(f.path.substr(0, i)));
  }
  if (out.empty()) return out;
  for (const std::string& d : dirs) out.push_back({d, true, {}});
  std::sort(out.begin(), out.end(), walkOrder);
  return out;
}

const std::string_view* find(std::string_view path) {
  for (const BuiltinFile& f : builtinFiles())
    if (f.path == path) return &f.data;
  return nullptr;
}

}  // namespace lumvane::integrations
