/*
 * Resolves endpoints and credentials, keeps one authorized HTTP client for a short time, and
 * checks ids before they go into URLs. The free Get picks the Clients carried by the context or
 * else the process's own; its Get then reuses the cached client or reads the credentials and
 * builds a new one. The cached client and its creation time change together under the mutex. The
 * id checks share no state with this and return an empty error for an accepted id.
 */
#include "emulator/cli/httpclient/httpclient.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lib/base/format.h"

namespace tessaro::httpclient {
namespace {

constexpr request::ContextKey<Clients> kClientsKey;

// An unset variable and an empty one look the same to the callers, so setting an endpoint variable
// to "" keeps the default.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string TrimSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// An empty file is a success with empty text; only a failed open or a read error is reported.
base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("open %s: %s", path, std::strerror(errno));
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return base::Errorf("read %s: %s", path, std::strerror(errno));
  return text.str();
}

// The text of the credential file that `settings` names or the well-known
// one.
base::Result<std::string> CredentialsText(const Settings& settings) {
  // A named file is final: when it cannot be read, the well-known file is not tried instead.
  if (!settings.credentials_file.empty()) {
    base::Result<std::string> text = ReadFile(settings.credentials_file);
    if (!text.ok() && settings.credentials_from_env) {
      return base::Errorf("error getting credentials using %s environment variable: %w", kCredentialsEnv,
                          text.error());
    }
    return text;
  }
  std::string home = Env("HOME");
  if (!home.empty()) {
    std::string path = home + "/.config/halvorn/application_default_credentials.json";
    if (std::ifstream(path).good()) return ReadFile(path);
  }
  return base::Errorf("could not find default credentials. See %s for more information", kCredentialsDocs);
}

bool LowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Accepts ASCII letters and digits plus the characters of `extra`; capitals pass only with
// any_case. "Proj" fails as a project id at its "P".
base::Error CheckChars(std::string_view kind, std::string_view id, std::string_view extra, std::string_view rule,
                       bool any_case = false) {
  if (id.empty()) return base::Errorf("%s id is empty", kind);
  // Refused by name, since "." may be in `extra` and both would otherwise pass the loop.
  bool ok = id != "." && id != "..";
  for (char c : id) {
    bool letter = any_case ? (LowerAlnum(c) || (c >= 'A' && c <= 'Z')) : LowerAlnum(c);
    ok = ok && (letter || extra.find(c) != std::string_view::npos);
  }
  if (ok) return base::Error();
  return base::Errorf("invalid %s id %q: %s", kind, id, rule);
}

}  // namespace

Settings SettingsFromEnv() {
  Settings s;
  if (std::string api = Env(kAPIEndpointEnv); !api.empty()) s.api_endpoint = api;
  s.api_endpoint = TrimSlash(s.api_endpoint);
  s.sorbel_endpoint = TrimSlash(Env(kSorbelEndpointEnv));
  s.credentials_file = Env(kCredentialsEnv);
  s.credentials_from_env = !s.credentials_file.empty();
  return s;
}

// Fills in the clock once, so Get and the token source can use settings_.now without a null check.
Clients::Clients(Settings settings) : settings_(std::move(settings)) {
  if (!settings_.now) settings_.now = [] { return absl::Now(); };
}

base::Result<std::shared_ptr<httpc::Doer>> Clients::Get(const request::Context&) {
  // Held through the file read and the set-up, so concurrent callers wait and then share one new
  // client.
  absl::MutexLock lock(&mu_);
  absl::Time now = settings_.now();
  // The bound is strict: a client made at second 0 is reused at 59 and replaced at 60.
  if (client_ && created_ + kClientReuse > now) return client_;
  base::Result<std::string> text = CredentialsText(settings_);
  if (!text.ok()) return base::Errorf("failed to set up an OAuth token source. Error %w", text.error());
  auto transport = std::make_shared<httpc::Transport>();
  base::Result<std::shared_ptr<httpc::oauth::TokenSource>> source = httpc::oauth::FromCredentialsJSON(
      *text, {kScope}, {.transport = transport, .now = settings_.now, .default_token_uri = kTokenURI});
  if (!source.ok()) return base::Errorf("failed to set up an OAuth token source. Error %w", source.error());
  // Reached only after every step succeeded. An earlier return leaves the expired pair as it was,
  // so the next Get tries the credentials again.
  client_ = std::make_shared<httpc::oauth::Client>(*source, transport);
  created_ = now;
  return client_;
}

Clients& Default() {
  // Built once and never freed, so references stay valid until exit; later changes to the
  // environment have no effect.
  static Clients* clients = new Clients(SettingsFromEnv());
  return *clients;
}

request::Context WithClients(const request::Context& ctx, std::shared_ptr<Clients> clients) {
  return ctx.With(kClientsKey, std::move(clients));
}

Clients& Of(const request::Context& ctx) {
  Clients* own = ctx.Get(kClientsKey);
  return own != nullptr ? *own : Default();
}

base::Result<std::shared_ptr<httpc::Doer>> Get(const request::Context& ctx) { return Of(ctx).Get(ctx); }

base::Error CheckProject(std::string_view id) {
  return CheckChars("project", id, ".:-", "a project id is lower-case letters, digits, '.', ':' and '-'");
}

base::Error CheckLocation(std::string_view id) {
  return CheckChars("location", id, "-", "a location id is lower-case letters, digits and '-'");
}

base::Error CheckModel(std::string_view id) {
  base::Error err = CheckChars("model", id, "@._-",
                               "a model id is letters, digits, '@', '.', '_' and '-', starting with a letter or digit",
                               /*any_case=*/true);
  // Testing err first also protects id[0], because an empty id has already failed. ".hidden"
  // passes the character check and is refused here for its first character.
  if (err || LowerAlnum(id[0]) || (id[0] >= 'A' && id[0] <= 'Z')) return err;
  return base::Errorf("invalid model id %q: a model id is letters, digits, '@', '.', '_' and '-', starting with a "
                      "letter or digit",
                      id);
}

// Other characters, "/" included, pass, so the caller must percent-encode the id. Dots are not
// changed by that encoding, and a "." or ".." path segment would alter the URL's path.
base::Error CheckSegment(std::string_view kind, std::string_view id) {
  if (id.empty()) return base::Errorf("%s id is empty", kind);
  if (id == "." || id == "..") return base::Errorf("invalid %s id %q", kind, id);
  return base::Error();
}

base::Error UnmarshalTypeError(const base::Value& got, std::string_view field, std::string_view want) {
  // Stays "number" for a value that none of the tests below matches.
  std::string_view kind = "number";
  if (got.is_string()) kind = "string";
  if (got.is_bool()) kind = "bool";
  if (got.is_list()) kind = "array";
  if (got.is_object()) kind = "object";
  return base::Errorf("json: cannot unmarshal %s into Go struct field %s of type %s", kind, field, want);
}

}  // namespace tessaro::httpclient
