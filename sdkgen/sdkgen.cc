#include "sdkgen/sdkgen.h"

#include <glog/logging.h>

#include <algorithm>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>
#include <vector>

#include "core/engineapi/env/env.h"
#include "core/schema/compiler.h"
#include "lib/base/exit.h"
#include "lib/base/format.h"
#include "lib/base/path.h"
#include "lib/base/strings.h"
#include "sdkgen/parser/parser.h"

namespace tessaro::sdkgen {
namespace {

constexpr std::string_view kKeyOutput = "_KeyOutput";
constexpr std::string_view kOutput = "Output";

// One run that generated cleanly, its node waiting for the folder checks
// before it joins the tree.
struct OutputDir {
  std::string desc;
  std::string dir;
  // Where `dir` is on disk: outputs are compared there, so that one folder
  // reached through a link or spelled another way is still one folder.
  collector::Place place;
  // Null for a run that is only placed (a connector the command left out).
  std::unique_ptr<collector::Collector> node;
  bool clashes = false;
  // The connector, and the names the run declares in a namespace runs of
  // other connectors may share (Sink::Declare); empty space for none.
  std::string connector;
  std::string space;
  std::vector<std::string> names;
  // Of them, the helpers every run of the space writes alike, and their
  // files (Sink::Share).
  std::set<std::string> shared;
  std::vector<std::string> shared_files;
  // Another record at the same place comes first in the sorted order.
  bool follows = false;
};

// A folder whose .gql files, at any depth, the project loads as its sources.
struct SourceFolder {
  collector::Place place;
  std::string where;  // "the schema folder \"schema\""
  std::string as;     // what the project reads its files as
};

nlohmann::ordered_json OptionsJSON(const config::SDKOptions& o) {
  return {{"outputDir", o.OutputDir},
          {"package", o.Package},
          {"packageJsonDir", o.PackageJSONDir},
          {"react", o.React},
          {"quillon", o.Quillon},
          {"coreSdkPackageLocation", o.CoreSdkPackageLocation},
          {"coreSdkPackageMinimumVersion", o.CoreSdkPackageMinimumVersion},
          {"swiftToolsVersion", o.SwiftToolsVersion},
          {"observablePublisher", o.ObservablePublisher},
          {"kotlinDateClass", o.KotlinDateClass}};
}

nlohmann::ordered_json ListJSON(const config::SDKOptionsList& list) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& o : list) out.push_back(OptionsJSON(o));
  return out;
}

// The settings of the two files as JSON, for the verbose log.
std::string ProjectJSON(const config::Config& cfg) {
  nlohmann::ordered_json j = {{"specVersion", cfg.SpecVersion},
                              {"serviceId", cfg.ServiceID},
                              {"location", cfg.Location},
                              {"connectorDirs", cfg.ConnectorDirs}};
  if (cfg.Schema) j["schema"] = {{"source", cfg.Schema->Source}, {"id", cfg.Schema->ID}};
  return j.dump(2);
}

std::string ConnectorJSON(const config::Connector& c, const Platforms& platforms) {
  nlohmann::ordered_json j = {{"connectorId", c.ConnectorID}};
  if (c.Generate) {
    const config::GenerateConfig& g = *c.Generate;
    nlohmann::ordered_json& generate = j["generate"] = nlohmann::ordered_json::object();
    for (const Platform& p : platforms) {
      const std::string key(p.Key);
      if (p.List != nullptr) generate[key] = ListJSON(g.*p.List);
      if (p.Single != nullptr && g.*p.Single) generate[key] = {{"outputFile", (g.*p.Single)->OutputFile}};
    }
  }
  return j.dump(2);
}

// The folder is only ".", "/" characters: the connector folder itself, an
// ancestor reached by ".." alone, or the root.
bool OnlyDotsAndSlashes(std::string_view dir) {
  return dir.find_first_not_of("./") == std::string_view::npos;
}

