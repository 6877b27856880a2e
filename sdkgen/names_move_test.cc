// No generated name passes from one declaration to another. For pairs of
// the project's names that coincide once a language has spelled them
// (operations, enum values, aliases and fields alike after case changes, or
// after the "_" a reserved name takes), every platform generates the project
// with the first, with the second, with both in both orders, and with
// neither. An identifier that each one alone brings into the code names that
// one's declaration: with both there, it must be gone, since it would name
// the same identifier for one of them that it named for the other before.
// Both orders give the same identifiers. Then a third name: every identifier
// the pair forced (there with both, with neither alone) that a name of the
// same kind (or, beside operations, an enum) asks for as its own is added as
// that name, before the pair and after it; the pair's identifiers and the
// third one's alone must not meet in the three together either.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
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

// What one output names: its identifiers, a type's name as "type X".
using Ids = std::set<std::string>;

// The identifiers of generated code: its words outside string literals and
// comments, which hold the wire names and the descriptions. A word that a
// file declares as a type (the word after class, struct, enum, interface,
// …) is kept apart from the same word naming anything else: a type and a
// member of one spelling (a Kotlin nested class and a property, a Swift
// struct and a field) are no names of one another, and code using the one
// does not compile against the other.
class Words {
 public:
  void Add(const std::string& code) {
    std::string word;
    bool declares = false;  // after a word declaring a type, blanks only since
    auto flush = [&] {
      if (!word.empty() && !(word[0] >= '0' && word[0] <= '9')) {
        (declares ? types_ : words_).insert(word);
        declares = kDeclaring.contains(word);
      }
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
        continue;
      } else {
        flush();
        if (c == ' ' || c == '\t' || c == '\n') continue;
      }
      flush();
      declares = false;
    }
    flush();
  }

  Ids Kinded() const {
    Ids out;
    for (const std::string& w : words_) {
      if (!types_.contains(w)) out.insert(w);
    }
    for (const std::string& t : types_) out.insert("type " + t);
    return out;
  }

 private:
  static inline const std::set<std::string, std::less<>> kDeclaring = {
      "class", "struct", "enum", "object", "interface", "protocol", "typealias", "type", "mixin", "extension"};
  std::set<std::string> words_;
  std::set<std::string> types_;
};

// The spelling of an identifier of Ids, "type " left out.
std::string Spelling(const std::string& id) { return id.starts_with("type ") ? id.substr(5) : id; }

// One platform: its generator run over a connector, every code file's
// identifiers together (an error fails the test and gives none).
struct Platform {
  const char* name;
  std::function<base::Result<sdkgentest::Generated>(const sdkmodel::ConnectorInfo&)> run;
  std::vector<const char*> extensions;
};

std::vector<Platform> Platforms(std::string kotlin_package = "com.example.move") {
  return {
      {"javascript",
       [](const sdkmodel::ConnectorInfo& info) {
         return sdkgentest::Generate<jsgen::Generator>(info, {.Package = "@names/move", .React = true,
                                                              .Quillon = true});
       },
       {".js", ".ts"}},
      {"kotlin",
       [kotlin_package](const sdkmodel::ConnectorInfo& info) {
         return sdkgentest::Generate<kotlingen::Generator>(info, {.Package = kotlin_package});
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
  // The kinds a third name is tried as: "" the pair's own, "enum " an
  // enum beside them (one scope holds both in some languages).
  std::vector<std::string> third_kinds = {""};
};

constexpr char kEnumKind[] = "enum ";

// The names of `names` that are (not) of kind "enum ", without the kind.
std::vector<std::string> OfKind(const std::vector<std::string>& names, bool enums) {
  std::vector<std::string> out;
  for (const std::string& n : names) {
    if (n.starts_with(kEnumKind) == enums) out.push_back(enums ? n.substr(sizeof(kEnumKind) - 1) : n);
  }
  return out;
}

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
      {"operations",
       // Enums among them are declared, each a field of the table.
       [](const std::vector<std::string>& names) {
         const std::vector<std::string> enums = OfKind(names, true);
         std::string fields;
         for (size_t i = 0; i < enums.size(); ++i) fields += base::Sprintf("enumField%d: %s ", i, enums[i]);
         return base::Sprintf(kSchema, "", fields) + Joined(enums, "enum %s { A }\n");
       },
       [](const std::vector<std::string>& names) {
         const std::vector<std::string> enums = OfKind(names, true);
         std::string selected;
         for (size_t i = 0; i < enums.size(); ++i) selected += base::Sprintf("enumField%d ", i);
         return "query Other { movies { id title " + selected + "} }\n" +
                Joined(OfKind(names, false), "query %s { movies { id title } }\n");
       },
       {{"GetMovie", "getMovie"}, {"get_movie", "GetMovie"}, {"ListData", "listData"}},
       {"", kEnumKind}},
      {"enum values",
       [](const std::vector<std::string>& names) { return base::Sprintf(kSchema, Joined(names, "%s "), ""); },
       [](const std::vector<std::string>&) { return std::string("query Q { movies { id kind } }\n"); },
       {{"DRAMA", "drama"}, {"name", "name_"}, {"Kind", "Kind_"}, {"values", "values_"}, {"self", "self_"}}},
      {"aliases", plain_schema,
       [](const std::vector<std::string>& names) {
         return "query Q { movies { id other: title " + Joined(names, "%s: title ") + "} }\n";
       },
       {{"movieTitle", "movie_title"},
        {"Title", "title_"},
        {"Kind", "kind_"},
        {"hashCode", "hashCode_"},
        {"com", "com_"},
        {"movieList", "MovieList"}}},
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
       {{"releaseYear", "release_year"}, {"Title", "title_"}, {"in", "in_"}}},
  };
}

