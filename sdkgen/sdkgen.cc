#include "sdkgen/sdkgen.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <glog/logging.h>
#include <nlohmann/json.hpp>

#include "core/engineapi/env/env.h"
#include "core/schema/compiler.h"
#include "lib/base/format.h"
#include "lib/base/path.h"
#include "sdkgen/jsgen/jsinstall/jsinstall.h"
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
  std::unique_ptr<collector::Collector> node;
  bool clashes = false;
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

std::string ConnectorJSON(const config::Connector& c) {
  nlohmann::ordered_json j = {{"connectorId", c.ConnectorID}};
  if (c.Generate) {
    const config::GenerateConfig& g = *c.Generate;
    j["generate"] = {{"javascriptSdk", ListJSON(g.JavascriptSdk)},
                     {"kotlinSdk", ListJSON(g.KotlinSdk)},
                     {"swiftSdk", ListJSON(g.SwiftSdk)},
                     {"dartSdk", ListJSON(g.DartSdk)}};
    if (g.LlmTools) j["generate"]["llmTools"] = {{"outputFile", g.LlmTools->OutputFile}};
  }
  return j.dump(2);
}

// The folder is only ".", "/" characters: the connector folder itself, an
// ancestor reached by ".." alone, or the root.
bool OnlyDotsAndSlashes(std::string_view dir) {
  return dir.find_first_not_of("./") == std::string_view::npos;
}

// The readable name of a platform key, for the missing-generator error.
std::string_view PlatformName(std::string_view key) {
  if (key == kJavascriptSdk) return "JavaScript";
  if (key == kKotlinSdk) return "Kotlin";
  if (key == kSwiftSdk) return "Swift";
  if (key == kDartSdk) return "Dart";
  return "tool-description";
}

class Driver {
 public:
  Driver(collector::Collector& root, const Generators& generators) : root_(root), generators_(generators) {}

  void Connector(const config::Config& cfg, const config::Connector& conn, const graphql::Schema& schema) {
    VLOG(3) << base::Sprintf("Generating code on path %q:\ntessaro.yaml:%s\nconnector.yaml:%s\n", cfg.Path,
                             ProjectJSON(cfg), ConnectorJSON(conn));
    base::Result<sdkmodel::ConnectorInfo> info = sdkparser::GenerateConnectorInfo(cfg, conn, schema, cfg.Location);
    if (!info.ok()) {
      errs_.push_back(base::Errorf("[connector %q]: invalid Tessaro Connector %w", conn.ConnectorID, info.error()));
      return;
    }
    const std::string connector_dir = base::path::Join(cfg.Path, conn.Source);
    const config::GenerateConfig& gen = *conn.Generate;
    for (const auto& [key, list] : {std::pair{kJavascriptSdk, &gen.JavascriptSdk}, std::pair{kKotlinSdk, &gen.KotlinSdk},
                                    std::pair{kSwiftSdk, &gen.SwiftSdk}, std::pair{kDartSdk, &gen.DartSdk}}) {
      for (const config::SDKOptions& options : *list) {
        collector::Collector* node =
            Run(conn.ConnectorID, key, connector_dir, *info, sdkmodel::GeneratorConfig{.SDKOptions = options});
        if (node != nullptr && key == kJavascriptSdk) node->AddTodo(jsinstall::InstallPackage(options, connector_dir));
      }
    }
    if (gen.LlmTools) {
      Run(conn.ConnectorID, kLlmTools, connector_dir, *info,
          sdkmodel::GeneratorConfig{.LLMToolsOptions = *gen.LlmTools});
    }
  }

  // Distinct and disjoint output folders; the runs that passed join the tree
  // in run order (a failed or clashing run has no node, so its folder is
  // left as it was while the other outputs are written); then every problem
  // joined.
  base::Error Finish() {
    std::vector<OutputDir*> sorted;
    for (OutputDir& d : dirs_) sorted.push_back(&d);
    std::stable_sort(sorted.begin(), sorted.end(), [](const OutputDir* a, const OutputDir* b) { return a->dir < b->dir; });
    size_t i = 1;
    while (i < sorted.size()) {
      if (sorted[i]->dir == sorted[i - 1]->dir) {
        const size_t start = i - 1;
        std::string names = sorted[start]->desc;
        sorted[start]->clashes = true;
        while (i < sorted.size() && sorted[i]->dir == sorted[start]->dir) {
          sorted[i]->clashes = true;
          names += ", " + sorted[i++]->desc;
        }
        errs_.push_back(base::Errorf("outputDir must be distinct, but found %q in multiple places: %s",
                                     sorted[start]->dir, names));
        continue;
      }
      // The nearest earlier folder that holds this one. Folders sort between
      // a parent and its child ("/a/b-c" between "/a/b" and "/a/b/c"), so
      // the search goes back past the predecessor.
      for (size_t j = i; j-- > 0;) {
        if (sorted[i]->dir.starts_with(sorted[j]->dir + "/")) {
          sorted[i]->clashes = sorted[j]->clashes = true;
          errs_.push_back(base::Errorf("outputDir must be disjoint, but found %q [%s] is a parent folder of %q [%s]",
                                       sorted[j]->dir, sorted[j]->desc, sorted[i]->dir, sorted[i]->desc));
          break;
        }
      }
      ++i;
    }
    for (OutputDir& d : dirs_) {
      if (!d.clashes) root_.Adopt(std::move(d.node));
    }
    dirs_.clear();
    return base::Join(errs_);
  }