// The files the project loads: its configuration, each connector's, and
// every schema and connector source. No output may write over one.
std::shared_ptr<const collector::FileSet> ProjectFiles(const config::Config& cfg) {
  auto files = std::make_shared<collector::FileSet>();
  auto add = [&](const std::string& rel) { files->Add(base::path::Join(cfg.Path, rel), base::Sprintf("%q", rel)); };
  auto add_all = [&](const source::Sources& sources) {
    for (const auto& [rel, _] : sources) add(rel);
  };
  add(config::kTessaroYAML);
  if (cfg.MainSchemaFiles) add_all(*cfg.MainSchemaFiles);
  for (const auto& [_, sources] : cfg.AuxSchemaFiles) add_all(sources);
  for (const config::Connector& conn : cfg.Connectors) {
    add(base::path::Join(conn.Source, config::kConnectorYAML));
    if (conn.Files) add_all(*conn.Files);
  }
  return files;
}

// The sink of one run: checks the folder the generator opens, then hands
// every file to the run's own collector node. The node is built apart and
// joins the tree only when the run succeeds: half a library written out
// would also delete the files it did not get to.
class RunSink final : public sdkmodel::Sink {
 public:
  // A sink that only places its run stops the generator once its folder
  // is known.
  RunSink(std::string name, const std::string& connector_dir, const sdkmodel::GeneratorConfig& config,
          bool place_only = false)
      : name_(std::move(name)), connector_dir_(connector_dir), config_(config), place_only_(place_only) {}

  base::Error Open(std::string subfolder) override {
    if (opened_) base::BrokenInvariant("sdkgen: a generator opened its sink twice");
    opened_ = true;
    std::string dir = base::path::Clean(config_.OutputDir());
    if (!subfolder.empty()) dir = base::path::Join(dir, subfolder);
    if (OnlyDotsAndSlashes(dir)) {
      folder_error_ =
          base::Errorf("[%s]: outputDir should be a separate directory, but got %q", name_, config_.OutputDir());
      return folder_error_;
    }
    if (!base::path::IsAbs(dir)) dir = base::path::Join(connector_dir_, dir);
    dir_ = dir;
    if (place_only_) return base::New("placed only");
    LOG(INFO) << base::Sprintf("[%s] Generating sources into %q", name_, dir);
    node_ = std::make_unique<collector::Collector>(name_, dir);
    // A library's folder may hold the user's own files beside it: only what
    // this generator wrote there is ever removed.
    node_->KeepUnlisted();
    return base::Error();
  }
  void MkdirAll(std::string folder) override { Node().MkdirAll(std::move(folder)); }
  void WriteFile(std::string path, std::string content) override {
    Node().WriteFile(std::move(path), std::move(content));
  }
  void KeepUnmarked(std::string ext, std::string marker) override {
    Node().KeepUnmarked(std::move(ext), std::move(marker));
  }
  void KeepUnrecognised(std::function<bool(std::string_view)> generated) override {
    Node().KeepUnrecognised(std::move(generated));
  }
  void Declare(std::string space, std::vector<std::string> names) override {
    space_ = std::move(space);
    names_ = std::move(names);
  }
  void Share(std::vector<std::string> names, std::vector<std::string> paths) override {
    shared_.insert(names.begin(), names.end());
    shared_files_ = std::move(paths);
  }

  // Open was called: an error after it is the generation's, not the
  // options'.
  bool opened() const { return opened_; }
  // The folder Open refused, as the driver reports it; empty when it was
  // accepted.
  const base::Error& folder_error() const { return folder_error_; }
  const std::string& dir() const { return dir_; }
  std::unique_ptr<collector::Collector> TakeNode() { return std::move(node_); }
  std::string TakeSpace() { return std::move(space_); }
  std::vector<std::string> TakeNames() { return std::move(names_); }
  std::set<std::string> TakeShared() { return std::move(shared_); }
  std::vector<std::string> TakeSharedFiles() { return std::move(shared_files_); }

 private:
  collector::Collector& Node() {
    if (node_ == nullptr) base::BrokenInvariant("sdkgen: a generator wrote before opening its sink");
    return *node_;
  }

  std::string name_;
  const std::string& connector_dir_;
  const sdkmodel::GeneratorConfig& config_;
  bool place_only_;
  bool opened_ = false;
  base::Error folder_error_;
  std::string dir_;
  std::unique_ptr<collector::Collector> node_;
  std::string space_;
  std::vector<std::string> names_;
  std::set<std::string> shared_;
  std::vector<std::string> shared_files_;
};

