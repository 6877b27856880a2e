#include "sdkgen/model/model.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/strings.h"
#include "sdkgen/model/code_writer.h"
#include "sdkgen/model/naming.h"

namespace tessaro::sdkmodel {
namespace {

using ::testing::ElementsAre;

// Generated names use the one camel-case rule of lib/base (its table of
// cases is in strcase_test.cc).
TEST(ModelTest, CamelCaseIsTheBaseRule) {
  EXPECT_EQ(UpperCamelCase("getUserByID"), "GetUserById");
  EXPECT_EQ(LowerCamelCase("Search_QueryFormat"), "searchQueryFormat");
}

TEST(ModelTest, KindTexts) {
  std::vector<std::string> names;
  for (TypeKind k : {TypeKind::kComposite, TypeKind::kPartial, TypeKind::kTypeKey, TypeKind::kEnum,
                     TypeKind::kNativeScalar, TypeKind::kCustomScalar}) {
    names.push_back(base::Sprintf("%v", k));
  }
  EXPECT_THAT(names, ElementsAre("Composite", "Partial", "TypeKey", "Enum", "NativeScalar", "CustomScalar"));
}

TEST(ModelTest, DerivedProperties) {
  OperationInfo list{.Name = "listMovies", .Kind = OperationKind::kQuery};
  EXPECT_EQ(list.UpperCamelCaseNameWithKind(), "ListMoviesQuery");
  EXPECT_EQ(list.LowerCamelCaseNameWithKind(), "listMoviesQuery");
  EXPECT_EQ(OperationInfo{.Name = "getUserByID"}.UpperCamelCaseName(), "GetUserById");

  // Optional when nullable or defaulted, whichever way round.
  EXPECT_TRUE((FieldInfo{.IsNullable = true, .HasDefaultValue = true}).IsValueOptional());
  EXPECT_TRUE((FieldInfo{.IsNullable = false, .HasDefaultValue = true}).IsValueOptional());
  EXPECT_TRUE((FieldInfo{.IsNullable = true}).IsValueOptional());
  EXPECT_FALSE((FieldInfo{.IsNullable = false}).IsValueOptional());

  ConnectorInfo c;
  c.ID = "movie_catalogue";
  EXPECT_EQ(c.UpperCamelCaseID(), "MovieCatalogue");
  EXPECT_EQ(c.LowerCamelCaseID(), "movieCatalogue");
  EXPECT_TRUE(c.FilterQueries().empty());
  c.Operations = {{.Name = "A", .Kind = OperationKind::kMutation},
                  {.Name = "B", .Kind = OperationKind::kQuery},
                  {.Name = "C", .Kind = OperationKind::kQuery}};
  std::vector<std::string> queries;
  for (const auto& op : c.FilterQueries()) queries.push_back(op.Name);
  EXPECT_THAT(queries, ElementsAre("B", "C"));
  ASSERT_EQ(c.FilterMutations().size(), 1u);
  EXPECT_EQ(c.FilterMutations()[0].Name, "A");

  // Records made by the model stay put when the model moves.
  TypeInfo* t = c.NewType({.Name = "Movie", .Kind = TypeKind::kComposite});
  c.Types["Movie"] = t;
  ConnectorInfo moved = std::move(c);
  EXPECT_EQ(moved.Types.at("Movie"), t);
  EXPECT_EQ(t->LowerCamelCaseName(), "movie");
}

TEST(ModelTest, OutputDirOfTheHeldOptions) {
  EXPECT_EQ(GeneratorConfig{}.OutputDir(), "");
  EXPECT_EQ(GeneratorConfig{}.Options().Package, "");
  GeneratorConfig sdk{.SDKOptions = config::SDKOptions{.OutputDir = "../web/src", .Package = "@m/c"}};
  EXPECT_EQ(sdk.OutputDir(), "../web/src");
  EXPECT_EQ(sdk.Options().Package, "@m/c");
  GeneratorConfig tools{.LLMToolsOptions = config::LLMToolsOptions{.OutputFile = "tools.json"}};
  EXPECT_EQ(tools.OutputDir(), "tools.json");
}

TEST(CodeWriterTest, LinesBlocksAndRawText) {
  CodeWriter w;
  w.Line("export interface ListMoviesData {");
  {
    auto body = w.Indented();
    w.Linef("%s: %s;", "movies", "Movie[]");
    w.Line();
    auto inner = w.Block("nested: {", "};");
    w.Lines("a: string;\n\nb: number;\n");
  }
  w.Line("}");
  w.Raw("// end");
  EXPECT_EQ(w.str(),
            "export interface ListMoviesData {\n"
            "  movies: Movie[];\n"
            "\n"
            "  nested: {\n"
            "    a: string;\n"
            "\n"
            "    b: number;\n"
            "  };\n"
            "}\n"
            "// end");
  EXPECT_EQ(w.depth(), 0);
  CodeWriter four("    ");
  four.Indent();
  four.Line("x");
  EXPECT_EQ(four.Take(), "    x\n");
  EXPECT_EQ(four.str(), "");
  EXPECT_EQ(four.depth(), 0);
}

TEST(CodeWriterTest, EscapeLiteral) {
  struct Case {
    std::string_view text, escaped, want;
  };
  for (const Case& c : std::vector<Case>{
           {"it's \\ \"$x\"\n\r\t", "'", "it\\'s \\\\ \"$x\"\\n\\r\t"},     // JavaScript
           {"it's \\ \"$x\"\n\r\t", "\"", "it's \\\\ \\\"$x\\\"\\n\\r\t"},  // Swift
           {"it's \\ \"$x\"\n\r\t", "'$", "it\\'s \\\\ \"\\$x\"\\n\\r\t"},  // Dart
           {"", "'", ""},
       }) {
    EXPECT_EQ(EscapeLiteral(c.text, c.escaped), c.want) << c.escaped;
  }
}

// The one rename rule: "_" appended until the name is free.
TEST(NameScopeTest, ClaimsRenameWhatIsTaken) {
  NameScope scope({"delete"});
  EXPECT_EQ(scope.Claim("delete"), "delete_");
  EXPECT_EQ(scope.Claim("delete"), "delete__");
  EXPECT_EQ(scope.Claim("title"), "title");
}

// The declarations of a scope never pass a name to one another: over every
// set of declarations drawn from names that coincide after camel case or
// the "_" rename, and from the spellings those sets force (added as names
// of their own, which is how a forced spelling would be taken over), in
// every order, an identifier that two sets both give out names the same
// GraphQL name in both.
TEST(NameScopeTest, DeclaredNamesNeverMoveToAnotherDeclaration) {
  const std::vector<std::string> wires = {"getMovie", "GetMovie", "get_movie", "getMovie_", "name",
                                          "name_",    "nameRef",  "Name",      "getMovieRef"};
  // How a declaration asks for its name: camel case (an operation's
  // functions), or its GraphQL name as it stands (a field), each with the
  // names made from it.
  struct Spelling {
    const char* what;
    std::function<std::string(const std::string&)> name;
    NameScope::NamesOf names;
  };
  const std::vector<Spelling> spellings = {
      {"camel case", [](const std::string& w) { return CamelName(w, false, "_"); },
       [](const std::string& n) { return std::vector<std::string>{n, n + "Ref", "use" + n}; }},
      {"as it stands", [](const std::string& w) { return w; },
       [](const std::string& n) { return std::vector<std::string>{n, n + "Ref"}; }},
  };
  constexpr size_t kFirst = 3;  // names drawn from `wires` at most
  constexpr size_t kAdded = 2;  // forced spellings added on top, one a round
  for (const Spelling& spelling : spellings) {
    // Identifier → GraphQL name, of one set of declarations in one order;
    // the identifiers a declaration asked for but did not get.
    auto claim = [&](const std::vector<std::string>& set, std::set<std::string>* forced = nullptr) {
      NameScope scope({"name", "delete"});
      std::vector<NameScope::Declared> declared;
      for (const std::string& w : set) declared.push_back({.name = spelling.name(w), .wire = w, .names = spelling.names});
      const std::vector<std::string> got = scope.ClaimDeclared(declared);
      std::map<std::string, std::string> out;
      for (size_t i = 0; i < set.size(); ++i) {
        for (const std::string& n : spelling.names(got[i])) {
          EXPECT_TRUE(out.emplace(n, set[i]).second) << n << " given twice";
        }
        if (forced != nullptr && got[i] != spelling.name(set[i])) forced->insert(got[i]);
      }
      return out;
    };
    std::map<std::vector<std::string>, std::map<std::string, std::string>> claimed;  // by sorted set
    auto claimed_for = [&](const std::vector<std::string>& set) -> const std::map<std::string, std::string>& {
      auto it = claimed.find(set);
      if (it == claimed.end()) it = claimed.emplace(set, claim(set)).first;
      return it->second;
    };
    // The sets: every one of at most kFirst names, then each grown by a
    // spelling it forced that a declaration would ask for as its own.
    std::set<std::vector<std::string>> sets = {{}};
    for (const std::string& w : wires) {
      for (std::vector<std::string> set : std::set<std::vector<std::string>>(sets)) {
        if (set.size() >= kFirst) continue;
        set.push_back(w);
        std::sort(set.begin(), set.end());
        sets.insert(set);
      }
    }
    std::set<std::vector<std::string>> round = sets;
    for (size_t added = 0; added < kAdded; ++added) {
      std::set<std::vector<std::string>> next;
      for (const std::vector<std::string>& set : round) {
        std::set<std::string> forced;
        claim(set, &forced);
        for (const std::string& f : forced) {
          if (spelling.name(f) != f || std::find(set.begin(), set.end(), f) != set.end()) continue;
          std::vector<std::string> grown = set;
          grown.push_back(f);
          std::sort(grown.begin(), grown.end());
          if (sets.insert(grown).second) next.insert(grown);
        }
      }
      round = std::move(next);
    }
    for (const std::vector<std::string>& set : sets) {
      const std::map<std::string, std::string>& all = claimed_for(set);
      std::vector<std::string> order = set;
      while (std::next_permutation(order.begin(), order.end())) {
        EXPECT_EQ(claim(order), all) << spelling.what << ": " << base::Join(set, " ");
      }
      // Against every subset of it.
      for (size_t mask = 0; mask + 1 < (size_t{1} << set.size()); ++mask) {
        std::vector<std::string> sub;
        for (size_t i = 0; i < set.size(); ++i) {
          if (mask & (size_t{1} << i)) sub.push_back(set[i]);
        }
        for (const auto& [name, wire] : claimed_for(sub)) {
          auto it = all.find(name);
          if (it != all.end()) {
            EXPECT_EQ(it->second, wire) << spelling.what << ": " << name << " in {" << base::Join(sub, " ")
                                        << "} and {" << base::Join(set, " ") << "}";
          }
        }
      }
    }
  }
  // The spellings themselves, as the rule states them.
  NameScope scope({"name"});
  EXPECT_EQ(scope.ClaimDeclared({{.name = "getMovie", .wire = "GetMovie"},
                                 {.name = "getMovie", .wire = "getMovie"},
                                 {.name = "name", .wire = "name"},
                                 {.name = "title", .wire = "title"}}),
            (std::vector<std::string>{"getMovie_GetMovie", "getMovie_getMovie", "name_", "title"}));
  // A name asking for a spelling others were forced to: neither gets it,
  // nor does anything claimed in the scope after them.
  NameScope com({"com"});
  EXPECT_EQ(com.ClaimDeclared({{.name = "com", .wire = "com"},
                               {.name = "com_", .wire = "com_"},
                               {.name = "com_com", .wire = "com_com"}}),
            (std::vector<std::string>{"com_com_", "com__com_", "com_com_com_com"}));
  EXPECT_EQ(com.Claim("com_com"), "com_com__");
}

TEST(NamingTest, IdentifiersFromFreeText) {
  struct Case {
    std::string_view text;
    IdentifierChar allowed;
    std::string upper, lower;
  };
  for (const Case& c : std::vector<Case>{
           {"movie-connector", AsciiAlnum, "MovieConnector", "movieConnector"},
           {"2films", AsciiAlnum, "_2films", "_2films"},
           {"films.v2", UnicodeAlnum, "FilmsV2", "filmsV2"},
           {"filmé", AsciiAlnum, "Film", "film"},
           {"filmé", UnicodeAlnum, "Filmé", "filmé"},
           {"a\xff€b", UnicodeAlnum, "AB", "aB"},
           {"", AsciiAlnum, "", ""},
       }) {
    EXPECT_EQ(IdentifierCamelCase(c.text, true, c.allowed, "_"), c.upper) << c.text;
    EXPECT_EQ(IdentifierCamelCase(c.text, false, c.allowed, "_"), c.lower) << c.text;
  }
  EXPECT_EQ(CamelName("_2nd", true, "_"), "_2nd");
  EXPECT_EQ(CamelName("list_movies", false, "_"), "listMovies");
  // Camel case leaves nothing of a name of underscores.
  EXPECT_EQ(CamelName("__", false, "_"), "__");
}

}  // namespace
}  // namespace tessaro::sdkmodel
