/*
 * Counts live objects through a constructor and a destructor, to check that threadScratch makes
 * one per thread and tag and frees it when the thread ends.
 */
#include "base/thread_scratch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

std::atomic<int> alive{0};

struct Counted {
  int uses = 0;
  Counted() { alive++; }
  ~Counted() { alive--; }
};
struct OtherTag {};

TEST(ThreadScratch, EachThreadKeepsItsOwnUntilItEnds) {
  Counted* mainOne = &lumvane::threadScratch<Counted>();
  mainOne->uses++;
  EXPECT_EQ(&lumvane::threadScratch<Counted>(), mainOne) << "the same one on every call";
  EXPECT_NE((&lumvane::threadScratch<Counted, OtherTag>()), mainOne) << "a tag is a scratch of its own";
  // Taken after both of this thread's scratches exist, so that any later difference comes from the
  // other threads.
  const int mine = alive.load();  // this thread's, kept while it runs

  Counted* seen[2] = {nullptr, nullptr};
  int uses[2] = {0, 0}, during[2] = {0, 0};
  for (int t = 0; t < 2; t++) {
    // Joined within the same pass, so the two threads never overlap and each sees just one object
    // more.
    std::thread([&, t] {
      Counted& c = lumvane::threadScratch<Counted>();
      c.uses++;
      lumvane::threadScratch<Counted>().uses++;
      seen[t] = &c;
      uses[t] = c.uses;
      during[t] = alive.load();
    }).join();
    EXPECT_EQ(during[t], mine + 1);
    EXPECT_EQ(alive.load(), mine) << "freed when its thread ended";
  }
  // The object behind seen[0] is already freed; only its address is compared.
  EXPECT_NE(seen[0], mainOne);
  EXPECT_EQ(uses[0], 2);
  EXPECT_EQ(uses[1], 2) << "a new thread starts with a new one";
  EXPECT_EQ(lumvane::threadScratch<Counted>().uses, mainOne->uses) << "this thread's untouched";
}

}  // namespace
