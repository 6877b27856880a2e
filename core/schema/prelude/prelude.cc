#include "core/schema/prelude/prelude.h"

#include <set>

#include "lib/base/exit.h"
#include "lib/base/format.h"

namespace tessaro::prelude {

namespace {

constexpr std::string_view kExtension = ".gql";

std::string_view WithoutExtension(std::string_view name) {
  if (name.size() >= kExtension.size() && name.substr(name.size() - kExtension.size()) == kExtension) {
    name.remove_suffix(kExtension.size());
  }
  return name;
}

}  // namespace

base::Result<std::vector<SourcePtr>> LoadFolder(std::span<const base::EmbeddedFile> files) {
  std::vector<SourcePtr> sources;
  sources.reserve(files.size());
  for (const base::EmbeddedFile& file : files) {
    if (file.data.empty()) return base::Errorf("read empty prelude/%s", file.name);
    sources.push_back(std::make_shared<const Source>(
        Source{.name = std::string(WithoutExtension(file.name)), .text = std::string(file.data), .built_in = true}));
  }
  return sources;
}

std::unique_ptr<const Prelude> Prelude::Start(std::span<const base::EmbeddedFile> main,
                                              std::span<const base::EmbeddedFile> preview) {
  std::unique_ptr<Prelude> p(new Prelude());
  auto main_sources = LoadFolder(main);
  if (!main_sources.ok()) base::Fatal("cannot load prelude sources: %v", main_sources.error());
  p->main_ = std::move(*main_sources);
  auto preview_sources = LoadFolder(preview);
  if (!preview_sources.ok()) base::Fatal("cannot load preview prelude sources: %v", preview_sources.error());
  p->preview_ = std::move(*preview_sources);
  return p;
}

std::vector<SourcePtr> Prelude::Select(const engineenv::Env& env) const {
  std::set<std::string, std::less<>> on;
  for (const SourcePtr& s : preview_) {
    if (env.Has(s->name)) on.insert(s->name);
  }
  std::vector<SourcePtr> selected;
  selected.reserve(main_.size() + on.size());
  for (const SourcePtr& s : main_) {
    if (!on.contains(s->name)) selected.push_back(s);
  }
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

const Prelude& Default() {
  static const std::unique_ptr<const Prelude> prelude = Prelude::Start(EmbeddedMain(), EmbeddedPreview());
  return *prelude;
}

void Init() { (void)Default(); }

std::vector<SourcePtr> Select(const engineenv::Env& env) { return Default().Select(env); }

std::string NonBuiltin(const engineenv::Env& env) { return Default().NonBuiltin(env); }

}  // namespace tessaro::prelude