// The project's schema and connector folders that exist. A project without
// a folder (its sources downloaded) has none.
std::vector<SourceFolder> SourceFolders(const config::Config& cfg) {
  std::vector<SourceFolder> out;
  if (cfg.Path.empty()) return out;
  auto add = [&](const std::string& rel, std::string where, std::string as) {
    base::Result<collector::Place> place = collector::Place::OfFolder(base::path::Join(cfg.Path, rel));
    if (place.ok() && place->Exists()) out.push_back({std::move(*place), std::move(where), std::move(as)});
  };
  if (cfg.Schema) add(cfg.Schema->Source, base::Sprintf("the schema folder %q", cfg.Schema->Source), "schema");
  for (const config::Schema& schema : cfg.Schemas) {
    add(schema.Source, base::Sprintf("the folder %q of schema %q", schema.Source, schema.ID), "schema");
  }
  for (const config::Connector& conn : cfg.Connectors) {
    add(conn.Source, base::Sprintf("the folder %q of connector %q", conn.Source, conn.ConnectorID), "operations");
  }
  return out;
}

class Driver {
 public:
  Driver(collector::Collector& root, const Platforms& platforms, std::shared_ptr<const collector::FileSet> project,
         std::vector<SourceFolder> sources)
      : root_(root), platforms_(platforms), project_(std::move(project)), sources_(std::move(sources)) {}

  // One connector's runs. A connector the command left out is only placed
  // (`schema` null): each run's folder is found as for a generated one, its
  // generator given the connector's id alone and stopped there, so that
  // Finish compares its places with the generated runs' as a run of every
  // connector does; nothing of it is generated or written.
  void Connector(const config::Config& cfg, const config::Connector& conn, const graphql::Schema* schema) {
    base::Result<sdkmodel::ConnectorInfo> info = sdkmodel::ConnectorInfo();
    if (schema == nullptr) {
      info->ID = conn.ConnectorID;
    } else {
      VLOG(3) << base::Sprintf("Generating code on path %q:\ntessaro.yaml:%s\nconnector.yaml:%s\n", cfg.Path,
                               ProjectJSON(cfg), ConnectorJSON(conn, platforms_));
      info = sdkparser::GenerateConnectorInfo(cfg, conn, *schema, cfg.Location);
    }
    if (!info.ok()) {
      errs_.push_back(base::Errorf("[connector %q]: invalid Tessaro Connector %w", conn.ConnectorID, info.error()));
      return;
    }
    const std::string connector_dir = base::path::Join(cfg.Path, conn.Source);
    for (const Platform& platform : platforms_) {
      for (const sdkmodel::GeneratorConfig& config : platform.Runs(*conn.Generate)) {
        collector::Collector* node = Run(conn.ConnectorID, platform, connector_dir, *info, config, schema == nullptr);
        if (node != nullptr && platform.After) node->AddTodo(platform.After(config, connector_dir));
      }
    }
  }

