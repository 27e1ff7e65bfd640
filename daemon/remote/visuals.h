// Visuals: a picture or a self-contained page that `lumvane show` puts into
// a pane's chat on the phone. Each is read once, checked, and kept in memory
// (the last few per pane) so a phone that opens the pane later still sees
// them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace lumvane {

struct Visual {
  std::string ID;     // 16 lower-case hex digits
  std::string Title;  // at most kVisualTitleBytes, cut on a whole character
  std::string Type;   // "html", "svg", "png", "jpeg", "gif" or "webp"
  std::string Data;   // text for html and svg, else standard base64
  int64_t At = 0;     // Unix ms when read

  nlohmann::ordered_json toJSON() const;
};

inline constexpr int64_t kVisualMaxBytes = 409600;
inline constexpr size_t kVisualTitleBytes = 120;
inline constexpr size_t kVisualsPerPane = 10;

// The visual's type for a file name's extension ("" when it has none of
// the known ones). ext is the text from the last "." of the name, any case.
std::string visualType(const std::string& ext);

// Reads path (absolute) as a visual titled title (the file's base name when
// empty). The file is opened without blocking and must be a regular file:
// a named pipe or a device is refused before anything is read, and the
// size limit is checked on the opened file. The error is the sentence the
// user sees.
Result<Visual> readVisual(const std::string& path, const std::string& title);

// The visuals shown per pane, oldest first, at most kVisualsPerPane each.
class VisualStore {
 public:
  void add(int64_t pane, Visual v);
  std::vector<Visual> of(int64_t pane) const;

 private:
  mutable std::mutex mu_;  // a leaf
  std::map<int64_t, std::vector<Visual>> byPane_;
};

}  // namespace lumvane
