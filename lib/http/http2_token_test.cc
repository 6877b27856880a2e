// The token of an HTTP/2 connection on its own: one holder at a time, let
// go only by its holder, and asserted by code the lock check cannot follow.

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "lib/http/internal/http2.h"

namespace http::internal {
namespace {

// Runs `fn` on a thread of its own and gives its result.
bool Elsewhere(const std::function<bool()>& fn) {
  bool result = false;
  std::thread([&] { result = fn(); }).join();
  return result;
}

TEST(TokenTest, OneHolderAtATime) {
  Token token;
  EXPECT_FALSE(token.held());
  ASSERT_TRUE(token.TryTake());
  EXPECT_TRUE(token.held());
  token.AssertHeld();
  // Nobody else takes it, the holder neither (it does not nest).
  EXPECT_FALSE(Elsewhere([&] { return token.TryTake(); }));
  EXPECT_FALSE(token.TryTake());
  token.Release();
  EXPECT_FALSE(token.held());
  // Let go, it goes to whoever asks next, on any thread.
  EXPECT_TRUE(Elsewhere([&] {
    if (!token.TryTake()) return false;
    token.Release();
    return true;
  }));
  ASSERT_TRUE(token.TryTake());
  token.Release();
}

TEST(TokenDeathTest, OnlyTheHolderUsesIt) {
  // Asserted or let go by a thread that does not hold it: a broken
  // invariant, whether nobody or another thread holds it.
  Token token;
  EXPECT_EXIT(token.AssertHeld(), ::testing::ExitedWithCode(2), "without its token");
  EXPECT_EXIT(
      {
        std::thread([&] { (void)token.TryTake(); }).join();
        token.AssertHeld();
      },
      ::testing::ExitedWithCode(2), "without its token");
  EXPECT_EXIT(
      {
        std::thread([&] { (void)token.TryTake(); }).join();
        token.Release();
      },
      ::testing::ExitedWithCode(2), "without its token");
}

}  // namespace
}  // namespace http::internal