Ids Minus(const Ids& a, const Ids& b) {
  Ids out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

// Whether `name` can be a name of its own in a project: a GraphQL name,
// not one of those GraphQL keeps for itself.
bool OwnName(const std::string& name) {
  if (name.empty() || name.starts_with("__") || (name[0] >= '0' && name[0] <= '9')) return false;
  if (name == "true" || name == "false" || name == "null") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The identifiers `platform` generates for a project; none where it does not
// load or generate (a failure unless `quiet`).
std::optional<Ids> Generated(const Platform& platform, const std::string& schema_text, const std::string& ops,
                             bool quiet, const std::string& label) {
  auto schema = sdkgentest::LoadSchema(sdkgentest::BuiltIn(), schema_text);
  EXPECT_TRUE(quiet || schema.ok()) << label << ": " << schema.error().Message();
  if (!schema.ok()) return std::nullopt;
  auto info = sdkgentest::ParseConnector(**schema, "move", ops);
  EXPECT_TRUE(quiet || info.ok()) << label << ": " << info.error().Message();
  if (!info.ok()) return std::nullopt;
  auto out = platform.run(*info);
  EXPECT_TRUE(quiet || out.ok()) << label << ": " << out.error().Message();
  if (!out.ok()) return std::nullopt;
  Words all;
  for (const auto& [path, text] : out->files) {
    for (const char* ext : platform.extensions) {
      if (path.ends_with(ext)) all.Add(text);
    }
  }
  return all.Kinded();
}

TEST(NamesMoveTest, NoGeneratedNameMovesToAnotherDeclaration) {
  for (const Shape& shape : Shapes()) {
    for (const auto& [first, second] : shape.pairs) {
      for (const Platform& platform : Platforms()) {
        const std::string label = base::Sprintf("%s %s / %s in %s", shape.what, first, second, platform.name);
        // The identifiers of the project of `names`; none where it does not
        // load or generate (a failure unless `quiet`).
        auto generated = [&](const std::vector<std::string>& names, bool quiet) {
          return Generated(platform, shape.schema(names), shape.ops(names), quiet, label);
        };
        auto ids = [&](const std::vector<std::string>& names) { return generated(names, false).value_or(Ids{}); };
        // What `one` alone names must be gone where `other` alone names it
        // too (`with_both`: the project of both).
        auto expect_apart = [&](const Ids& one, const Ids& other, const Ids& with_both, const std::string& what) {
          for (const std::string& id : one) {
            // A Swift struct's key helper is named after its selected type
            // (movieKey), a member of each struct alike, reached through the
            // struct's own name.
            if (std::string_view(platform.name) == "swift" && !id.starts_with("type ") && id.ends_with("Key") &&
                id[0] >= 'a' && id[0] <= 'z') {
              continue;
            }
            EXPECT_FALSE(other.contains(id) && with_both.contains(id))
                << label << ": " << id << " names " << what << ", and one of them with both";
          }
        };
        const Ids none = ids({});
        const Ids one_alone = ids({first});
        const Ids other_alone = ids({second});
        const Ids one = Minus(one_alone, none);
        const Ids other = Minus(other_alone, none);
        const Ids both = ids({first, second});
        EXPECT_EQ(both, ids({second, first})) << label;
        expect_apart(one, other, both, first + " alone and " + second + " alone");

        // The spellings the pair forced (each made of a name, "_" and its
        // GraphQL name), each as a name of its own, of every kind tried,
        // where that name asks for it (its first letter in either case).
        const Ids pair = Minus(both, none);
        std::set<std::pair<std::string, std::string>> thirds;  // name, spelling
        for (const std::string& id : Minus(Minus(pair, one_alone), other_alone)) {
          const std::string forced = Spelling(id);
          if (forced.find("_" + first) == std::string::npos && forced.find("_" + second) == std::string::npos) continue;
          std::string flipped = forced;
          flipped[0] = static_cast<char>(std::islower(static_cast<unsigned char>(flipped[0])) ? std::toupper(flipped[0])
                                                                                             : std::tolower(flipped[0]));
          for (const std::string& kind : shape.third_kinds) {
            for (const std::string& spelled : {forced, flipped}) {
              if (OwnName(spelled) && spelled != first && spelled != second) thirds.emplace(kind + spelled, forced);
            }
          }
        }
        for (const auto& [third, forced] : thirds) {
          const std::optional<Ids> third_alone = generated({third}, true);
          if (!third_alone || !(third_alone->contains(forced) || third_alone->contains("type " + forced))) continue;
          const Ids own = Minus(*third_alone, none);
          const Ids with_third = ids({third, first, second});
          EXPECT_EQ(with_third, ids({first, second, third})) << label << " with " << third;
          expect_apart(own, pair, with_third, third + " alone and " + first + " with " + second);
        }
      }
    }
  }
}

// Kotlin names a response class's one field `count` when it is an Int and
// `key` when it is a key (its own name the serial name), whichever field is
// alone. Beside other fields, fields and aliases keep their own names in
// every language, `count`, `Count` and `key` too, and a package whose first
// part is `count` or `key` renames no lone field. Each project's identifiers
// are compared with those of the same project with other names (zz0, zz1,
// …), its Kotlin package the default one; two more operations bring in every
// type the shapes use.
TEST(LoneFieldNamesTest, OnlyTheLoneFieldIsRenamed) {
  constexpr char kLoneSchema[] = R"(
scalar Movie_Key
type Movie @table { id: UUID! title: String year: Int ref: Movie_Key }
type Query { movies: [Movie!]! size: Int title: String }
type Mutation { movie_insert: Movie_Key! ping: Boolean }
)";
  static constexpr char kTypes[] =
      "query Types { s: size m: movies { id year ref } }\nmutation Keys { movie_insert ping }\n";
  static constexpr char kPackage[] = "com.example.move";
  struct Case {
    const char* ops;  // a %s for each name
    std::vector<std::string> names;
    Ids want;  // the identifiers beside the other project's
    std::map<std::string, Ids> own = {};  // by platform, where they differ
    const char* kotlin_package = kPackage;
  };
  const Case cases[] = {
      {"query Q { movies { %s: year %s: title } }", {"size", "count"}, {"size", "count"}},
      {"query Q { movies { %s: year %s: title } }", {"size", "Count"}, {"size", "Count"}},
      {"query Q { movies { %s: year %s: year } }", {"count", "size"}, {"count", "size"}},
      {"query Q { %s: size %s: title }", {"size", "count"}, {"size", "count"}},
      {"mutation M { movie_insert %s: movie_insert }", {"key"}, {"key"}, {{"dart", {"key", "type MKey"}}}},
      // Alone, Kotlin's is `count` under any name.
      {"query Q { movies { %s: year } }", {"released"}, {"released"}, {{"kotlin", {}}}},
      // Only the package differs, and no identifier made from it.
      {"query Q { movies { year } }", {}, {}, {}, "count.app"},
      {"mutation M { movie_insert }", {}, {}, {}, "key.app"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> others;
    for (size_t i = 0; i < c.names.size(); ++i) others.push_back(base::Sprintf("zz%d", i));
    auto ops = [&c](const std::vector<std::string>& names) {
      std::string out = c.ops;
      for (const std::string& n : names) out.replace(out.find("%s"), 2, n);
      return std::string(kTypes) + out + "\n";
    };
    const std::vector<Platform> platforms = Platforms(c.kotlin_package);
    const std::vector<Platform> others_platforms = Platforms(kPackage);
    for (size_t i = 0; i < platforms.size(); ++i) {
      const std::string label = base::Sprintf("%s %s (%s) in %s", c.ops, base::Join(c.names, ", "), c.kotlin_package,
                                              platforms[i].name);
      const Ids got = Generated(platforms[i], kLoneSchema, ops(c.names), false, label).value_or(Ids{});
      const Ids other = Generated(others_platforms[i], kLoneSchema, ops(others), false, label).value_or(Ids{});
      auto own = c.own.find(platforms[i].name);
      EXPECT_EQ(Minus(got, other), own != c.own.end() ? own->second : c.want) << label;
    }
  }
}

}  // namespace
}  // namespace tessaro::sdkgen
