/*
 * Checks the promises of memoised nodes: one run per request, a shared value or error, and clear
 * failures for bad state or a bad index. Nodes that count their runs show whether a read was
 * served from the stored result. The last two tests cover a read that arrives while the node is
 * still computing, first from the same thread, which must fail, and then from another thread,
 * which must wait.
 */
#include "core/execution/graph/mem/mem.h"

#include <gtest/gtest.h>

#include <thread>

#include "absl/synchronization/notification.h"

namespace tessaro::graphmem {
namespace {

// A node that counts its runs and yields `result`.
graph::NodePtr Counting(int* runs, graph::RunResult result) {
  // The counter is held by pointer, so several nodes can add to one total and it must outlive
  // them.
  return std::make_shared<graph::Func>([runs, result](const request::Context&) {
    ++*runs;
    return result;
  });
}

request::Context State(graph::NodeList nodes) {
  return NewState({}, std::make_shared<const graph::NodeList>(std::move(nodes)));
}

TEST(MemTest, RunsOncePerRequestAndSharesTheResult) {
  int runs = 0;
  base::Error boom = base::New("boom");
  graph::NodeList planned = {Counting(&runs, base::Value(base::Object{{"a", base::Value(1)}, {"b", base::Value(2)}})),
                             Counting(&runs, boom)};
  // With a null node, the index alone picks the entry of the planned list.
  auto stmt = std::make_shared<Memorized>(nullptr, 0);
  auto failing = std::make_shared<Memorized>(nullptr, 1);

  request::Context ctx = State(planned);
  EXPECT_EQ(graph::Field::Make(stmt, "a")->Run(ctx)->int_value(), 1);
  EXPECT_EQ(graph::Field::Make(stmt, "b")->Run(ctx)->int_value(), 2);
  EXPECT_EQ(failing->Run(ctx).error(), boom);
  EXPECT_EQ(failing->Run(ctx).error(), boom);
  // Four reads touch two slots, so there are two runs; the failure is stored and repeated just
  // like a value.
  EXPECT_EQ(runs, 2);

  // A second request starts with empty slots.
  request::Context next = State(planned);
  EXPECT_TRUE(stmt->Run(next).ok());
  // Only the first planned node is read in the new request, which adds one run to the two before.
  EXPECT_EQ(runs, 3);

  // The in-process form is keyed by the Memorized object itself.
  int dynamic_runs = 0;
  // Both objects carry index 0, which is also the index of a planned node, yet each gets a slot of
  // its own.
  auto a = std::make_shared<Memorized>(Counting(&dynamic_runs, base::Value("x")), 0);
  auto b = std::make_shared<Memorized>(Counting(&dynamic_runs, base::Value("y")), 0);
  EXPECT_EQ(a->Run(ctx)->string_value(), "x");
  EXPECT_EQ(a->Run(ctx)->string_value(), "x");
  EXPECT_EQ(b->Run(ctx)->string_value(), "y");
  EXPECT_EQ(dynamic_runs, 2);
}

TEST(MemTest, Failures) {
  auto m = std::make_shared<Memorized>(nullptr, 1);
  // The state is looked up before the index is checked, so an empty context gives this message
  // whatever the index.
  EXPECT_EQ(m->Run({}).error().Message(), "memorized state is not in the context");
  int runs = 0;
  request::Context ctx = State({Counting(&runs, nullptr)});
  EXPECT_EQ(m->Run(ctx).error().Message(), "reserved index 1 is out of range, len(s.memorizedNodes) is 1");
  EXPECT_EQ(std::make_shared<Memorized>(nullptr, -1)->Run(ctx).error().Message(),
            "reserved index -1 is out of range, len(s.memorizedNodes) is 1");
  // The index is checked in the in-process form too.
  EXPECT_EQ(std::make_shared<Memorized>(Counting(&runs, nullptr), 3)->Run(ctx).error().Message(),
            "reserved index 3 is out of range, len(s.memorizedNodes) is 1");
  // Each of the reads above failed during the lookup, before a node could run.
  EXPECT_EQ(runs, 0);
}

TEST(MemTest, ReachingItselfFailsInsteadOfWaiting) {
  auto self = std::make_shared<graph::NodeList>();
  auto m = std::make_shared<Memorized>(nullptr, 0);
  // The list is filled after m exists because its only node calls m again; m holds just the index
  // 0 and finds the node through the state.
  self->push_back(std::make_shared<graph::Func>([m](const request::Context& ctx) { return m->Run(ctx); }));
  request::Context ctx = NewState({}, self);
  graph::RunResult r = m->Run(ctx);
  // The inner read finds the slot pending on its own thread and fails; the outer run returns that
  // error as the node's result.
  EXPECT_EQ(r.error().Message(), "memorized node #0 is reached again while it computes its value");
  // The stored result is the outer run's, for every later reader.
  EXPECT_EQ(m->Run(ctx).error(), r.error());
}

TEST(MemTest, ConcurrentReaderWaitsForTheFirst) {
  absl::Notification started, release;
  int runs = 0;
  auto slow = std::make_shared<graph::Func>([&](const request::Context&) -> graph::RunResult {
    ++runs;
    started.Notify();
    release.WaitForNotification();
    return base::Value("done");
  });
  auto m = std::make_shared<Memorized>(nullptr, 0);
  request::Context ctx = State({slow});
  graph::RunResult first;
  std::thread t([&] { first = m->Run(ctx); });
  // Once the node has started, the first thread has claimed the slot, so the second cannot become
  // the one that runs it.
  started.WaitForNotification();
  graph::RunResult second;
  std::thread u([&] { second = m->Run(ctx); });
  // The second thread may reach the slot before or after this; it either waits or finds the result
  // ready, and the outcome is the same.
  release.Notify();
  // Both threads must be joined before runs, first and second are read here.
  t.join();
  u.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(first->string_value(), "done");
  EXPECT_EQ(second->string_value(), "done");
}

}  // namespace
}  // namespace tessaro::graphmem