  // Distinct and disjoint output folders, compared where they are on disk
  // (each place once, by the first of its records in the sorted order); the
  // runs that passed join the tree in run order (a failed or clashing
  // run has no node, so its folder is left as it was while the other outputs
  // are written); then every problem joined. Records of one folder are
  // named in run order, or in the order of `project` (the project's
  // connectors, when only some were generated), as a run of every connector
  // names them.
  base::Error Finish(const std::vector<config::Connector>& project) {
    SharedNamespaces();
    std::vector<OutputDir*> sorted;
    for (OutputDir& d : dirs_) sorted.push_back(&d);
    auto rank = [&project](const OutputDir* d) {
      return std::find_if(project.begin(), project.end(),
                          [d](const config::Connector& c) { return c.ConnectorID == d->connector; }) -
             project.begin();
    };
    std::stable_sort(sorted.begin(), sorted.end(), [&rank](const OutputDir* a, const OutputDir* b) {
      return a->dir != b->dir ? a->dir < b->dir : rank(a) < rank(b);
    });
    for (size_t i = 0; i < sorted.size(); ++i) {
      OutputDir& first = *sorted[i];
      if (first.follows) continue;
      // Every later record at the same place, however it is spelled.
      std::string names = first.desc;
      bool shared = false;
      bool spelled_alike = true;
      for (size_t j = i + 1; j < sorted.size(); ++j) {
        OutputDir& other = *sorted[j];
        if (other.follows || !(other.place == first.place)) continue;
        other.follows = shared = first.clashes = other.clashes = true;
        names += ", " + other.desc;
        if (other.dir != first.dir) {
          names += base::Sprintf(" as %q", other.dir);
          spelled_alike = false;
        }
      }
      if (shared) {
        errs_.push_back(base::Errorf("outputDir must be distinct, but found %q in multiple places: %s%s", first.dir,
                                     names,
                                     spelled_alike ? "" : base::Sprintf(" (one folder on disk: %q)",
                                                                        first.place.Resolved())));
      }
    }
    for (size_t i = 0; i < sorted.size(); ++i) {
      OutputDir& first = *sorted[i];
      if (first.follows) continue;
      // The nearest record that holds this one. Folders sort between a
      // parent and its child ("/a/b-c" between "/a/b" and "/a/b/c"), so the
      // search goes back past the predecessor; through a link the parent may
      // sort after the child, so it goes on forward.
      for (size_t k = 1; k < sorted.size(); ++k) {
        const size_t j = k <= i ? i - k : k;
        OutputDir& outer = *sorted[j];
        if (outer.follows || !first.place.Within(outer.place)) continue;
        first.clashes = outer.clashes = true;
        const bool spelled_within = first.dir.starts_with(outer.dir + "/");
        errs_.push_back(base::Errorf(
            "outputDir must be disjoint, but found %q [%s] is a parent folder of %q [%s]%s", outer.dir, outer.desc,
            first.dir, first.desc,
            spelled_within ? ""
                           : base::Sprintf(" (on disk: %q holds %q)", outer.place.Resolved(), first.place.Resolved())));
        break;
      }
    }
    ShareHelpers();
    for (OutputDir& d : dirs_) {
      if (!d.clashes && d.node != nullptr) root_.Adopt(std::move(d.node));
    }
    dirs_.clear();
    return base::Join(errs_);
  }

 private:
  // Runs of two connectors that declare one name in one shared namespace
  // (two Kotlin libraries of one package, each with its Genre) each compile
  // alone, but an application using both does not: both are refused, naming
  // each other and the names. Helpers both share (EnumValue) are no clash:
  // ShareHelpers leaves them to one. Runs of one connector are one library
  // in two places and are left alone.
  void SharedNamespaces() {
    std::set<std::string> said;
    for (size_t i = 0; i < dirs_.size(); ++i) {
      if (dirs_[i].space.empty()) continue;
      const std::set<std::string> mine(dirs_[i].names.begin(), dirs_[i].names.end());
      for (size_t j = i + 1; j < dirs_.size(); ++j) {
        if (dirs_[j].space != dirs_[i].space || dirs_[j].connector == dirs_[i].connector) continue;
        std::vector<std::string> both;
        for (const std::string& n : dirs_[j].names) {
          if (dirs_[i].shared.contains(n) && dirs_[j].shared.contains(n)) continue;
          if (mine.contains(n) && std::find(both.begin(), both.end(), n) == both.end()) both.push_back(n);
        }
        if (both.empty()) continue;
        dirs_[i].clashes = dirs_[j].clashes = true;
        constexpr size_t kNamed = 5;
        std::string named =
            base::Join(std::vector<std::string>(both.begin(), both.begin() + std::min(both.size(), kNamed)), ", ");
        if (both.size() > kNamed) named += base::Sprintf(" and %d more", both.size() - kNamed);
        base::Error err = base::Errorf(
            "[%s] and [%s] both declare %s in %s, so an application cannot use both libraries: give each "
            "connector a package of its own",
            dirs_[i].desc, dirs_[j].desc, named, dirs_[i].space);
        // A connector's two libraries meet the other's alike: said once.
        if (said.insert(err.Message()).second) errs_.push_back(std::move(err));
      }
    }
  }

