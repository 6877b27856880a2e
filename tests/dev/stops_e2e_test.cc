// Stopped mutations as a caller of the real `tessaro dev` sees them, on both
// engines: a table generates the stops (mutation shape — one root field,
// several without @transaction, several with it — × cause — deadlines from
// before the run to after it, the client resetting its call at points across
// the run, a statement held by a lock, a frozen database — × HTTP/JSON and
// gRPC), and after each one the rows stored agree with the answer: a row
// stored means the result or the in-doubt note, nothing stored a plain
// failure with the stop's code (on PostgreSQL the note may also come for a
// statement that went out, which may have been applied). Also: a read behind
// long in-memory mutations is answered at its deadline.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/test_client.h"
#include "lib/pg/pg.h"
#include "tests/dev/example.h"
#include "tests/testutil/dev_process.h"
#include "tests/testutil/pg_cluster.h"

namespace {

using namespace devtest;
using std::chrono::milliseconds;

// Root fields (or rows of the one root field) of each mutation: enough that
// stops land between and inside them.
constexpr int kRows = 120;
constexpr char kNote[] = "the mutation may have been applied";
constexpr char kGrpcGraphql[] = "/halvorn.corvane.tessaro.http.GraphqlService/ExecuteGraphql";

enum class Shape { kOneField, kFields, kTransaction };
enum class Protocol { kJson, kGrpc };
enum class Cause { kDeadline, kReset, kLocked, kFrozen };

std::string ShapeName(Shape s) {
  switch (s) {
    case Shape::kOneField: return "one root field";
    case Shape::kFields: return "root fields";
    case Shape::kTransaction: return "@transaction";
  }
  return "";
}
std::string CauseName(Cause c) {
  switch (c) {
    case Cause::kDeadline: return "deadline";
    case Cause::kReset: return "reset";
    case Cause::kLocked: return "deadline on a locked table";
    case Cause::kFrozen: return "deadline on a frozen database";
  }
  return "";
}

// The mutation `op` of `shape` that stores kRows movies titled `tag`.
std::string Mutation(Shape shape, const std::string& op, const std::string& tag) {
  const std::string row = "{title: \"" + tag + "\", releaseYear: 2016, genre: \"stops\"}";
  std::string out = "mutation " + op + (shape == Shape::kTransaction ? " @transaction {" : " {");
  if (shape == Shape::kOneField) {
    out += " movie_insertMany(data: [";
    for (int i = 0; i < kRows; ++i) out += (i == 0 ? "" : ", ") + row;
    return out + "]) }";
  }
  for (int i = 0; i < kRows; ++i) out += " m" + std::to_string(i) + ": movie_insert(data: " + row + ")";
  return out + " }";
}

// How a call ended, from its answer or, when its caller left, from the
// server's log line for it.
struct Outcome {
  bool ended = false;
  bool ok = false;
  std::string code;  // the status code's name ("DeadlineExceeded", "Canceled"), when not ok
  std::string text;  // the failure's message
};

std::string CodeName(int grpc_code) {
  switch (grpc_code) {
    case 0: return "OK";
    case 1: return "Canceled";
    case 4: return "DeadlineExceeded";
    case 14: return "Unavailable";
    default: return "code " + std::to_string(grpc_code);
  }
}

// The status code's name of an HTTP/JSON answer's HTTP status.
std::string HttpCodeName(int status) {
  return status == 504 ? "DeadlineExceeded" : status == 499 ? "Canceled" : "HTTP " + std::to_string(status);
}

// The engine's log line for a failed operation `op`, if it came.
std::optional<Outcome> Logged(const testutil::DevProcess& dev, const std::string& op) {
  const std::string log = dev.Log();
  const size_t at = log.find(" " + op + ": failed");
  if (at == std::string::npos) return std::nullopt;
  const std::string line = log.substr(at, log.find('\n', at) - at);
  Outcome o{.ended = true, .ok = false, .code = "", .text = line};
  std::smatch m;
  if (std::regex_search(line, m, std::regex("code = (\\w+)"))) o.code = m[1];
  return o;
}

class Stops {
 public:
  Stops(const testutil::DevProcess& dev, bool postgres) : dev_(dev), postgres_(postgres) {}

