/*
 * Stands in for the hosted service on the local machine: one server acts as token endpoint and
 * API, and a temporary folder holds a credential file pointing at it. Settings, Context and Env
 * offer the same endpoints and file in three forms.
 */
#include "emulator/cli/httpclient/httpclienttest/httpclienttest.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace tessaro::httpclienttest {

FakeCloud::FakeCloud() {
  if (!server_.ok()) return;
  // The token outlives the 60 seconds a client is reused.
  server_.On("POST", "/token", {.body = std::string(R"({"access_token":")") + kToken +
                                        R"(","token_type":"Bearer","expires_in":3600})"});
  // A writable array, because mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/tessaro-cloud-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return;
  dir_ = tmpl;
  std::string file = dir_ + "/credentials.json";
  std::ofstream(file) << R"({"type":"authorized_user","client_id":"fake-client","client_secret":"fake-secret",)"
                      << R"("refresh_token":"fake-refresh","token_uri":")" << server_.URL() << R"(/token"})";
  credentials_file_ = file;
}

FakeCloud::~FakeCloud() {
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing from the destructor.
    std::filesystem::remove_all(dir_, ec);
  }
}

httpclient::Settings FakeCloud::Settings(httpc::oauth::Clock now) const {
  httpclient::Settings s;
  s.api_endpoint = server_.URL();
  s.sorbel_endpoint = server_.URL();
  s.credentials_file = credentials_file_;
  s.now = std::move(now);
  return s;
}

// Each call makes new Clients, so no cached client is shared between contexts.
request::Context FakeCloud::Context(const request::Context& ctx, httpc::oauth::Clock now) const {
  return httpclient::WithClients(ctx, std::make_shared<httpclient::Clients>(Settings(std::move(now))));
}

std::map<std::string, std::string> FakeCloud::Env() const {
  return {{httpclient::kAPIEndpointEnv, server_.URL()},
          {httpclient::kSorbelEndpointEnv, server_.URL()},
          {httpclient::kCredentialsEnv, credentials_file_}};
}

}  // namespace tessaro::httpclienttest
