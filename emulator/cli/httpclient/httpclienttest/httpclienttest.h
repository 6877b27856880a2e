#pragma once

// A fake of the hosted side for tests of the outbound clients: one local
// HTTP server that hands out the access token kToken at /token, and a
// credential file (authorized-user kind) whose token_uri points there. The
// same server stands for the hosted API and the prediction API; tests script
// their answers on server().
//
//   httpclienttest::FakeCloud cloud;
//   ASSERT_TRUE(cloud.ok());
//   cloud.server().On("GET", "/v1beta/…", {.body = …});
//   request::Context ctx = cloud.Context();          // in-process clients
//   testutil::Run({TESSARO_BIN, …}, cloud.Env());    // a child process

#include <map>
#include <memory>
#include <string>

#include "core/engineapi/request/context.h"
#include "emulator/cli/httpclient/httpclient.h"
#include "tests/testutil/fake_http.h"

namespace tessaro::httpclienttest {

// The access token the fake hands out; tests look for it on the wire and
// make sure no log line shows it.
inline constexpr char kToken[] = "fake-access-token-0451";

class FakeCloud {
 public:
  FakeCloud();
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  bool ok() const { return server_.ok() && !credentials_file_.empty(); }
  testutil::FakeHTTPServer& server() { return server_; }
  const testutil::FakeHTTPServer& server() const { return server_; }
  const std::string& credentials_file() const { return credentials_file_; }

  // Every endpoint at the fake, the fake's credentials, and `now` (null:
  // the real clock).
  httpclient::Settings Settings(httpc::oauth::Clock now = nullptr) const;
  // `ctx` carrying fresh Clients over Settings(now).
  request::Context Context(const request::Context& ctx = request::Context(), httpc::oauth::Clock now = nullptr) const;
  // The environment that points a child process at the fake.
  std::map<std::string, std::string> Env() const;

 private:
  testutil::FakeHTTPServer server_;
  std::string dir_;
  std::string credentials_file_;
};

}  // namespace tessaro::httpclienttest