  int Stored(const std::string& tag) const {
    Reply r = Post(dev_, std::string(kServicePath) + ":executeGraphql",
                   nlohmann::json{{"query", "query { movies(where: {title: {eq: \"" + tag +
                                                "\"}}, limit: 1000) { id } }"}}
                       .dump());
    if (r.status != 200) return -1;
    return static_cast<int>(r.json()["data"]["movies"].size());
  }
  void Clear() const {
    Reply r = Post(dev_, std::string(kServicePath) + ":executeGraphql",
                   R"({"query":"mutation { movie_deleteMany(where: {genre: {eq: \"stops\"}}) }"})");
    EXPECT_EQ(r.status, 200) << r.body;
  }

  // Runs the mutation `op` of `shape` over `protocol` with the deadline
  // `deadline` (none when zero), or resets it `reset_after` after sending.
  Outcome Run(Shape shape, Protocol protocol, const std::string& op, const std::string& tag, milliseconds deadline,
              std::optional<milliseconds> reset_after = std::nullopt) const {
    const std::string query = Mutation(shape, op, tag);
    std::vector<std::pair<std::string, std::string>> timeout;
    if (deadline.count() > 0) timeout.emplace_back("grpc-timeout", std::to_string(deadline.count()) + "m");
    if (protocol == Protocol::kJson && !reset_after) {
      auto headers = timeout;
      headers.emplace_back("Content-Type", "application/json");
      Reply r = http::testing::FetchVia(http::testing::Via::kHttp1, dev_.port(), "POST",
                                        std::string(kServicePath) + ":executeGraphql",
                                        nlohmann::json{{"query", query}, {"operationName", op}}.dump(), headers);
      Outcome o{.ended = r.status != 0, .ok = r.status == 200, .code = "", .text = r.body};
      if (!o.ok) o.code = HttpCodeName(r.status);
      return o;
    }
    http::testing::RawClient client(dev_.port());
    if (!client.connected()) return {};
    std::string body;
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", "POST"}, {":scheme", "http"}, {":authority", "127.0.0.1"}};
    if (protocol == Protocol::kGrpc) {
      using http::testing::ProtoField;
      const std::string msg =
          ProtoField(1, std::string(kServicePath).substr(4)) + ProtoField(2, query) + ProtoField(3, op);
      body = http::testing::GrpcPrefix(static_cast<uint32_t>(msg.size())) + msg;
      fields.insert(fields.end(), {{":path", kGrpcGraphql}, {"content-type", "application/grpc"}, {"te", "trailers"}});
    } else {
      body = nlohmann::json{{"query", query}, {"operationName", op}}.dump();
      fields.insert(fields.end(), {{":path", std::string(kServicePath) + ":executeGraphql"},
                                   {"content-type", "application/json"}});
    }
    fields.insert(fields.end(), timeout.begin(), timeout.end());
    const int32_t id = client.OpenWith(fields, body, body.size(), true);
    if (reset_after) {
      const auto at = std::chrono::steady_clock::now() + *reset_after;
      client.PumpUntil([&] { return std::chrono::steady_clock::now() >= at || client.streams[id].closed; },
                       *reset_after + milliseconds(50));
      if (!client.streams[id].closed) {
        client.Reset(id);
        client.Pump();
        return Left(op, tag);
      }
    } else {
      client.PumpUntil([&] { return client.streams[id].closed; }, std::chrono::seconds(20));
    }
    const auto& s = client.streams[id];
    if (!s.closed) {
      // What the client saw, for the failure's message.
      std::string seen = "goodbye " + std::to_string(client.goaway()) + ", connection ended " +
                         std::to_string(client.ended()) + ", " + std::to_string(s.sent) + " of " +
                         std::to_string(body.size()) + " bytes sent, " + std::to_string(s.received) +
                         " received; fields:";
      for (const auto& [k, v] : s.fields) seen += " " + k + "=" + v;
      return Outcome{.ended = false, .ok = false, .code = "", .text = seen};
    }
    if (protocol == Protocol::kJson) {
      const int status = std::atoi(s.fields.count(":status") ? s.fields.at(":status").c_str() : "0");
      Outcome o{.ended = true, .ok = status == 200, .code = "", .text = s.body};
      if (!o.ok) o.code = HttpCodeName(status);
      return o;
    }
    const int code = s.fields.count("grpc-status") ? std::atoi(s.fields.at("grpc-status").c_str()) : -1;
    Outcome o{.ended = true, .ok = code == 0, .code = CodeName(code), .text = ""};
    if (s.fields.count("grpc-message")) o.text = s.fields.at("grpc-message");
    return o;
  }

  // How a call whose caller left ended: its failure's log line; without
  // one, every row stored (a success is not logged), or none for a while (a
  // call stopped before it reached the engine is not logged either).
  Outcome Left(const std::string& op, const std::string& tag) const {
    int last = -2;
    int none = 0;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
         std::chrono::steady_clock::now() < end;) {
      if (auto o = Logged(dev_, op)) return *o;
      const int n = Stored(tag);
      if (n == kRows && last == kRows) return Outcome{.ended = true, .ok = true, .code = "", .text = ""};
      none = n == 0 ? none + 1 : 0;
      if (none >= 10) return Outcome{.ended = true, .ok = false, .code = "Canceled", .text = "(not run)"};
      last = n;
      std::this_thread::sleep_for(milliseconds(200));
    }
    return {};
  }

  // The answer agrees with what was stored.
  void Check(const std::string& what, Shape shape, Cause cause, const Outcome& o, int stored) const {
    SCOPED_TRACE(what + " (" + std::to_string(stored) + " of " + std::to_string(kRows) + " stored): " + o.code +
                 " " + o.text.substr(0, 400));
    if (!o.ended) {
      const std::string log = dev_.Log();
      FAIL() << "no answer (" << o.text << "); the server's log ends:\n"
             << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    }
    ASSERT_GE(stored, 0);
    if (o.ok) {
      EXPECT_EQ(stored, kRows) << "answered with its result, yet not all of it stored";
      return;
    }
    EXPECT_EQ(o.code, cause == Cause::kReset ? "Canceled" : "DeadlineExceeded");
    const bool note = o.text.find(kNote) != std::string::npos;
    if (stored > 0) {
      EXPECT_TRUE(note) << "part of it was applied, and the answer does not say so";
    } else if (!postgres_ || shape == Shape::kTransaction) {
      // In memory nothing is ever in doubt, and a transaction's statements
      // apply nothing without its commit.
      EXPECT_FALSE(note) << "nothing was applied, and the answer says it may have been";
    }
    if (shape != Shape::kFields) {
      EXPECT_TRUE(stored == 0 || stored == kRows) << "all or nothing";
    }
  }

  // One stop of the table, with its check.
  void Stop(Shape shape, Protocol protocol, Cause cause, milliseconds at) {
    const std::string op = "Stop" + std::to_string(++serial_);
    const std::string tag = "stops-" + op;
    const std::string what = op + ": " + ShapeName(shape) + ", " + (protocol == Protocol::kGrpc ? "gRPC" : "JSON") +
                             ", " + CauseName(cause) + " at " + std::to_string(at.count()) + " ms";
    Outcome o = cause == Cause::kReset ? Run(shape, protocol, op, tag, milliseconds(0), at)
                                       : Run(shape, protocol, op, tag, at);
    Check(what, shape, cause, o, Stored(tag));
    if (o.ok) ++results_;
    else if (o.text.find(kNote) != std::string::npos) ++notes_;
    else ++plain_;
    Clear();
  }

  // The deadlines (before the run, across it, well after it) and the resets
  // (right away and across the run) of every shape over both protocols, the
  // run's length measured first.
  void Generate() {
    for (Shape shape : {Shape::kOneField, Shape::kFields, Shape::kTransaction}) {
      const auto start = std::chrono::steady_clock::now();
      const std::string op = "Measure" + std::to_string(++serial_);
      Outcome full = Run(shape, Protocol::kJson, op, "stops-" + op, milliseconds(0));
      ASSERT_TRUE(full.ok) << ShapeName(shape) << ": " << full.text;
      const auto run = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
      Clear();
      for (Protocol protocol : {Protocol::kJson, Protocol::kGrpc}) {
        constexpr int kSteps = 6;
        for (int k = 0; k <= kSteps; ++k) {
          Stop(shape, protocol, Cause::kDeadline, std::max(milliseconds(1), run * k / kSteps));
        }
        Stop(shape, protocol, Cause::kDeadline, run * 4 + std::chrono::seconds(5));
        for (int k = 0; k < kSteps; ++k) Stop(shape, protocol, Cause::kReset, run * k / kSteps);
      }
    }
  }

  std::string Counts() const {
    return std::to_string(results_) + " results, " + std::to_string(notes_) + " in-doubt notes, " +
           std::to_string(plain_) + " plain failures";
  }

 private:
  const testutil::DevProcess& dev_;
  const bool postgres_;
  int serial_ = 0;
  int results_ = 0, notes_ = 0, plain_ = 0;
};

TEST(StoppedMutationsE2eTest, InMemoryAnswersSayWhatWasApplied) {
  Project project;
  testutil::DevProcess dev(TESSARO_BIN, {"-config_dir", project.dir()});
  ASSERT_TRUE(dev.Started()) << dev.Log();
  ASSERT_TRUE(dev.WaitForLog("Finished reloading")) << dev.Log();
  UseMemory(dev);
  Stops stops(dev, /*postgres=*/false);
  stops.Generate();
  std::cout << "in memory: " << stops.Counts() << "\n";
}

TEST(StoppedMutationsPgE2eTest, PostgresAnswersSayWhatWasApplied) {
  auto cluster = testutil::Cluster::Start();
  if (!cluster) GTEST_SKIP() << "no cluster of the test's own";
  Project project;
  testutil::DevProcess dev(TESSARO_BIN, {"-config_dir", project.dir(), "-local_connection_string",
                                         cluster->conninfo()});
  ASSERT_TRUE(dev.Started()) << dev.Log();
  ASSERT_TRUE(dev.WaitForLog("Finished reloading")) << dev.Log();
  Stops stops(dev, /*postgres=*/true);
  stops.Generate();

  // A statement that waits for a lock when the deadline passes.
  auto holder = pg::Pool::Open(cluster->conninfo());
  ASSERT_TRUE(holder.ok());
  for (Shape shape : {Shape::kOneField, Shape::kFields, Shape::kTransaction}) {
    for (Protocol protocol : {Protocol::kJson, Protocol::kGrpc}) {
      auto tx = (*holder)->Begin();
      ASSERT_TRUE(tx.ok());
      ASSERT_TRUE((*tx)->Exec("LOCK TABLE movie IN ACCESS EXCLUSIVE MODE").ok());
      std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        (void)(*tx)->Rollback();
      });
      stops.Stop(shape, protocol, Cause::kLocked, milliseconds(1000));
      release.join();
    }
  }

