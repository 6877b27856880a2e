/*
 * Checks what LogRequest writes for a request: which text appears at a given verbosity, which
 * values are held back, and at which level the line goes out. Both tests log a request with a
 * token user and a secret variable while a LogCapture is alive, then search what it captured. The
 * planted strings differ from one another, so finding or missing one tells which part of the
 * request or result was printed.
 */
#include "core/engine/log.h"

#include <gtest/gtest.h>

#include "tests/testutil/log_capture.h"

namespace tessaro::engine {
namespace {

// Joins the INFO messages first and the WARNING messages after them, so the order is by level and
// not by time.
std::string Logged(const testutil::LogCapture& logs) {
  std::string out;
  for (const auto& sev : {google::GLOG_INFO, google::GLOG_WARNING}) {
    for (const std::string& m : logs.messages(sev)) out += m + "\n";
  }
  return out;
}

request::Request TokenRequest() {
  auto claims = std::make_shared<base::Object>();
  claims->Set("sub", base::Value("uid-1"));
  claims->Set("email", base::Value("someone@example.com"));
  request::Request req;
  req.Method = std::string(request::ExecuteQuery);
  req.OperationName = "ListItems";
  req.Auth.User = request::UserFromToken(claims).first;
  req.Variables.Set("secret", base::Value("variable-value"));
  return req;
}

result::Result FailedWithData() {
  result::Result res;
  res.Data = std::make_shared<base::Object>();
  res.Data->Set("items", base::Value("data-value"));
  res.Errors.push_back(std::make_shared<graphql::GQLError>("boom"));
  return res;
}

TEST(LogRequestTest, ClaimsFromVerbosityThreeValuesFromOne) {
  request::Request req = TokenRequest();
  result::Result res = FailedWithData();
  {
    testutil::ScopedVerbosity v(0);
    testutil::LogCapture logs;
    LogRequest("[svc 1a2b]", req, res, "conn", {{"a.gql", "query ListItems { items }"}});
    std::string text = Logged(logs);
    EXPECT_NE(text.find("[svc 1a2b] ExecuteQuery ListItems: failed. Connector: conn"), std::string::npos) << text;
    EXPECT_NE(text.find("Errors: input: boom"), std::string::npos) << text;
    EXPECT_NE(text.find("uid \"uid-1\""), std::string::npos) << text;
    // A failure is logged even at verbosity 0, but the variable, the data and the email claim must
    // stay out of it.
    EXPECT_EQ(text.find("variable-value"), std::string::npos) << text;
    EXPECT_EQ(text.find("data-value"), std::string::npos) << text;
    EXPECT_EQ(text.find("someone@example.com"), std::string::npos) << text;
  }
  {
    testutil::ScopedVerbosity v(3);
    testutil::LogCapture logs;
    LogRequest("[svc 1a2b]", req, res, "", {{"input", "query ListItems { items }"}});
    std::string text = Logged(logs);
    EXPECT_NE(text.find("someone@example.com"), std::string::npos) << text;
    // Pins the printed layout too: three spaces before the key, one before the closing brace.
    EXPECT_NE(text.find("Variables:\n{\n   \"secret\": \"variable-value\"\n }"), std::string::npos) << text;
    EXPECT_NE(text.find("data-value"), std::string::npos) << text;
    EXPECT_NE(text.find("Full Sources:"), std::string::npos) << text;
  }
}

TEST(LogRequestTest, OutcomesPickTheLevel) {
  request::Request req = TokenRequest();
  testutil::ScopedVerbosity v(0);
  testutil::LogCapture logs;
  LogRequest("[nil service]", req, result::Result{.Data = std::make_shared<base::Object>()}, "", {});
  EXPECT_EQ(Logged(logs), "") << "success is logged only from -v=1";
  LogRequest("[nil service]", req, result::Unauthorized(), "", {});
  // Errors without Data are worded as an invalid request; the first test has an error next to Data
  // and expects "failed".
  result::Result invalid;
  invalid.Errors.push_back(std::make_shared<graphql::GQLError>("bad variable"));
  LogRequest("[nil service]", req, invalid, "", {});
  // The success added nothing, so the one warning comes from the result with a status and the one
  // INFO message from the result with errors alone.
  ASSERT_EQ(logs.messages(google::GLOG_WARNING).size(), 1u);
  EXPECT_NE(logs.messages(google::GLOG_WARNING)[0].find(": failed with explicit status error: rpc error: code = "),
            std::string::npos)
      << logs.messages(google::GLOG_WARNING)[0];
  ASSERT_EQ(logs.messages(google::GLOG_INFO).size(), 1u);
  EXPECT_NE(logs.messages(google::GLOG_INFO)[0].find("ExecuteQuery ListItems: invalid request. "), std::string::npos);
}

}  // namespace
}  // namespace tessaro::engine
