#include "lib/base/fnv.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// The published test vectors of FNV-1a/32.
static_assert(Fnv1a32("") == 0x811c9dc5u);
static_assert(Fnv1a32("a") == 0xe40c292cu);
static_assert(Fnv1a32("foobar") == 0xbf9cf968u);

TEST(Fnv1a32Test, PublishedVectors) {
  EXPECT_EQ(Fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(Fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(Fnv1a32("foobar"), 0xbf9cf968u);
  // Bytes above 0x7f are hashed as unsigned bytes.
  EXPECT_EQ(Fnv1a32("\xff"), (0x811c9dc5u ^ 0xffu) * 0x01000193u);
}

}  // namespace
}  // namespace base
