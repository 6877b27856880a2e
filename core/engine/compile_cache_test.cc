#include "core/engine/compile_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace tessaro::engine {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;

// An executor that counts its closes and may run a hook when closed.
class CountingExecutor final : public Executor {
 public:
  explicit CountingExecutor(std::function<void()> on_close = nullptr) : on_close_(std::move(on_close)) {}
  base::Error Close() override {
    closes.fetch_add(1);
    if (on_close_) on_close_();
    return base::Error();
  }
  result::Result Execute(const request::Context&, const std::shared_ptr<request::Request>&) override { return {}; }
  std::pair<std::optional<result::Result>, base::Error> Explain(const request::Context&, std::string_view,
                                                                std::string_view) override {
    return {};
  }
  const step::OperationPlan* Plan() const override { return nullptr; }
  OperationType Type() const override { return OperationType::kQuery; }

  std::atomic<int> closes{0};

 private:
  std::function<void()> on_close_;
};

// Runs `fn` on a thread of its own and fails when it has not ended by the
// deadline (a lock taken twice, a waiter never woken); the thread is then
// left behind with what it holds. Whether it ended.
bool RunBounded(std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  std::thread([fn = std::move(fn), done] {
    fn();
    done->set_value();
  }).detach();
  if (ended.wait_for(kDeadline) == std::future_status::ready) return true;
  ADD_FAILURE() << "did not end within the deadline";
  return false;
}

TEST(CompileCacheTest, HitsAndMisses) {
  CompileCache cache(10);
  int compiles = 0;
  auto exec = std::make_shared<CountingExecutor>();
  auto compile = [&] {
    ++compiles;
    return CompiledRequest{exec, std::nullopt};
  };

  auto [first, evicted] = cache.Get({"{ a }", ""});
  EXPECT_TRUE(evicted.empty());
  EXPECT_EQ(first->Fill(compile).exec, exec);
  // The same text and operation name: the same slot, compiled already.
  auto [again, none] = cache.Get({"{ a }", ""});
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->Fill(compile).exec, exec);
  EXPECT_EQ(compiles, 1);
  // Another operation name or text is another entry.
  EXPECT_NE(cache.Get({"{ a }", "A"}).first, first);
  EXPECT_NE(cache.Get({"{ b }", ""}).first, first);

  // A failure is kept as well.
  auto [failing, _] = cache.Get({"{ bad }", ""});
  failing->Fill([] { return CompiledRequest{nullptr, result::InternalError()}; });
  EXPECT_TRUE(cache.Get({"{ bad }", ""}).first->Fill(compile).res.has_value());
  EXPECT_EQ(compiles, 1);
}

// Beyond its capacity the least recently used entry falls out; its executor
// is closed by the caller, with no lock of the cache held (the close here
// uses the cache again).
TEST(CompileCacheTest, EvictsTheLeastRecentlyUsedAndClosesOutsideTheLock) {
  auto* cache = new CompileCache(2);  // left behind if the test hangs
  bool ended = RunBounded([cache] {
    auto a = std::make_shared<CountingExecutor>();
    auto b = std::make_shared<CountingExecutor>([cache] { (void)cache->Get({"c", ""}); });
    cache->Get({"a", ""}).first->Fill([&] { return CompiledRequest{a, std::nullopt}; });
    cache->Get({"b", ""}).first->Fill([&] { return CompiledRequest{b, std::nullopt}; });
    (void)cache->Get({"a", ""});  // a is now the most recently used

    auto [c, evicted] = cache->Get({"c", ""});
    ASSERT_EQ(evicted.size(), 1u);
    EXPECT_EQ(b->closes.load(), 0) << "the cache closes nothing itself";
    CompileCache::EvictAll(evicted);
    EXPECT_EQ(b->closes.load(), 1);
    EXPECT_EQ(a->closes.load(), 0);
    CompileCache::EvictAll(evicted);
    EXPECT_EQ(b->closes.load(), 1) << "an evicted slot closes once";

    // Purge empties the cache; every executor closes once.
    CompileCache::EvictAll(cache->Purge());
    EXPECT_EQ(a->closes.load(), 1);
    int compiles = 0;
    cache->Get({"a", ""}).first->Fill([&] {
      ++compiles;
      return CompiledRequest{};
    });
    EXPECT_EQ(compiles, 1) << "a purged entry compiles again";
  });
  if (ended) delete cache;
}

