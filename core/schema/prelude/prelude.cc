/*
 * Turns the embedded GraphQL files into named sources, picks the ones that fit an environment and
 * parses them with the user's files into one schema. Start fills both source lists before it calls
 * LoadSchema on the same object, because LoadSchema reads them through Select. NonBuiltin also
 * goes through Select, so the text shown and the schema loaded agree on files and order. The free
 * functions at the end forward to one process-wide instance made on first use.
 */
#include "core/schema/prelude/prelude.h"

#include <set>

#include "lib/base/exit.h"
#include "lib/base/format.h"

namespace tessaro::prelude {

namespace {

constexpr std::string_view kExtension = ".gql";

std::string_view WithoutExtension(std::string_view name) {
  // The size test comes first because the subtraction would wrap around for a name shorter than
  // the suffix. "b.gql" becomes "b", while "c" stays whole.
  if (name.size() >= kExtension.size() && name.substr(name.size() - kExtension.size()) == kExtension) {
    name.remove_suffix(kExtension.size());
  }
  return name;
}

// Whether `text` holds anything but what GraphQL ignores between tokens
// (blanks, line ends, commas, a byte order mark, comments). The parser wants
// at least one definition in a document, but a file of comments alone, such
// as the preview file that takes @qtx_deprecated away or a schema file whose
// examples are all commented out, simply defines nothing.
bool HasTokens(std::string_view text) {
  constexpr std::string_view kBOM = "\xEF\xBB\xBF";
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',') {
      ++i;
    } else if (c == '#') {
      while (i < text.size() && text[i] != '\n' && text[i] != '\r') ++i;
    } else if (text.substr(i, kBOM.size()) == kBOM) {
      // The mark is skipped wherever it stands between tokens, not just at the start of the text.
      i += kBOM.size();
    } else {
      return true;
    }
  }
  return false;
}

}  // namespace

base::Result<std::vector<SourcePtr>> LoadFolder(std::span<const base::EmbeddedFile> files) {
  std::vector<SourcePtr> sources;
  sources.reserve(files.size());
  for (const base::EmbeddedFile& file : files) {
    // Only a file of zero bytes fails here. One that holds comments alone passes and is dropped
    // later, when LoadSchema asks HasTokens.
    if (file.data.empty()) return base::Errorf("read empty prelude/%s", file.name);
    sources.push_back(graphql::NewSource(std::string(WithoutExtension(file.name)), std::string(file.data),
                                         /*built_in=*/true));
  }
  return sources;
}

std::unique_ptr<const Prelude> Prelude::Start(std::span<const base::EmbeddedFile> main,
                                              std::span<const base::EmbeddedFile> preview) {
  // The constructor is private, so make_unique cannot be used. The pointer is non-const until the
  // return, which lets the members be filled in.
  std::unique_ptr<Prelude> p(new Prelude());
  auto main_sources = LoadFolder(main);
  if (!main_sources.ok()) base::Fatal("cannot load prelude sources: %v", main_sources.error());
  p->main_ = std::move(*main_sources);
  auto preview_sources = LoadFolder(preview);
  if (!preview_sources.ok()) base::Fatal("cannot load preview prelude sources: %v", preview_sources.error());
  p->preview_ = std::move(*preview_sources);

  preview::Flags flags = *preview::AllOn();
  // With this flag off, Select keeps the main file of that name, so the schema still defines the
  // directive.
  flags.Set(std::string(preview::kQtxDeprecated), false);
  engineenv::Builder builder;
  builder.Previews = std::move(flags);
  builder.SchemaName = "public";
  auto schema = p->LoadSchema(*builder.Build(), {});
  if (!schema.ok()) base::Fatal("cannot load prelude schema: %v", schema.error());
  p->schema_ = std::move(*schema);
  return p;
}

std::vector<SourcePtr> Prelude::Select(const engineenv::Env& env) const {
  // Holds names of preview files that are on. A flag with no preview file never gets in, so it
  // cannot drop a main file.
  std::set<std::string, std::less<>> on;
  for (const SourcePtr& s : preview_) {
    if (env.Has(s->name)) on.insert(s->name);
  }
  std::vector<SourcePtr> selected;
  selected.reserve(main_.size() + on.size());
  for (const SourcePtr& s : main_) {
    if (!on.contains(s->name)) selected.push_back(s);
  }
  // A second pass puts replacements behind the main files: main a, b, c with preview b on gives a,
  // c, b.
  for (const SourcePtr& s : preview_) {
    if (on.contains(s->name)) selected.push_back(s);
  }
  return selected;
}

std::string Prelude::NonBuiltin(const engineenv::Env& env) const {
  std::string out;
  for (const SourcePtr& s : Select(env)) {
    if (s->name == "builtin" || s->name == "introspection") continue;
    out += s->text;
    out += "\n";
  }
  return out;
}

base::Result<std::unique_ptr<graphql::Schema>> Prelude::LoadSchema(const engineenv::Env& env,
                                                                   const source::Sources& user) const {
  std::vector<SourcePtr> sources;
  // Select returns a fresh list, so its pointers can be moved out without touching main_ or
  // preview_.
  for (SourcePtr& s : Select(env)) {
    if (HasTokens(s->text)) sources.push_back(std::move(s));
  }
  for (const auto& [name, text] : user) {
    if (HasTokens(text)) sources.push_back(graphql::NewSource(name, text));
  }
  auto schema = graphql::LoadSchema(sources);
  if (schema.ok()) return schema;
  base::Error err = schema.error();
  // A GraphQL error passes through unchanged and keeps its file and position. Anything else is
  // wrapped, with the original kept as the cause.
  if (dynamic_cast<const graphql::GQLError*>(err.get()) != nullptr) return err;
  auto gql = std::make_shared<graphql::GQLError>(err.Message());
  gql->cause = err;
  return base::Error(std::move(gql));
}

const Prelude& Default() {
  // A function-local static is initialised once even when several threads make the first call
  // together.
  static const std::unique_ptr<const Prelude> prelude = Prelude::Start(EmbeddedMain(), EmbeddedPreview());
  return *prelude;
}

void Init() { (void)Default(); }

std::vector<SourcePtr> Select(const engineenv::Env& env) { return Default().Select(env); }

std::string NonBuiltin(const engineenv::Env& env) { return Default().NonBuiltin(env); }

base::Result<std::unique_ptr<graphql::Schema>> LoadSchema(const engineenv::Env& env, const source::Sources& user) {
  return Default().LoadSchema(env, user);
}

const graphql::Schema& PreludeSchema() { return Default().Schema(); }

}  // namespace tessaro::prelude
