// No generated name passes from one declaration to another. For pairs of
// the project's names that coincide once a language has spelled them
// (operations, enum values, aliases and fields alike after case changes, or
// after the "_" a reserved name takes), every platform generates the project
// with the first, with the second, with both in both orders, and with
// neither. An identifier that each one alone brings into the code names that
// one's declaration: with both there, it must be gone, since it would name
// the same identifier for one of them that it named for the other before.
// Both orders give the same identifiers.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "sdkgen/dartgen/dartgen.h"
#include "sdkgen/jsgen/jsgen.h"
#include "sdkgen/kotlingen/kotlingen.h"
#include "sdkgen/sdkgentest/sdkgentest.h"
#include "sdkgen/swiftgen/swiftgen.h"

namespace tessaro::sdkgen {
namespace {

using Ids = std::set<std::string>;

// The identifiers of generated code: its words outside string literals and
// comments, which hold the wire names and the descriptions.
Ids Identifiers(const std::string& code) {
  Ids out;
  std::string word;
  auto flush = [&] {
    if (!word.empty() && !(word[0] >= '0' && word[0] <= '9')) out.insert(word);
    word.clear();
  };
  for (size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    auto starts = [&](std::string_view s) { return code.compare(i, s.size(), s) == 0; };
    if (starts("//")) {
      flush();
      i = std::min(code.find('\n', i), code.size());
    } else if (starts("/*")) {
      flush();
      i = std::min(code.find("*/", i + 2), code.size()) + 1;
    } else if (starts("\"\"\"")) {
      flush();
      i = std::min(code.find("\"\"\"", i + 3), code.size()) + 2;
    } else if (c == '"' || c == '\'' || c == '`') {
      flush();
      for (++i; i < code.size() && code[i] != c && code[i] != '\n'; ++i) {
        if (code[i] == '\\') ++i;
      }
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$') {
      word += c;
    } else {
      flush();
    }
  }
  flush();
  return out;
}

// One platform: its generator run over a connector, every code file's
// identifiers together (an error fails the test and gives none).
struct Platform {
  const char* name;
  std::function<base::Result<sdkgentest::Generated>(const sdkmodel::ConnectorInfo&)> run;
  std::vector<const char*> extensions;
};

std::vector<Platform> Platforms() {
  return {
      {"javascript",
       [](const sdkmodel::ConnectorInfo& info) {
         return sdkgentest::Generate<jsgen::Generator>(info, {.Package = "@names/move", .React = true,
                                                              .Quillon = true});
       },
       {".js", ".ts"}},
      {"kotlin",
       [](const sdkmodel::ConnectorInfo& info) {
         return sdkgentest::Generate<kotlingen::Generator>(info, {.Package = "com.example.move"});
       },
       {".kt"}},
      {"swift",
       [](const sdkmodel::ConnectorInfo& info) {
         return sdkgentest::Generate<swiftgen::Generator>(info, {.Package = "Move"});
       },
       {".swift"}},
      {"dart",
       [](const sdkmodel::ConnectorInfo& info) {
         return sdkgentest::Generate<dartgen::Generator>(info, {.Package = "move_sdk"});
       },
       {".dart"}},
  };
}

// A project made of the declarations `names` (in that order): its schema and
// its operations.
struct Shape {
  const char* what;
  std::function<std::string(const std::vector<std::string>& names)> schema;
  std::function<std::string(const std::vector<std::string>& names)> ops;
  std::vector<std::pair<std::string, std::string>> pairs;
};

std::string Joined(const std::vector<std::string>& names, const char* format) {
  std::string out;
  for (const std::string& n : names) out += base::Sprintf(format, n);
  return out;
}

constexpr char kSchema[] = R"(
enum Kind { OTHER %s}
type Movie @table { id: UUID! title: String kind: Kind %s}
scalar Movie_Key
type Query { movies: [Movie!]! movie(key: Movie_Key!): Movie count: Int }
)";

std::vector<Shape> Shapes() {
  auto plain_schema = [](const std::vector<std::string>&) { return base::Sprintf(kSchema, "", ""); };
  return {
      {"operations", plain_schema,
       [](const std::vector<std::string>& names) {
         return "query Other { movies { id title } }\n" + Joined(names, "query %s { movies { id title } }\n");
       },
       {{"GetMovie", "getMovie"}, {"get_movie", "GetMovie"}, {"ListData", "listData"}}},
      {"enum values",
       [](const std::vector<std::string>& names) { return base::Sprintf(kSchema, Joined(names, "%s "), ""); },
       [](const std::vector<std::string>&) { return std::string("query Q { movies { id kind } }\n"); },
       {{"DRAMA", "drama"}, {"name", "name_"}, {"Kind", "Kind_"}, {"values", "values_"}}},
      {"aliases", plain_schema,
       [](const std::vector<std::string>& names) {
         return "query Q { movies { id other: title " + Joined(names, "%s: title ") + "} }\n";
       },
       {{"movieTitle", "movie_title"}, {"Title", "title_"}, {"Kind", "kind_"}, {"hashCode", "hashCode_"}}},
      {"aliases of objects", plain_schema,
       [](const std::vector<std::string>& names) {
         return "query Q { other: movies { id } " + Joined(names, "%s: movies { id } ") + "}\n";
       },
       {{"Movie", "movie"}, {"firstMovie", "first_movie"}}},
      {"fields",
       [](const std::vector<std::string>& names) { return base::Sprintf(kSchema, "", Joined(names, "%s: String ")); },
       [](const std::vector<std::string>& names) {
         return "query Q { movies { id title " + Joined(names, "%s ") + "} }\n";
       },
       {{"releaseYear", "release_year"}, {"Title", "title_"}}},
  };
}

Ids Minus(const Ids& a, const Ids& b) {
  Ids out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

TEST(NamesMoveTest, NoGeneratedNameMovesToAnotherDeclaration) {
  for (const Shape& shape : Shapes()) {
    for (const auto& [first, second] : shape.pairs) {
      for (const Platform& platform : Platforms()) {
        const std::string label = base::Sprintf("%s %s / %s in %s", shape.what, first, second, platform.name);
        auto ids = [&](const std::vector<std::string>& names) -> Ids {
          auto schema = sdkgentest::LoadSchema(sdkgentest::BuiltIn(), shape.schema(names));
          EXPECT_TRUE(schema.ok()) << label << ": " << schema.error().Message();
          if (!schema.ok()) return {};
          auto info = sdkgentest::ParseConnector(**schema, "move", shape.ops(names));
          EXPECT_TRUE(info.ok()) << label << ": " << info.error().Message();
          if (!info.ok()) return {};
          auto out = platform.run(*info);
          EXPECT_TRUE(out.ok()) << label << ": " << out.error().Message();
          if (!out.ok()) return {};
          Ids all;
          for (const auto& [path, text] : out->files) {
            for (const char* ext : platform.extensions) {
              if (path.ends_with(ext)) all.merge(Identifiers(text));
            }
          }
          return all;
        };
        const Ids none = ids({});
        const Ids one = Minus(ids({first}), none);
        const Ids other = Minus(ids({second}), none);
        const Ids both = ids({first, second});
        EXPECT_EQ(both, ids({second, first})) << label;
        for (const std::string& id : one) {
          // A Swift struct's key helper is named after its selected type
          // (movieKey), a member of each struct alike, reached through the
          // struct's own name.
          if (std::string_view(platform.name) == "swift" && id.ends_with("Key") && id[0] >= 'a' && id[0] <= 'z') {
            continue;
          }
          EXPECT_FALSE(other.contains(id) && both.contains(id))
              << label << ": " << id << " names " << first << " alone and " << second
              << " alone, and one of them with both";
        }
      }
    }
  }
}

}  // namespace
}  // namespace tessaro::sdkgen
