#pragma once

// The statements a compiled operation sends to PostgreSQL, captured from one
// run through the engine service: each statement's template text and its
// parameter values as bound. Benchmarks replay them with pgbench (the same
// text, the same values, the prepared protocol) beside the engine.
//
//   base::Result<std::vector<benchstmt::Statement>> s =
//       benchstmt::Capture(*service, "connector", req);
//   std::printf("%s", benchstmt::Describe(*s).c_str());

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/service.h"
#include "core/engineapi/request/request.h"
#include "lib/base/result.h"

namespace benchstmt {

struct Statement {
  // The template text with $1, $2, … as prepared.
  std::string sql;
  // The value of each parameter in text form as bound; none for NULL.
  std::vector<std::optional<std::string>> params;
};

// Runs `req` once through the connector operation, the service's database
// handle wrapped meanwhile so that every statement run is recorded (the
// operation prepares again, on the wrapper and then back on the handle). A
// request that fails is the error.
base::Result<std::vector<Statement>> Capture(tessaro::engine::Service& service, const std::string& connector_id,
                                             const std::shared_ptr<tessaro::request::Request>& req);

// The template and the bound values of each statement, for a log.
std::string Describe(const std::vector<Statement>& statements);

// A pgbench script running `s` (its parameters as the variables :p1, :p2,
// …), with the -D arguments that set them. A NULL parameter is written into
// the text as NULL.
struct PgbenchScript {
  std::string script;
  std::vector<std::string> defines;  // "-D", "p1=…", …
};
PgbenchScript ForPgbench(const Statement& s);

// Transactions per second of pgbench running `s` over the prepared protocol
// with `clients` clients (one thread each) for `seconds` on `conninfo`'s
// database; pgbench's failure is the error.
base::Result<double> PgbenchRate(const std::string& conninfo, const Statement& s, int clients, double seconds);

}  // namespace benchstmt
