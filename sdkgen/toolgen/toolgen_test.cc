/*
 * Checks the generator from connector model to final text, comparing whole strings so that member
 * order, indentation and escaping are all covered. The fixture holds a small connector with one
 * type for each case of interest; a test fills in the operations, and the fixture's Generate runs
 * the real generator against an in-memory sink, returning either the written text or the error as
 * a string. The recogniser for existing files is tested separately on literal inputs, since it
 * needs no connector.
 */
#include "sdkgen/toolgen/toolgen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/format.h"

namespace tessaro::toolgen {
namespace {

using sdkmodel::ConnectorInfo;
using sdkmodel::FieldInfo;
using sdkmodel::OperationInfo;
using sdkmodel::TypeInfo;
using sdkmodel::TypeKind;

// An in-memory sink that keeps written content by path, a later write to the same path replacing
// the earlier one. KeepUnrecognised is not overridden, so these tests do not observe the
// recogniser being handed over.
class RecordingCollector final : public sdkmodel::Sink {
 public:
  base::Error Open(std::string) override { return base::Error(); }
  void MkdirAll(std::string) override {}
  void WriteFile(std::string path, std::string content) override { files[path] = content; }
  std::map<std::string, std::string> files;
};

// Owns the connector that the tests edit. Its types are registered once in the constructor, and
// variables point at them, so a variable made by Var belongs with this fixture's connector.
class ToolgenTest : public ::testing::Test {
 protected:
  ToolgenTest() {
    info_.ID = "catalogue";
    info_.ServiceInfo = {.APIVersion = "v1", .ID = "movies", .Location = "local"};
    auto add = [&](std::string name, TypeKind kind) {
      // The same pointer goes into the Types map, where Var later finds it by name.
      TypeInfo* t = info_.NewType({.Name = name, .Kind = kind});
      info_.Types[name] = t;
      return t;
    };
    add("Int", TypeKind::kNativeScalar);
    add("ID", TypeKind::kNativeScalar);
    add("UUID", TypeKind::kCustomScalar);
    add("Any", TypeKind::kCustomScalar);
    // A custom scalar with no built-in counterpart, used for the failure case; UUID and Any above
    // are custom too but are recognised by name.
    add("Vector", TypeKind::kCustomScalar);
    add("MovieFilter", TypeKind::kComposite);
    add("Movie_Key", TypeKind::kTypeKey);
    add("Genre", TypeKind::kEnum)->Values = {{.Name = "DRAMA", .TypeName = "String"},
                                             {.Name = "COMEDY", .TypeName = "String"}};
  }

  // The type has to be registered in the constructor: at() throws for a name that is missing, so a
  // misspelt type stops the test instead of producing a null TypeInfo.
  FieldInfo Var(std::string name, std::string type, bool nullable, bool list = false, std::string description = "") {
    return {.Name = name,
            .TypeName = type,
            .TypeInfo = info_.Types.at(type),
            .IsNullable = nullable,
            .IsList = list,
            .Description = description};
  }

  // The file written, or the failure's text.
  std::string Generate(sdkmodel::GeneratorConfig config = {.LLMToolsOptions = config::LLMToolsOptions{"t.json"}}) {
    Generator g;
    RecordingCollector files;
    // An Error converts to true when it holds a failure. The "error: " prefix keeps a failure
    // distinct from generated JSON, which starts with a brace.
    if (base::Error err = g.Generate(info_, config, files)) return "error: " + err.Message();
    EXPECT_EQ(files.files.size(), 1u);
    // If the single file were under another path, this lookup would yield an empty string and the
    // caller's comparison would fail.
    return files.files[""];
  }

