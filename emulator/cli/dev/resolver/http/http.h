#pragma once

// The resolver emulator's transport: each batch of custom-resolver calls is
// posted as JSON to the address given to `dev -resolvers_emulator`, used
// unchanged as the URL, and the answer is decoded as the batch response.
//
//   resolver::ProviderFactory factory = batch::New(resolverhttp::New("http://127.0.0.1:8090/"));
//
// A post is not tied to the caller's request: one the caller abandons still
// completes, but never takes longer than httpc's time-outs (10 s to connect,
// 120 s in all). One client serves the whole process and keeps no state
// between posts. Failures are returned, never logged here.

#include <memory>
#include <string>

#include "core/resolver/batch/batch.h"
#include "lib/base/format.h"
#include "lib/httpc/httpc.h"

namespace tessaro::resolverhttp {

class Client final : public batch::Client {
 public:
  explicit Client(std::string resolver_address, httpc::Options options = {})
      : resolverAddress(std::move(resolver_address)), options_(options) {}

  base::Result<batch::Response> Send(const request::Context& ctx, const batch::Request& req) override;

 private:
  const std::string resolverAddress;
  const httpc::Options options_;
};

// The client for `address`, with the default time-outs.
std::shared_ptr<batch::Client> New(std::string address);

// A request for messages: %+v prints its fields by name,
// &{Context:<nil> Batches:[{GQLType:… GQLFields:map[…] Invokes:[{Path:[…] Parent:map[…]}]}]}.
struct RequestDump {
  const batch::Request& req;
};
void GoFormat(base::Printer& p, const RequestDump& d, const base::FormatSpec& spec);

}  // namespace tessaro::resolverhttp
