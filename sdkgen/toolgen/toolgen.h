#pragma once

// The tool-description generator: every operation of a connector described
// as a tool a language-model agent may call, in one JSON file.
//
//   {
//     "connector": "catalogue",
//     "location": "local",
//     "service": "movies",
//     "tools": [
//       {
//         "name": "ListMovies",
//         "type": "query",
//         "description": "…",            (left out when empty)
//         "parameters": {                 (null without variables)
//           "type": "object",
//           "properties": {"limit": {"type": "integer"}},
//           "required": ["…"]             (left out when none)
//         }
//       }
//     ]
//   }
//
// Each variable's schema comes from its type: an enum is a string with
// "enum", a scalar takes its JSON Schema type from a fixed table (Any has
// none, so any value), a list wraps it in "array" with "items"; non-null
// variables are required (a default value does not change that). Keys of the
// top object, of "properties" and of every schema are in name order; a tool
// and its parameters keep the order above. Indented by two blanks, with
// <, > and & escaped, no line break at the end. The run's output path
// is the output file itself, so the file is written under the empty path.

#include <string_view>

#include "lib/base/result.h"
#include "lib/base/value.h"
#include "sdkgen/model/model.h"

namespace tessaro::toolgen {

class Generator final : public sdkmodel::CodeGenerator {
 public:
  base::Error Generate(const sdkmodel::ConnectorInfo& info, const sdkmodel::GeneratorConfig& config,
                       sdkmodel::Sink& sink) override;
};

// The description object of a connector; fails on the first variable whose
// type has no JSON Schema form (input objects, key types, unknown scalars),
// naming the operation, the variable and the llmTools option. The run fails
// with it: like any failed output, it keeps `generate` from writing anything.
base::Result<base::Value> generateToolDefinitions(const sdkmodel::ConnectorInfo& info);

// Whether `text` is a description file as this generator writes them (a JSON
// object of exactly its four members): the one kind of file an existing
// output file may be for the run to write over it.
bool LooksGenerated(std::string_view text);

}  // namespace tessaro::toolgen
