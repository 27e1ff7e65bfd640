// The accessibility side, over AT-SPI: an application's element, a window's
// element, and the tree under it as the nodes of tree.json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "native/snapshot/windows.h"

typedef struct _AtspiAccessible AtspiAccessible;

namespace lumvane::snapshot {

// An owned reference to an element.
class Element {
 public:
  Element() = default;
  explicit Element(AtspiAccessible* a) : a_(a) {}
  ~Element();
  Element(Element&& o) noexcept : a_(o.a_) { o.a_ = nullptr; }
  Element& operator=(Element&& o) noexcept;
  Element(const Element&) = delete;
  Element& operator=(const Element&) = delete;
  AtspiAccessible* get() const { return a_; }
  explicit operator bool() const { return a_ != nullptr; }

 private:
  AtspiAccessible* a_ = nullptr;
};

// The 13 attributes read from every element, in their fixed order.
extern const std::vector<std::string> ATTRS;

// Connects to the accessibility bus (once); false when it does not answer.
bool axStart();

// The application element of pid, requests to it bounded by 1 s; none when
// that process shows nothing to accessibility.
Element appElement(int32_t pid);
// The element's top-level windows.
std::vector<Element> axWindows(const Element& app);
std::optional<Rect> axFrame(const Element& e);
// The window element of w: by frame (each measure within 2 points), the
// title breaking a tie, else the application's only window.
Element axWindow(const Win& w);

// The node of e at depth d, counting into nodeCount and cutting the walk at
// maxDepth, maxNodes and the deadline (state.h).
nlohmann::json node(const Element& e, int64_t depth);
// A bounded estimate of the elements under and including e.
int64_t quickCount(const Element& e, int64_t depth);

// An attribute's value as it was read.
using AttrValue = std::variant<std::monostate, std::string, bool, double>;
// The value as a node's text: none when absent or empty; cut to max
// user-perceived characters, the last of them "…".
std::optional<std::string> text(const AttrValue& v, size_t max = 500);
// The grapheme-safe cut of text, on its own.
std::string cutText(const std::string& s, size_t max);

// An application built on Chromium or Electron: the folder of its program
// holds Chromium's resource packs.
bool isChromium(const std::optional<App>& app);
bool isChromiumFolder(const std::string& folder);

}  // namespace lumvane::snapshot