  // The helpers runs of a space share are written by the first connector
  // whose runs are written and write them (each of its libraries keeps its
  // copy); the others' runs leave them out, and the copies they wrote
  // before go as obsolete. An application using the libraries together has
  // them once; one using a library alone that left them out finds them in
  // the first connector's.
  void ShareHelpers() {
    std::map<std::pair<std::string, std::string>, const std::string*> owner;  // space, file → connector
    for (OutputDir& d : dirs_) {
      if (d.clashes) continue;
      for (const std::string& file : d.shared_files) {
        auto [it, fresh] = owner.emplace(std::pair(d.space, file), &d.connector);
        if (!fresh && *it->second != d.connector) d.node->Forget(file);
      }
    }
  }

  // One generator run; its collector node, or null when it failed. With
  // `place_only` the run's place alone is recorded, when its folder was
  // found, and nothing is reported.
  collector::Collector* Run(const std::string& connector_id, const Platform& platform, const std::string& connector_dir,
                            const sdkmodel::ConnectorInfo& info, const sdkmodel::GeneratorConfig& config,
                            bool place_only) {
    const std::string name = base::Sprintf("connector %q %s", connector_id, platform.Key);
    if (!platform.Make) {
      if (place_only) return nullptr;
      errs_.push_back(base::Errorf("[%s]: cannot generate %s: this program has no %s generator yet", name, platform.Key,
                                   platform.DisplayName));
      return nullptr;
    }
    std::unique_ptr<sdkmodel::CodeGenerator> generator = platform.Make();
    RunSink sink(name, connector_dir, config, place_only);
    base::Error err = generator->Generate(info, config, sink);
    if (place_only) {
      if (!sink.opened() || sink.folder_error()) return nullptr;
    } else if (sink.folder_error()) {
      errs_.push_back(sink.folder_error());
      return nullptr;
    } else if (err) {
      errs_.push_back(sink.opened() ? base::Errorf("[%s]: failed to generate sources:\n%v", name, err)
                                    : base::Errorf("[%s]: %w", name, err));
      return nullptr;
    }
    if (!sink.opened()) base::BrokenInvariant("sdkgen: a generator finished without opening its sink");
    // The tool descriptions are one file, a library a folder.
    const bool single = config.LLMToolsOptions.has_value();
    const std::string_view option = single ? "outputFile" : "outputDir";
    base::Result<collector::Place> place =
        single ? collector::Place::OfFile(sink.dir()) : collector::Place::OfFolder(sink.dir());
    if (!place.ok()) {
      if (place_only) return nullptr;
      errs_.push_back(base::Errorf("[%s]: %s %q cannot be written: %v; create what the link leads to, or set %s to "
                                   "a %s without a broken link in its path",
                                   name, option, sink.dir(), place.error(), option, single ? "file" : "folder"));
      return nullptr;
    }
    if (place_only) {
      dirs_.push_back({.desc = name, .dir = sink.dir(), .place = std::move(*place), .connector = connector_id});
      return nullptr;
    }
    std::unique_ptr<collector::Collector> node = sink.TakeNode();
    if (base::Error err = CheckNotLoaded(*node, option)) {
      errs_.push_back(base::Errorf("[%s]: %w", name, err));
      return nullptr;
    }
    node->Protect(project_);
    dirs_.push_back({.desc = name,
                     .dir = sink.dir(),
                     .place = std::move(*place),
                     .node = std::move(node),
                     .connector = connector_id,
                     .space = sink.TakeSpace(),
                     .names = sink.TakeNames(),
                     .shared = sink.TakeShared(),
                     .shared_files = sink.TakeSharedFiles()});
    return dirs_.back().node.get();
  }

