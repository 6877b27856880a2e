// The platforms this program generates. A platform plugs in here with one
// entry; the driver, the error texts and the run order all read this table.

#include "sdkgen/dartgen/dartgen.h"
#include "sdkgen/jsgen/jsgen.h"
#include "sdkgen/jsgen/jsinstall/jsinstall.h"
#include "sdkgen/kotlingen/kotlingen.h"
#include "sdkgen/sdkgen.h"
#include "sdkgen/swiftgen/swiftgen.h"
#include "sdkgen/toolgen/toolgen.h"

namespace tessaro::sdkgen {
namespace {

// The runs of one client-library list of the generate block.
template <config::SDKOptionsList config::GenerateConfig::*List>
std::vector<sdkmodel::GeneratorConfig> SDKRuns(const config::GenerateConfig& gen) {
  std::vector<sdkmodel::GeneratorConfig> runs;
  for (const config::SDKOptions& options : gen.*List) runs.push_back({.SDKOptions = options});
  return runs;
}

std::vector<sdkmodel::GeneratorConfig> ToolRuns(const config::GenerateConfig& gen) {
  if (!gen.LlmTools) return {};
  return {sdkmodel::GeneratorConfig{.LLMToolsOptions = *gen.LlmTools}};
}

template <class G>
std::unique_ptr<sdkmodel::CodeGenerator> Make() {
  return std::make_unique<G>();
}

}  // namespace

const Platforms& ProgramPlatforms() {
  static const auto* platforms = new Platforms{
      {.Key = "javascriptSdk",
       .DisplayName = "JavaScript",
       .Runs = SDKRuns<&config::GenerateConfig::JavascriptSdk>,
       .Make = Make<jsgen::Generator>,
       .After =
           [](const sdkmodel::GeneratorConfig& config, const std::string& connector_dir) {
             return jsinstall::InstallPackage(config.Options(), connector_dir);
           }},
      {.Key = "kotlinSdk",
       .DisplayName = "Kotlin",
       .Runs = SDKRuns<&config::GenerateConfig::KotlinSdk>,
       .Make = Make<kotlingen::Generator>},
      {.Key = "swiftSdk",
       .DisplayName = "Swift",
       .Runs = SDKRuns<&config::GenerateConfig::SwiftSdk>,
       .Make = Make<swiftgen::Generator>},
      {.Key = "dartSdk",
       .DisplayName = "Dart",
       .Runs = SDKRuns<&config::GenerateConfig::DartSdk>,
       .Make = Make<dartgen::Generator>},
      {.Key = "llmTools", .DisplayName = "tool-description", .Runs = ToolRuns, .Make = Make<toolgen::Generator>},
  };
  return *platforms;
}

}  // namespace tessaro::sdkgen