  ConnectorInfo info_;
};

// Covers a nullable scalar, a list of enums, a described non-null variable, Any, an operation
// without variables and a non-null list in one document.
TEST_F(ToolgenTest, DescribesEveryOperation) {
  info_.Operations = {
      {.Name = "ListMovies",
       .Kind = sdkmodel::OperationKind::kQuery,
       .Variables = {Var("limit", "Int", true), Var("genres", "Genre", true, true),
                     Var("id", "ID", false, false, "Pick <one> & only one"), Var("extra", "Any", true, false, "free")},
       .Description = "Lists <movies> & more"},
      {.Name = "Ping", .Kind = sdkmodel::OperationKind::kMutation},
      {.Name = "Tag", .Kind = sdkmodel::OperationKind::kMutation, .Variables = {Var("ids", "UUID", false, true)}},
  };
  // A default value does not make a variable optional.
  info_.Operations[0].Variables[2].HasDefaultValue = true;
  // The variables are declared as limit, genres, id, extra but appear as extra, genres, id, limit.
  // "id" alone is required, although it has a default value, and "extra" has a description but no
  // type because it is Any. Ping shows null parameters and no description member.
  EXPECT_EQ(Generate(), R"({
  "connector": "catalogue",
  "location": "local",
  "service": "movies",
  "tools": [
    {
      "name": "ListMovies",
      "type": "query",
      "description": "Lists \u003cmovies\u003e \u0026 more",
      "parameters": {
        "type": "object",
        "properties": {
          "extra": {
            "description": "free"
          },
          "genres": {
            "items": {
              "enum": [
                "DRAMA",
                "COMEDY"
              ],
              "type": "string"
            },
            "type": "array"
          },
          "id": {
            "description": "Pick \u003cone\u003e \u0026 only one",
            "type": "string"
          },
          "limit": {
            "type": "integer"
          }
        },
        "required": [
          "id"
        ]
      }
    },
    {
      "name": "Ping",
      "type": "mutation",
      "parameters": null
    },
    {
      "name": "Tag",
      "type": "mutation",
      "parameters": {
        "type": "object",
        "properties": {
          "ids": {
            "items": {
              "type": "string"
            },
            "type": "array"
          }
        },
        "required": [
          "ids"
        ]
      }
    }
  ]
})");
}

TEST_F(ToolgenTest, EmptyConnectorAndFailures) {
  // No operations is not an error: "tools" is still written, as an empty list, and the text ends
  // without a line break.
  EXPECT_EQ(Generate(), "{\n  \"connector\": \"catalogue\",\n  \"location\": \"local\",\n  \"service\": \"movies\",\n"
                        "  \"tools\": []\n}");
  // The explicit empty configuration replaces the default argument, so no options are set at all;
  // the next check sets them with an empty file name and expects the same message.
  EXPECT_EQ(Generate({}), "error: must supply outputFile for llmTools generation");
  EXPECT_EQ(Generate({.LLMToolsOptions = config::LLMToolsOptions{""}}),
            "error: must supply outputFile for llmTools generation");
  struct Case {
    const char* type;
    const char* error;
  };
  // One type for each reason reachable here: a composite, a key type and a scalar unknown to the
  // lookup.
  for (const Case& c : std::vector<Case>{
           {"MovieFilter", "an input object has no JSON Schema form"},
           {"Movie_Key", "a key has no JSON Schema form"},
           {"Vector", "the scalar Vector has no JSON Schema form"},
       }) {
    // A valid variable comes first, so the message must name $v and not simply the first variable.
    // Both are nullable, which shows that an optional variable still needs a schema.
    info_.Operations = {{.Name = "Q",
                         .Kind = sdkmodel::OperationKind::kQuery,
                         .Variables = {Var("ok", "Int", true), Var("v", c.type, true)}}};
    // Compares the full message, so the wording in generateToolDefinitions and this text have to
    // be changed together.
    EXPECT_EQ(Generate(), base::Sprintf("error: operation Q: variable $v (%s): %s, so the llmTools option cannot "
                                        "describe the operation as a tool; change the variable, or remove llmTools "
                                        "from the connector's generate block",
                                        c.type, c.error));
  }
}

// Only a file shaped like the generator's output may be written over.
TEST(ToolgenRecogniseTest, OnlyItsOwnShape) {
  EXPECT_TRUE(LooksGenerated(R"({"connector": "c", "location": "l", "service": "s", "tools": []})"));
  // In turn: empty text, text that is not JSON, a missing "tools", a fifth member, "tools" as an
  // object instead of a list, and the right object wrapped in an array.
  for (const char* other : {
           "",
           "type Movie @table { title: String }",
           R"({"connector": "c", "location": "l", "service": "s"})",
           R"({"connector": "c", "location": "l", "service": "s", "tools": [], "mine": 1})",
           R"({"connector": "c", "location": "l", "service": "s", "tools": {}})",
           R"([{"connector": "c", "location": "l", "service": "s", "tools": []}])",
       }) {
    // Streams the input so that a failure shows which of the cases was accepted.
    EXPECT_FALSE(LooksGenerated(other)) << other;
  }
}

}  // namespace
}  // namespace tessaro::toolgen
