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

// Each instantiation is a free function of the same signature, so a table row can name its
// generator by type alone. Each call builds a new one, owned by the caller.
template <class G>
std::unique_ptr<sdkmodel::CodeGenerator> Make() {
  return std::make_unique<G>();
}

}  // namespace

// Gives one run per configured SDK entry, in config order, and at most one for a Single platform.
// A platform absent from the config yields an empty vector.
std::vector<sdkmodel::GeneratorConfig> Platform::Runs(const config::GenerateConfig& gen) const {
  std::vector<sdkmodel::GeneratorConfig> runs;
  if (List != nullptr) {
    for (const config::SDKOptions& options : gen.*List) runs.push_back({.SDKOptions = options});
  }
  // The member is tested first, because dereferencing it is only valid when the config sets it.
  if (Single != nullptr && gen.*Single) runs.push_back({.LLMToolsOptions = *(gen.*Single)});
  return runs;
}

const Platforms& ProgramPlatforms() {
  // Built on the first call and never deleted, so the returned reference stays valid until the
  // process ends, even during static destruction. Row order is the run order.
  static const auto* platforms = new Platforms{
      {.Key = "javascriptSdk",
       .DisplayName = "JavaScript",
       .List = &config::GenerateConfig::JavascriptSdk,
       .Make = Make<jsgen::Generator>,
       .After =
           [](const sdkmodel::GeneratorConfig& config, const std::string& connector_dir) {
             return jsinstall::InstallPackage(config.Options(), connector_dir);
           }},
      {.Key = "kotlinSdk",
       .DisplayName = "Kotlin",
       .List = &config::GenerateConfig::KotlinSdk,
       .Make = Make<kotlingen::Generator>},
      {.Key = "swiftSdk",
       .DisplayName = "Swift",
       .List = &config::GenerateConfig::SwiftSdk,
       .Make = Make<swiftgen::Generator>},
      {.Key = "dartSdk",
       .DisplayName = "Dart",
       .List = &config::GenerateConfig::DartSdk,
       .Make = Make<dartgen::Generator>},
      {.Key = "llmTools",
       .DisplayName = "tool-description",
       .Single = &config::GenerateConfig::LlmTools,
       .Make = Make<toolgen::Generator>},
  };
  return *platforms;
}

}  // namespace tessaro::sdkgen
