// The platform generators this program has. Each platform plugs in here with
// one entry under its key; a key left out makes that platform's runs fail
// with an error naming it.

#include "sdkgen/dartgen/dartgen.h"
#include "sdkgen/jsgen/jsgen.h"
#include "sdkgen/kotlingen/kotlingen.h"
#include "sdkgen/sdkgen.h"
#include "sdkgen/swiftgen/swiftgen.h"
#include "sdkgen/toolgen/toolgen.h"

namespace tessaro::sdkgen {

const Generators& ProgramGenerators() {
  static const auto* generators = new Generators{
      {std::string(kJavascriptSdk), [] { return std::make_unique<jsgen::Generator>(); }},
      {std::string(kKotlinSdk), [] { return std::make_unique<kotlingen::Generator>(); }},
      {std::string(kSwiftSdk), [] { return std::make_unique<swiftgen::Generator>(); }},
      {std::string(kDartSdk), [] { return std::make_unique<dartgen::Generator>(); }},
      {std::string(kLlmTools), [] { return std::make_unique<toolgen::Generator>(); }},
  };
  return *generators;
}

}  // namespace tessaro::sdkgen
