#pragma once

// Test support for the engine service: a data source over another one that
// counts compiles and watches every executor it makes (closes, and a switch
// that makes them throw), and the movie fixture's environment.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "core/engine/executor.h"
#include "core/engineapi/env/env.h"

namespace tessaro::enginetest {

// An executor passing everything on to the one it wraps.
class ProbeExecutor final : public engine::Executor {
 public:
  ProbeExecutor(std::shared_ptr<engine::Executor> inner, std::shared_ptr<std::atomic<bool>> throws)
      : inner_(std::move(inner)), throws_(std::move(throws)) {}

  base::Error Close() override;
  result::Result Execute(const request::Context& ctx, const std::shared_ptr<request::Request>& req) override;
  std::pair<std::optional<result::Result>, base::Error> Explain(const request::Context& ctx, std::string_view query,
                                                                std::string_view operation_name) override;
  const step::OperationPlan* Plan() const override { return inner_->Plan(); }
  engine::OperationType Type() const override { return inner_->Type(); }

  engine::Executor& inner() const { return *inner_; }
  int closes() const { return closes_.load(); }

 private:
  const std::shared_ptr<engine::Executor> inner_;
  const std::shared_ptr<std::atomic<bool>> throws_;
  std::atomic<int> closes_{0};
};

class ProbeSource final : public engine::DataSource {
 public:
  explicit ProbeSource(std::shared_ptr<const engine::DataSource> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<engine::Connector> CompileConnector(const request::Context& ctx, const compiler::Schema& schema,
                                                      const source::Sources& sources) const override;

  int compiles() const { return compiles_.load(); }
  // Every executor made so far, in the order made.
  std::vector<std::shared_ptr<ProbeExecutor>> executors() const;
  // From now on, compiles (when `compile`) and executor calls throw.
  void SetThrow(bool compile, bool execute) {
    throw_compile_->store(compile);
    throw_execute_->store(execute);
  }
  // From now on, every compile first calls `gate` (a test holds compiles
  // there); null for none.
  void SetCompileGate(std::function<void()> gate) {
    absl::MutexLock lock(&mu_);
    gate_ = std::move(gate);
  }

 private:
  const std::shared_ptr<const engine::DataSource> inner_;
  const std::shared_ptr<std::atomic<bool>> throw_compile_ = std::make_shared<std::atomic<bool>>(false);
  const std::shared_ptr<std::atomic<bool>> throw_execute_ = std::make_shared<std::atomic<bool>>(false);
  mutable std::atomic<int> compiles_{0};
  mutable absl::Mutex mu_;
  mutable std::vector<std::shared_ptr<ProbeExecutor>> made_ ABSL_GUARDED_BY(mu_);
  std::function<void()> gate_ ABSL_GUARDED_BY(mu_);
};

// Response data as JSON with sorted keys; "null" for none.
std::string JSON(const std::shared_ptr<base::Object>& data);
// The status ("status <code> <message>") and the errors, one a line; empty
// for a success.
std::string ErrorsText(const result::Result& r);

// What requests answer while the database goes away and comes back: each
// must end promptly, and a failure must be the unavailable status (code 14,
// the server down when the request prepared), a preparation the server
// refused as it came back (code 9), or the statement's own errors. Safe for
// concurrent use.
class OutageWatch {
 public:
  void Problem(std::string text);
  void Failure(const result::Result& r);
  // Runs `fn`, a problem when it takes over 30 s.
  template <class F>
  void Timed(F&& fn) {
    auto start = std::chrono::steady_clock::now();
    fn();
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30)) Problem("a request took over 30 s");
  }

  std::vector<std::string> problems() const;
  int failed() const { return failed_.load(); }
  // Failures with code 14.
  int unavailable() const { return unavailable_.load(); }

 private:
  mutable absl::Mutex mu_;
  std::vector<std::string> problems_ ABSL_GUARDED_BY(mu_);
  std::atomic<int> failed_{0};
  std::atomic<int> unavailable_{0};
};

// The environment the fixture compiles with (the resolver and full-text
// search previews, no debug details) over `db` (none: no database).
std::shared_ptr<engineenv::Env> FixtureEnv(std::shared_ptr<engineenv::DB> db);

}  // namespace tessaro::enginetest