// A slot evicted while its compile runs closes the executor once the compile
// ends.
TEST(CompileCacheTest, EvictedWhileCompilingClosesAfterwards) {
  CompileCache cache(1);
  auto exec = std::make_shared<CountingExecutor>();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  auto slot = cache.Get({"a", ""}).first;
  auto filled = std::async(std::launch::async, [&] {
    return slot->Fill([&] {
      started.set_value();
      (void)released.wait_for(kDeadline);
      return CompiledRequest{exec, std::nullopt};
    });
  });
  ASSERT_EQ(started.get_future().wait_for(kDeadline), std::future_status::ready);
  CompileCache::EvictAll(cache.Get({"b", ""}).second);
  EXPECT_EQ(exec->closes.load(), 0);
  release.set_value();
  ASSERT_EQ(filled.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(filled.get().exec, exec);
  EXPECT_EQ(exec->closes.load(), 1);
}

// Concurrent misses of one key compile once and share what it made.
TEST(CompileCacheTest, ConcurrentMissesCompileOnce) {
  CompileCache cache(10);
  std::atomic<int> compiles{0};
  auto exec = std::make_shared<CountingExecutor>();
  std::vector<std::future<std::shared_ptr<Executor>>> callers;
  for (int i = 0; i < 8; ++i) {
    callers.push_back(std::async(std::launch::async, [&] {
      return cache.Get({"{ a }", ""}).first->Fill([&] {
        compiles.fetch_add(1);
        std::this_thread::sleep_for(20ms);  // the others arrive meanwhile
        return CompiledRequest{exec, std::nullopt};
      }).exec;
    }));
  }
  for (auto& c : callers) {
    ASSERT_EQ(c.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(c.get(), exec);
  }
  EXPECT_EQ(compiles.load(), 1);
}

// A compile stopped for its caller is that caller's answer and is never
// kept: the next caller compiles anew, and so does one that waited for it.
TEST(CompileCacheTest, AStoppedCompileIsNotKept) {
  CompileCache cache(10);
  std::atomic<int> compiles{0};
  auto exec = std::make_shared<CountingExecutor>();
  auto slot = cache.Get({"{ a }", ""}).first;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  auto stopped = std::async(std::launch::async, [&] {
    return slot->Fill([&] {
      compiles.fetch_add(1);
      started.set_value();
      (void)released.wait_for(kDeadline);
      return CompiledRequest{nullptr, result::Statusf(grpc::StatusCode::CANCELLED, "cancelled"), true};
    });
  });
  ASSERT_EQ(started.get_future().wait_for(kDeadline), std::future_status::ready);
  auto waiter = std::async(std::launch::async, [&] {
    return slot->Fill([&] {
      compiles.fetch_add(1);
      return CompiledRequest{exec, std::nullopt};
    });
  });
  std::this_thread::sleep_for(20ms);  // the waiter waits for the first compile
  release.set_value();
  ASSERT_EQ(stopped.wait_for(kDeadline), std::future_status::ready);
  CompiledRequest first = stopped.get();
  EXPECT_TRUE(first.stopped);
  ASSERT_TRUE(first.res.has_value());
  EXPECT_EQ(first.res->Status->code, grpc::StatusCode::CANCELLED);
  ASSERT_EQ(waiter.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(waiter.get().exec, exec) << "the waiter compiled for itself";
  EXPECT_EQ(compiles.load(), 2);

  // The waiter's compile is kept.
  EXPECT_EQ(cache.Get({"{ a }", ""}).first->Fill([&] {
    compiles.fetch_add(1);
    return CompiledRequest{};
  }).exec, exec);
  EXPECT_EQ(compiles.load(), 2);

  // Stopped with nobody waiting: the next caller compiles.
  auto [b, _] = cache.Get({"{ b }", ""});
  EXPECT_TRUE(b->Fill([] { return CompiledRequest{.stopped = true}; }).stopped);
  EXPECT_EQ(b->Fill([&] { return CompiledRequest{exec, std::nullopt}; }).exec, exec);
}

}  // namespace
}  // namespace tessaro::engine