  // A frozen database: the in-doubt answer comes within the cancellation's
  // grace of the deadline.
  for (Shape shape : {Shape::kOneField, Shape::kFields, Shape::kTransaction}) {
    ASSERT_TRUE(cluster->Freeze(true));
    const auto start = std::chrono::steady_clock::now();
    Outcome o = stops.Run(shape, Protocol::kJson, "Frozen" + std::to_string(static_cast<int>(shape)),
                          "stops-frozen", milliseconds(1000));
    const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(cluster->Freeze(false));
    std::cout << ShapeName(shape) << " on a frozen database answered after " << took.count() << " ms\n";
    // The answer is due 2 s after the deadline; one that waits for the
    // database never comes (the client gives up after 10 s). The margin
    // between is for a loaded machine.
    EXPECT_LT(took, milliseconds(1000 + 2000 + 5000)) << o.text;
    int stored = -1;
    for (int i = 0; i < 50 && stored < 0; ++i) {
      stored = stops.Stored("stops-frozen");
      if (stored < 0) std::this_thread::sleep_for(milliseconds(200));
    }
    stops.Check(std::string("frozen, ") + ShapeName(shape), shape, Cause::kFrozen, o, stored);
    stops.Clear();
  }
  std::cout << "on PostgreSQL: " << stops.Counts() << "\n";
}

// Four clients loop long mutations over the in-memory store; a read with a
// 1 s deadline is answered about then, not after the mutations ahead of it.
TEST(StoppedMutationsE2eTest, AReadBehindInMemoryMutationsEndsAtItsDeadline) {
  Project project;
  testutil::DevProcess dev(TESSARO_BIN, {"-config_dir", project.dir()});
  ASSERT_TRUE(dev.Started()) << dev.Log();
  ASSERT_TRUE(dev.WaitForLog("Finished reloading")) << dev.Log();
  UseMemory(dev);
  std::string rows;
  for (int i = 0; i < 500; ++i) rows += std::string(i == 0 ? "" : ", ") + R"({title: \"busy\", genre: \"busy\"})";
  ASSERT_EQ(Post(dev, std::string(kServicePath) + ":executeGraphql",
                 R"({"query":"mutation { movie_insertMany(data: [)" + rows + R"(]) }"})")
                .status,
            200);
  std::string updates;
  for (int i = 0; i < 300; ++i) {
    updates += " u" + std::to_string(i) + R"(: movie_updateMany(where: {genre: {eq: \"busy\"}}, data: {releaseYear: )" +
               std::to_string(i) + "})";
  }
  const std::string busy = R"({"query":"mutation {)" + updates + R"( }"})";
  std::atomic<bool> done{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      while (!done.load()) (void)Post(dev, std::string(kServicePath) + ":executeGraphql", busy);
    });
  }
  struct Join {
    std::atomic<bool>& done;
    std::vector<std::thread>& clients;
    ~Join() {
      done = true;
      for (std::thread& t : clients) t.join();
    }
  } join{done, clients};
  std::this_thread::sleep_for(milliseconds(500));
  for (auto via : {http::testing::Via::kHttp1, http::testing::Via::kHttp2}) {
    const auto start = std::chrono::steady_clock::now();
    Reply r = http::testing::FetchVia(via, dev.port(), "POST", std::string(kServicePath) + ":executeGraphql",
                                      R"({"query":"query { movies(limit: 1) { id } }"})",
                                      {{"Content-Type", "application/json"}, {"Grpc-Timeout", "1S"}});
    const auto took = std::chrono::steady_clock::now() - start;
    std::cout << http::testing::ViaName(via) << ": a read behind the mutations answered " << r.status << " after "
              << std::chrono::duration_cast<milliseconds>(took).count() << " ms\n";
    EXPECT_TRUE(r.status == 200 || r.status == 504) << r.status << " " << r.body;
    // About 1 s; the bound only tells a wait behind the mutations from a
    // loaded machine.
    EXPECT_LT(took, std::chrono::seconds(4)) << http::testing::ViaName(via);
  }
}

}  // namespace
