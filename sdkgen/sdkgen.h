#pragma once

// The generation driver: every client library and tool-description file a
// project's connectors ask for, in one call.
//
// GenerateSDK compiles the main schema, renames each key output scalar
// "<T>_KeyOutput" to "<T>_Key" (so a table's key scalar carries its key
// type's name), builds the model of each connector that has a `generate`
// block, and runs one fresh generator per configured library into a child
// of the given collector: every javascriptSdk entry, then kotlinSdk,
// swiftSdk, dartSdk, then llmTools. A JavaScript library that generated
// cleanly gets the package installation as its node's post step. Output
// folders must be separate from the connector folder, distinct and not
// nested in one another. Nothing is written: the caller flushes the tree,
// also after an error.
//
// Failures: schema errors end the call at once; every other problem (a
// connector's model, a generator, a folder) is collected and the call goes
// on, so one error lists them all, one per line. A run that failed, or whose
// folder clashes with another's, gets no node: the tree holds exactly the
// outputs that came out whole, so one platform's failure stops no other.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/engineapi/env/preview/preview.h"
#include "emulator/cli/config/config.h"
#include "emulator/collector/collector.h"
#include "lib/base/error.h"
#include "lib/graphql/schema.h"
#include "sdkgen/model/model.h"

namespace tessaro::sdkgen {

// The platform keys of generator runs, in run order.
inline constexpr std::string_view kJavascriptSdk = "javascriptSdk";
inline constexpr std::string_view kKotlinSdk = "kotlinSdk";
inline constexpr std::string_view kSwiftSdk = "swiftSdk";
inline constexpr std::string_view kDartSdk = "dartSdk";
inline constexpr std::string_view kLlmTools = "llmTools";

// Makes a fresh generator for one run.
using GeneratorFactory = std::function<std::unique_ptr<sdkmodel::CodeGenerator>()>;
// Generators by platform key. A key without a factory is a platform this
// program cannot generate: its runs fail with an error naming it.
using Generators = std::map<std::string, GeneratorFactory, std::less<>>;

// The program's generators (generators.cc is where each platform plugs in).
// Built on first use, read-only afterwards.
const Generators& ProgramGenerators();

// Generates with the program's generators. `previews` are the explicit
// preview settings (null for none), over the emulator's defaults.
base::Error GenerateSDK(const std::shared_ptr<const preview::Flags>& previews, collector::Collector& root,
                        const config::Config& cfg);
// The same with the given generators (tests use stand-ins).
base::Error GenerateSDK(const std::shared_ptr<const preview::Flags>& previews, collector::Collector& root,
                        const config::Config& cfg, const Generators& generators);

// What the commands run: generates with the program's generators and writes
// every output that came out whole, also when another failed. The error lists
// the generation failures, then the write failures.
base::Error GenerateAndFlush(const std::shared_ptr<const preview::Flags>& previews, const config::Config& cfg);

// Gives every "…_KeyOutput" type the name without "Output" (replacing the
// key input type of that name) and renames the result types of the mutation
// root's fields the same way; other fields keep their types.
void RenameKeyOutputInSchema(graphql::Schema& schema);

}  // namespace tessaro::sdkgen
