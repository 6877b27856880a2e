#pragma once

// The generation driver: every client library and tool-description file a
// project's connectors ask for, in one call.
//
// GenerateSDK compiles the main schema, renames each key output scalar
// "<T>_KeyOutput" to "<T>_Key" (so a table's key scalar carries its key
// type's name), compiles the operations of each connector that has a
// `generate` block as the server does (a connector the compiler refuses
// gets its diagnostics as the error and no library), builds its model, and runs one fresh generator per configured library into a child
// of the given collector, platform by platform in the order of the platform
// table: every javascriptSdk entry, then kotlinSdk, swiftSdk, dartSdk, then
// llmTools. A JavaScript library that generated cleanly gets the package
// installation as its node's post step. Output
// folders must be separate from the connector folder, distinct and not
// nested in one another, compared where they lead on disk
// (collector::Place), not as spelled; no file an output writes may be one
// the project would load as a source (a .gql file in a schema or connector
// folder). When a command generates only some connectors
// (Config::ProjectConnectors), the others' configured outputs are placed
// alone, nothing of them generated, and compared the same way. Each
// library's node keeps the list of the files it writes
// (collector::Collector::KeepUnlisted), so only those are ever removed
// from its folder. Nothing is written: the caller flushes the tree (the
// commands only after a clean call, the dev reload also after an error).
//
// Failures: schema errors end the call at once; every other problem (a
// connector's model, a generator, a folder) is collected and the call goes
// on, so one error lists them all, one per line. A run that failed, or whose
// folder clashes with another's, gets no node: the tree holds exactly the
// outputs that came out whole, and a caller that writes after an error
// writes only those.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engineapi/env/preview/preview.h"
#include "emulator/cli/config/config.h"
#include "emulator/collector/collector.h"
#include "lib/base/error.h"
#include "lib/graphql/schema.h"
#include "sdkgen/model/model.h"

namespace tessaro::sdkgen {

// One platform a connector's generate block can ask for. Every platform is
// defined once, in generators.cc: its key, its name, its entry of the
// generate block, how its generator is made and what is left to do after a
// clean run.
struct Platform {
  // The generate block's key ("kotlinSdk").
  std::string_view Key;
  // The readable name errors use ("Kotlin").
  std::string_view DisplayName;
  // The platform's entry of the generate block: a list of client-library
  // options, or the one optional tool-description entry; exactly one is set.
  config::SDKOptionsList config::GenerateConfig::*List = nullptr;
  std::optional<config::LLMToolsOptions> config::GenerateConfig::*Single = nullptr;
  // A fresh generator for one run; null when this program cannot generate
  // the platform: its runs fail with an error naming it.
  std::function<std::unique_ptr<sdkmodel::CodeGenerator>()> Make;
  // The step a run that generated cleanly leaves for after its files are
  // written (the JavaScript package's installation); null for none.
  std::function<collector::PostStep(const sdkmodel::GeneratorConfig&, const std::string& connector_dir)> After;

  // The runs one connector's generate block asks of the platform, in order.
  std::vector<sdkmodel::GeneratorConfig> Runs(const config::GenerateConfig& gen) const;
};
// Platforms in run order.
using Platforms = std::vector<Platform>;

// The program's platforms. Built on first use, read-only afterwards.
const Platforms& ProgramPlatforms();

// Generates with the program's generators. `previews` are the explicit
// preview settings (null for none), over the emulator's defaults.
base::Error GenerateSDK(const std::shared_ptr<const preview::Flags>& previews, collector::Collector& root,
                        const config::Config& cfg);
// The same with the given platforms (tests use stand-in generators).
base::Error GenerateSDK(const std::shared_ptr<const preview::Flags>& previews, collector::Collector& root,
                        const config::Config& cfg, const Platforms& platforms);

// Gives every "…_KeyOutput" type the name without "Output" (replacing the
// key input type of that name) and renames the result types of the mutation
// root's fields the same way; other fields keep their types.
void RenameKeyOutputInSchema(graphql::Schema& schema);

}  // namespace tessaro::sdkgen