 private:
  // One generator run; its collector node, or null when it made none or
  // failed before generating.
  collector::Collector* Run(const std::string& connector_id, std::string_view key, const std::string& connector_dir,
                            const sdkmodel::ConnectorInfo& info, const sdkmodel::GeneratorConfig& config) {
    const std::string name = base::Sprintf("connector %q %s", connector_id, key);
    std::string dir = base::path::Clean(config.OutputDir());
    auto factory = generators_.find(key);
    if (factory == generators_.end() || !factory->second) {
      errs_.push_back(base::Errorf("[%s]: cannot generate %s: this program has no %s generator yet", name, key,
                                   PlatformName(key)));
      return nullptr;
    }
    std::unique_ptr<sdkmodel::CodeGenerator> generator = factory->second();
    // Generators may rewrite the records they reach; each run works on its
    // own copy so no run sees another's changes.
    sdkmodel::ConnectorInfo model = info.Clone();
    base::Result<sdkmodel::PrepareResult> prepared = generator->Prepare(model, config);
    if (!prepared.ok()) {
      errs_.push_back(base::Errorf("[%s]: %w", name, prepared.error()));
      return nullptr;
    }
    if (!prepared->OutputDirSuffix.empty()) dir = base::path::Join(dir, prepared->OutputDirSuffix);
    if (OnlyDotsAndSlashes(dir)) {
      errs_.push_back(
          base::Errorf("[%s]: outputDir should be a separate directory, but got %q", name, config.OutputDir()));
      return nullptr;
    }
    if (!base::path::IsAbs(dir)) dir = base::path::Join(connector_dir, dir);
    LOG(INFO) << base::Sprintf("[%s] Generating sources into %q", name, dir);
    // The node is built apart and kept only when the run succeeds: half a
    // library written out would also delete the files it did not get to.
    auto node = std::make_unique<collector::Collector>(name, dir);
    generator->SetCollector(node.get());
    if (base::Error err = generator->GenerateCode(model, config)) {
      errs_.push_back(base::Errorf("[%s]: failed to generate sources:\n%v", name, err));
      return nullptr;
    }
    dirs_.push_back({name, dir, std::move(node)});
    return dirs_.back().node.get();
  }

  collector::Collector& root_;
  const Generators& generators_;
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
  return GenerateSDK(previews, root, cfg, ProgramGenerators());
}

base::Error GenerateAndFlush(const std::shared_ptr<const preview::Flags>& previews, const config::Config& cfg) {
  collector::Collector root;
  base::Error gen_err = GenerateSDK(previews, root, cfg);
  LOG(INFO) << (gen_err ? "Writing the sources that generated to disk..."
                        : "Generated all sources. Writing them to disk...");
  base::Error flush_err = root.Flush();
  if (!gen_err || !flush_err) return gen_err ? gen_err : flush_err;
  return base::Join({gen_err, flush_err});
}

base::Error GenerateSDK(const std::shared_ptr<const preview::Flags>& previews, collector::Collector& root,
                        const config::Config& cfg, const Generators& generators) {
  std::shared_ptr<engineenv::Env> env = engineenv::Builder().InEmulator(previews).Build();
  std::shared_ptr<compiler::Schema> schema = compiler::Parse(env, cfg.MainSchemaFiles.value_or(source::Sources{}));
  if (schema->HasErrors()) {
    return base::Errorf("[schema] invalid Tessaro schema: %w", graphql::ListAsError(schema->Errors));
  }
  if (schema->Model == nullptr) return base::New("[schema] invalid Tessaro schema: the schema did not compile");
  graphql::Schema& gql = schema->Model->Tree().Schema();
  RenameKeyOutputInSchema(gql);
  Driver driver(root, generators);
  for (const config::Connector& conn : cfg.Connectors) {
    if (conn.Generate) driver.Connector(cfg, conn, gql);
  }
  return driver.Finish();
}

}  // namespace tessaro::sdkgen