  // No file of the node is one the project would load as its own source: the
  // next load (a dev reload among them) would fail on it, or worse, run it.
  base::Error CheckNotLoaded(const collector::Collector& node, std::string_view option) const {
    for (const auto& [rel, _] : node.files()) {
      const std::string path = base::path::Join(node.output_path(), rel);
      if (!config::IsSourceFileName(path.substr(path.rfind('/') + 1))) continue;
      // One of the project's files already: the node's search names it as such.
      if (project_->Find(path) != nullptr) continue;
      base::Result<collector::Place> place = collector::Place::OfFile(path);
      if (!place.ok()) continue;  // refused with its folder
      for (const SourceFolder& folder : sources_) {
        if (!place->Within(folder.place)) continue;
        return base::Errorf(
            "%q would become a source of the project: the project loads every .gql file in %s as %s, so the next "
            "load would read it; set %s outside the project's schema and connector folders%s",
            path, folder.where, folder.as, option, rel.empty() ? ", or to a name not ending in .gql" : "");
      }
    }
    return base::Error();
  }

  collector::Collector& root_;
  const Platforms& platforms_;
  std::shared_ptr<const collector::FileSet> project_;
  std::vector<SourceFolder> sources_;
  std::vector<OutputDir> dirs_;
  std::vector<base::Error> errs_;
};

}  // namespace

void RenameKeyOutputInSchema(graphql::Schema& schema) {
  std::vector<std::string> names;
  for (const auto& t : schema.types()) {
    if (t->name.ends_with(kKeyOutput)) names.push_back(t->name);
  }
  for (const std::string& name : names) schema.RenameType(name, name.substr(0, name.size() - kOutput.size()));
  if (schema.mutation == nullptr) return;
  for (auto& field : schema.mutation->fields) {
    graphql::Type* t = &field->type;
    while (t->IsList()) t = t->elem.get();
    if (t->named.ends_with(kKeyOutput)) t->named.resize(t->named.size() - kOutput.size());
  }
}

base::Error GenerateSDK(const std::shared_ptr<const preview::Flags>& previews, collector::Collector& root,
                        const config::Config& cfg) {
  return GenerateSDK(previews, root, cfg, ProgramPlatforms());
}

base::Error GenerateSDK(const std::shared_ptr<const preview::Flags>& previews, collector::Collector& root,
                        const config::Config& cfg, const Platforms& platforms) {
  std::shared_ptr<engineenv::Env> env = engineenv::Builder().InEmulator(previews).Build();
  std::shared_ptr<compiler::Schema> schema = compiler::Parse(env, cfg.MainSchemaFiles.value_or(source::Sources{}));
  if (schema->HasErrors()) {
    return base::Errorf("[schema] invalid Tessaro schema: %w", graphql::ListAsError(schema->Errors));
  }
  if (schema->Model == nullptr) return base::New("[schema] invalid Tessaro schema: the schema did not compile");
  // Each connector's operations compiled as the server compiles them, before
  // the renames below change the schema they compile against: code for an
  // operation the server refuses would only fail when it is called.
  std::vector<base::Error> refused;
  std::vector<const config::Connector*> compiled;
  for (const config::Connector& conn : cfg.Connectors) {
    if (!conn.Generate) continue;
    compiler::Connector c = schema->LoadConnector(request::Context(), conn.Files.value_or(source::Sources{}));
    if (c.HasErrors()) {
      refused.push_back(base::Errorf("[connector %q]: invalid Tessaro Connector %w", conn.ConnectorID,
                                     graphql::ListAsError(c.Errors)));
      continue;
    }
    compiled.push_back(&conn);
  }
  graphql::Schema& gql = schema->Model->Tree().Schema();
  RenameKeyOutputInSchema(gql);
  Driver driver(root, platforms, ProjectFiles(cfg), SourceFolders(cfg));
  for (const config::Connector* conn : compiled) driver.Connector(cfg, *conn, &gql);
  for (const config::Connector& conn : cfg.ProjectConnectors) {
    auto generated = [&conn](const config::Connector& c) { return c.ConnectorID == conn.ConnectorID; };
    if (conn.Generate && std::none_of(cfg.Connectors.begin(), cfg.Connectors.end(), generated)) {
      driver.Connector(cfg, conn, nullptr);
    }
  }
  refused.push_back(driver.Finish(cfg.ProjectConnectors));
  return base::Join(refused);
}

}  // namespace tessaro::sdkgen
