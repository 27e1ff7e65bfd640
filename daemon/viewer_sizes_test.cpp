// Which viewer of a pane answers its program's queries, and the size the
// pane takes when one leaves, through joins, resizes and leaves.
#include "daemon/viewer_sizes.h"

#include <gtest/gtest.h>

namespace lumvane {
namespace {

TEST(ViewerSizes, TheViewerThatSizesThePaneAnswersAlone) {
  ViewerSizes vs;
  std::atomic<bool> a{false}, b{false}, c{false}, other{false};
  auto answering = [&] { return std::string(a ? "a" : "") + (b ? "b" : "") + (c ? "c" : ""); };
  // No size given: the last to join answers.
  vs.join(1, &a, &a, 0, 0);
  EXPECT_EQ(answering(), "a");
  vs.join(1, &b, &b, 0, 0);
  EXPECT_EQ(answering(), "b");
  // A viewer with a size comes before those without, whenever it joined.
  vs.join(1, &c, &c, 80, 24);
  EXPECT_EQ(answering(), "c");
  vs.resize(1, &a, 100, 30);
  EXPECT_EQ(answering(), "a");
  vs.resize(1, &b, 0, 30);  // no size: changes nothing
  EXPECT_EQ(answering(), "a");
  // Another pane's viewers are another election.
  vs.join(2, &other, &other, 90, 20);
  EXPECT_EQ(answering(), "a");
  EXPECT_TRUE(other);
  // The one that leaves stops answering; the pane takes the next one's size.
  auto size = vs.leave(1, &a);
  EXPECT_FALSE(a);
  EXPECT_EQ(answering(), "c");
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, std::make_pair(80, 24));
  // With only viewers without a size left there is none to take.
  EXPECT_FALSE(vs.leave(1, &c));
  EXPECT_EQ(answering(), "b");
  EXPECT_FALSE(vs.leave(1, &b));
  EXPECT_EQ(answering(), "");
}

}  // namespace
}  // namespace lumvane
