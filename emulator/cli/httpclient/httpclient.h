#pragma once

// The process's OAuth HTTP client for the maker's hosted APIs (the deployed
// sources of a service, the Sorbel prediction API), its settings, and the
// checks that ids pass before they become part of a URL.
//
//   BASE_ASSIGN_OR_RETURN(std::shared_ptr<httpc::Doer> client, httpclient::Get(ctx));
//   client->Do({.url = httpclient::Of(ctx).settings().api_endpoint + path});
//
// Get hands out one client, made from the machine's application default
// credentials for the cloud-platform scope and reused for 60 seconds; a
// client already handed out stays usable. The credentials are the file named
// by HALVORN_APPLICATION_CREDENTIALS, else the well-known file under
// $HOME/.config/halvorn; both standard kinds are read (lib/httpc/oauth.h).
//
// Every endpoint can be pointed elsewhere (tests use local fakes):
//   TESSARO_API_ENDPOINT     base URL of the hosted service's API
//   TESSARO_SORBEL_ENDPOINT  base URL of the prediction API; by default
//                            https://<location>-<kSorbelHost>
// A context can carry Clients of its own (WithClients); Get and Of read them
// before the process's.

#include <memory>
#include <string>
#include <string_view>

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/engineapi/request/context.h"
#include "lib/base/result.h"
#include "lib/base/value.h"
#include "lib/httpc/httpc.h"
#include "lib/httpc/oauth.h"

namespace tessaro::httpclient {

// The hosted service's API host, named by the remediation texts.
inline constexpr char kAPIHost[] = "tessaro.api.halvorn.com";
// The prediction platform's API host; regional hosts put "<location>-" first.
inline constexpr char kSorbelHost[] = "sorbel.api.halvorn.com";
inline constexpr char kScope[] = "https://auth.halvorn.com/auth/cloud-platform";
// Where tokens are asked for when a credential file names no token_uri.
inline constexpr char kTokenURI[] = "https://oauth2.halvorn.com/token";
// How to set up application default credentials for local development.
inline constexpr char kCredentialsDocs[] = "https://docs.halvorn.com/authentication/application-default-credentials";

inline constexpr char kAPIEndpointEnv[] = "TESSARO_API_ENDPOINT";
inline constexpr char kSorbelEndpointEnv[] = "TESSARO_SORBEL_ENDPOINT";
inline constexpr char kCredentialsEnv[] = "HALVORN_APPLICATION_CREDENTIALS";

// A cached client is replaced on the first Get this long after it was made.
inline constexpr absl::Duration kClientReuse = absl::Seconds(60);

struct Settings {
  // Base URL of the hosted service's API, without a trailing "/".
  std::string api_endpoint = std::string("https://") + kAPIHost;
  // Base URL of the prediction API; empty: the regional host of the
  // request's location.
  std::string sorbel_endpoint;
  // The credential file; empty: the well-known file.
  std::string credentials_file;
  // Whether credentials_file came from kCredentialsEnv (for the messages).
  bool credentials_from_env = false;
  // null: absl::Now.
  httpc::oauth::Clock now;
};

// The defaults with the environment's overrides.
Settings SettingsFromEnv();

// The settings and the cached OAuth client of one process (or one test).
class Clients {
 public:
  explicit Clients(Settings settings);

  const Settings& settings() const { return settings_; }

  // The cached client while it is younger than kClientReuse, else a new one
  // from the credentials; a failure keeps the old entry ("failed to set up an
  // OAuth token source. Error %w").
  base::Result<std::shared_ptr<httpc::Doer>> Get(const request::Context& ctx);

 private:
  Settings settings_;
  absl::Mutex mu_;
  std::shared_ptr<httpc::Doer> client_ ABSL_GUARDED_BY(mu_);
  absl::Time created_ ABSL_GUARDED_BY(mu_) = absl::InfinitePast();
};

// The process's, with SettingsFromEnv() read at first use.
Clients& Default();
// `ctx` carrying `clients`, which Of and Get then use.
request::Context WithClients(const request::Context& ctx, std::shared_ptr<Clients> clients);
// The Clients of `ctx`, else Default().
Clients& Of(const request::Context& ctx);
// Of(ctx).Get(ctx).
base::Result<std::shared_ptr<httpc::Doer>> Get(const request::Context& ctx);

// Checks of ids that become part of a URL path or host name; each says which
// id is wrong and what it may hold. An empty id is refused.
//   project     [a-z0-9.:-]+
//   location    [a-z0-9-]+
//   model       [A-Za-z0-9@._-]+, starting with a letter or digit
//   service, connector: anything but "." and "..", percent-encoded in paths
base::Error CheckProject(std::string_view id);
base::Error CheckLocation(std::string_view id);
base::Error CheckModel(std::string_view id);
base::Error CheckSegment(std::string_view kind, std::string_view id);

// What a JSON decoder says of a value of the wrong kind in a record:
// "json: cannot unmarshal number into Go struct field <field> of type <want>".
base::Error UnmarshalTypeError(const base::Value& got, std::string_view field, std::string_view want);

}  // namespace tessaro::httpclient
