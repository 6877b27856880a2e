/*
 * Tests the Markdown documentation generator on schemas built from GraphQL text, from loading
 * through page generation to the rendered HTML. A small set of sources with distinct names and
 * built-in marks feeds both the comparison with stored pages and the targeted substring checks;
 * larger schemas come from an example project and a synthetic one. Loading and generating helpers
 * record a failure and hand back an empty value, so a test can go on. The structural check renders
 * a whole page set first, because links cross from page to page, and then tests tables and links
 * against the anchors it gathered.
 */
#include "core/docgen/docgen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "core/docgen/docgentest/project.h"
#include "core/docgen/html.h"
#include "core/docgen/internal/markdown.h"
#include "core/engineapi/env/env.h"
#include "core/schema/model/module/moduletest.h"
#include "core/schema/prelude/prelude.h"
#include "tests/testutil/log_capture.h"

namespace tessaro::docgen {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The small schema of the golden pages: one definition of each kind and
// origin the pages tell apart.
constexpr char kMeta[] = R"(
"Attaches an example to a definition."
directive @qtx_example(value: Any, description: String) repeatable on SCALAR | OBJECT | FIELD_DEFINITION
"A JSON value."
scalar Any
"Internal bookkeeping; never documented."
type MetaOnly { x: Int }
)";

// Loaded as a built-in source under a name with no special meaning, so its definitions get the
// origin kQtx. The two root types are declared here and extended by kGenerated. The mixed examples
// on UUID cover both ways of printing a value: a plain string, and an object that comes out as
// {"a":[1,2.5,true]}.
constexpr char kPrelude[] = R"(
"Customises the column of a table field, or the columns of a whole table."
directive @col("The SQL name of the column." name: String, "The SQL type." dataType: String) on FIELD_DEFINITION | OBJECT
"Caches the field."
directive @cached on FIELD_DEFINITION
"""
Makes an object type a table. Its fields are documented on `@col`;
a filter input such as `Post_Filter` is generated for it.
"""
directive @table(name: String) on OBJECT

"A universally unique identifier."
scalar UUID
  @specifiedBy(url: "https://www.rfc-editor.org/rfc/rfc4122")
  @qtx_example(value: "7a3e9c1c-5c4e-4c5b-9d53-0d7f1f0b6a11", description: "A UUID in its canonical text form.")
  @qtx_example(value: {a: [1, 2.5, true]}, description: "Anything but a string prints as JSON.")

"The direction of an ordering."
enum OrderDirection {
  "Ascending."
  ASC
  "Descending."
  DESC
}

"Conditions on a `String` field."
input String_Filter {
  "Equal to the value."
  eq: String
  "Whether the field is null; ''' is three quotes."
  isNull: Boolean
}

"The query root."
type Query {
  "Information about the service."
  _service: String
}

"The mutation root."
type Mutation {
  "Runs a query inside the mutation."
  query: Query
}
)";

// The descriptions carry the awkward input on purpose: line breaks, a pipe, a code span and a
// script tag within one table cell, and a bare type name next to code spans that must become
// links. PageStructure quotes the resulting text, so a change here has to be carried over there
// and to the golden files.
constexpr char kApp[] = R"(
"""
A blog post.
Its title is unique.
It may be empty.
"""
type Post @table {
  """
  The title.
  Cells keep | pipes, `code` and <script>alert(1)</script> in one row.
  The last line.
  """
  title: String!
  "The mood; compare with the bare word Post and with `[Post!]!`, ` __typename` and `@col`."
  mood: Mood
}

"How a post feels."
enum Mood {
  "Glad."
  HAPPY
  "Not glad."
  SAD
}
)";

// Has the same origin, kGenerated, as kApp, since neither source is marked built-in. It extends
// Post from kApp and the roots from kPrelude, so it cannot be loaded without them. Post_Filter
// refers to itself through _and, which gives a link that stays within its own page.
constexpr char kGenerated[] = R"(
"Filters `Post` rows."
input Post_Filter {
  "The title's conditions."
  title: String_Filter
  "All of these filters."
  _and: [Post_Filter!]
}

"A generated scalar."
scalar Post_KeyOutput

extend type Post {
  "The post's key."
  id: UUID!
}

extend type Query {
  "Lists `Post` rows."
  posts(where: Post_Filter, limit: Int): [Post!]!
  "One `Post` by its key."
  post(id: UUID!): Post
}

extend type Mutation {
  "Inserts one `Post`."
  post_insert(data: String!): Post_KeyOutput!
}
)";

// Source name and built-in mark decide the origin, so the list covers the four cases: the standard
// source, the hidden "meta", the "prelude" and two ordinary files. Renaming "meta" would put
// MetaOnly and @qtx_example on the pages.
std::vector<graphql::SourcePtr> GoldenSources() {
  return {graphql::StandardSource(), graphql::NewSource("meta", kMeta, true),
          graphql::NewSource("prelude", kPrelude, true), graphql::NewSource("schema/app.gql", kApp),
          graphql::NewSource("generated/api.gql", kGenerated)};
}

// ASSERT macros work only in functions that return void, so a load error is recorded with
// ADD_FAILURE and an empty schema is returned. The pointer is therefore never null and callers
// dereference it without a check.
std::unique_ptr<graphql::Schema> Load(const std::vector<graphql::SourcePtr>& sources) {
  auto schema = graphql::LoadSchema(sources);
  if (!schema.ok()) ADD_FAILURE() << schema.error().Message();
  return schema.ok() ? std::move(*schema) : std::make_unique<graphql::Schema>();
}

// On an error the test is marked failed and gets an empty map, so later lookups find empty text
// instead of reading a result that holds no value.
Pages MustGenerate(const graphql::Schema& schema) {
  auto pages = GenerateMarkDown(schema);
  if (!pages.ok()) ADD_FAILURE() << pages.error().Message();
  return pages.ok() ? *pages : Pages();
}

// Pages is an ordered map, so the names come out alphabetically; the ElementsAre lists in the
// tests rely on that order.
std::vector<std::string> Keys(const Pages& pages) {
  std::vector<std::string> keys;
  for (const auto& [name, text] : pages) keys.push_back(name);
  return keys;
}

// ---- checks of the rendered pages --------------------------------------------

std::vector<std::string> AllMatches(const std::string& html, const RE2& re) {
  // FindAndConsume moves the input past each match and stores the first group in m, so the pattern
  // must have a capturing group. With none, the call fails at once and the list stays empty. This
  // is why the title check below writes "(<h1>)" with parentheses.
  std::vector<std::string> out;
  re2::StringPiece input(html);
  std::string m;
  while (RE2::FindAndConsume(&input, re, &m)) out.push_back(m);
  return out;
}

// The anchors ("{#Name}" at the end) of the level-3 headings of one page.
std::set<std::string> Anchors(const std::string& html, const std::string& page) {
  // With (?s) the dot also matches line breaks, and the lazy .*? stops at the first closing tag,
  // so two headings are not taken as one.
  static const RE2 h3(R"((?s)<h3>(.*?)</h3>)");
  static const RE2 anchor(R"(\{#([^}]*)\}$)");
  std::set<std::string> anchors;
  for (const std::string& heading : AllMatches(html, h3)) {
    std::string id;
    if (RE2::PartialMatch(heading, anchor, &id)) {
      // The set would silently swallow a second heading with the same name; the result of insert
      // shows the duplicate, which would make links to that anchor ambiguous.
      EXPECT_TRUE(anchors.insert(id).second) << page << ": anchor " << id << " twice";
    } else {
      ADD_FAILURE() << page << ": heading without anchor: " << heading;
    }
  }
  return anchors;
}

// The cells of one Markdown table row as the table extension splits it: at
// each "|" that no backslash escapes. The renderer pads or cuts rows to the
// header's width, so a row that splits wrongly shows only here.
size_t SourceCells(std::string_view row) {
  size_t pipes = 0;
  size_t backslashes = 0;
  for (char c : row) {
    // A pipe is escaped only after an odd number of backslashes: in "a\|b" it is text, while in
    // "a\\|b" the backslashes escape each other and the pipe splits the row.
    if (c == '|' && backslashes % 2 == 0) ++pipes;
    backslashes = c == '\\' ? backslashes + 1 : 0;
  }
  // Rows start and end with a pipe, so there is one cell fewer than pipes: "| a | b |" has three
  // pipes and two cells. The row must hold at least one splitting pipe, or the unsigned
  // subtraction wraps around; callers pass lines that start with one.
  return pipes - 1;
}

// Every row of every table in `markdown` has the header's number of cells.
void CheckTableRows(const std::string& markdown) {
  std::istringstream in(markdown);
  size_t columns = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with('|')) {
      // Any line outside a table resets the width, and 0 marks that the next row starting with a
      // pipe is a header. Two tables on one page may thus differ in width.
      columns = 0;
      continue;
    }
    if (columns == 0) columns = SourceCells(line);
    EXPECT_EQ(SourceCells(line), columns) << line;
  }
}

// Renders every page as /docs does and checks its structure: one title,
// level-2 sections, a level-3 heading with an anchor per entry, tables whose
// rows all have the header's number of cells, links that find their anchor,
// and no raw HTML.
void CheckRendered(const Pages& pages) {
  // Filled for the whole page set before any link is checked, since a link on query.md may point
  // at an anchor on object.md.
  std::map<std::string, std::string> html;
  std::map<std::string, std::set<std::string>> anchors;
  for (const auto& [name, markdown] : pages) {
    SCOPED_TRACE(name);
    CheckTableRows(markdown);
    html[name] = MarkdownToHTML(markdown);
    anchors[name] = Anchors(html[name], name);
  }
  static const RE2 table(R"((?s)<table>(.*?)</table>)");
  static const RE2 row(R"((?s)<tr>(.*?)</tr>)");
  // The character after the tag name keeps <thead> from counting as a cell, while cells with
  // attributes still match.
  static const RE2 cell(R"(<t[hd][ >])");
  // The delimiter "re" is needed because the pattern itself contains a parenthesis followed by a
  // quote, which would end a plain raw string.
  static const RE2 link(R"re(<a href="([a-z_]+\.md#[^"]*)")re");
  static const RE2 target(R"(([a-z_]+\.md)#(.*))");
  for (const auto& [name, text] : html) {
    SCOPED_TRACE(name);
    EXPECT_EQ(AllMatches(text, RE2("(<h1>)")).size(), 1u);
    // The Markdown pages keep a script tag from a description as it was written, as PageStructure
    // shows for the title of Post; it is the rendering step that must not let it through.
    EXPECT_THAT(text, Not(HasSubstr("<script")));
    for (const std::string& t : AllMatches(text, table)) {
      std::vector<std::string> rows = AllMatches(t, row);
      // A fatal failure leaves CheckRendered only; the calling test carries on after it.
      ASSERT_FALSE(rows.empty());
      size_t columns = 0;
      for (size_t i = 0; i < rows.size(); ++i) {
        re2::StringPiece r(rows[i]);
        size_t cells = 0;
        while (RE2::FindAndConsume(&r, cell)) ++cells;
        if (i == 0) columns = cells;
        EXPECT_EQ(cells, columns) << rows[i];
      }
    }
    for (const std::string& href : AllMatches(text, link)) {
      std::string page, id;
      ASSERT_TRUE(RE2::FullMatch(href, target, &page, &id));
      // Links to pages outside this set are skipped. addCodeRef links an interface to
      // interface.md, for example, which is not among the pages GenerateMarkDown writes.
      if (!html.contains(page)) continue;
      EXPECT_TRUE(anchors[page].contains(id)) << "link " << href << " finds no heading";
    }
  }
}

// ---- golden pages ---------------------------------------------------------------

std::string ReadFile(const std::filesystem::path& path) {
  // A file that cannot be opened reads as empty text, so a missing golden file shows up as a
  // difference in the comparison.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// TESSARO_UPDATE_GOLDEN=1 rewrites the files; review the difference before
// committing it.
TEST(DocgenTest, GoldenPages) {
  // The names are recorded before and after generation because entries are sorted for the pages;
  // that sorting must not reorder the types of the schema itself.
  auto schema = Load(GoldenSources());
  std::vector<std::string> order_before;
  for (const auto& def : schema->types()) order_before.push_back(def->name);

  Pages pages = MustGenerate(*schema);
  EXPECT_THAT(Keys(pages), ElementsAre("directive.md", "enum.md", "input_object.md", "mutation.md", "object.md",
                                       "query.md", "scalar.md"));
  const std::filesystem::path dir = std::filesystem::path(TESSARO_DOCGEN_TESTDATA) / "golden";
  // Any value of the variable counts, even an empty one or "0"; only leaving it unset keeps the
  // files untouched.
  const bool update = std::getenv("TESSARO_UPDATE_GOLDEN") != nullptr;
  for (const auto& [name, text] : pages) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the next line reads it back. Binary mode on both sides keeps line endings byte
    // for byte.
    if (update) std::ofstream(dir / name, std::ios::binary) << text;
    EXPECT_EQ(text, ReadFile(dir / name)) << name;
  }
  CheckRendered(pages);

  std::vector<std::string> order_after;
  for (const auto& def : schema->types()) order_after.push_back(def->name);
  EXPECT_EQ(order_after, order_before) << "the schema must not change";
}

// What the golden pages show, stated directly.
TEST(DocgenTest, PageStructure) {
  auto schema = Load(GoldenSources());
  // Not const, because operator[] is used for the lookups below. A missing page would be inserted
  // as empty text, so the positive HasSubstr checks fail on it but a negated one would pass.
  Pages pages = MustGenerate(*schema);
  for (const auto& [name, text] : pages) {
    // The hidden definitions come from the "meta" source. The loop runs before any lookup by name,
    // so it sees just the pages that were generated.
    EXPECT_THAT(text, Not(HasSubstr("MetaOnly"))) << name;
    EXPECT_THAT(text, Not(HasSubstr("{#qtx_example}"))) << name;
  }
  const std::string& directive = pages["directive.md"];
  EXPECT_THAT(directive, HasSubstr("### @col on `FIELD_DEFINITION` | `OBJECT` {#col}\n"));
  EXPECT_THAT(directive, HasSubstr("### @cached on `FIELD_DEFINITION` {#cached}\n\nCaches the field.\n\n###"));
  EXPECT_THAT(directive, HasSubstr("## Built In\n"));

  const std::string& scalar = pages["scalar.md"];
  EXPECT_THAT(scalar, HasSubstr("**Specification**: [https://www.rfc-editor.org/rfc/rfc4122]"
                                "(<https://www.rfc-editor.org/rfc/rfc4122>)"));
  EXPECT_THAT(scalar, HasSubstr("| `7a3e9c1c-5c4e-4c5b-9d53-0d7f1f0b6a11` | A UUID in its canonical text form. |"));
  // The second example is an object value, so it is printed as JSON, without the blanks of the
  // GraphQL text.
  EXPECT_THAT(scalar, HasSubstr("| `{\"a\":[1,2.5,true]}` |"));
  EXPECT_THAT(scalar, HasSubstr("## Tessaro Generated\n\n### scalar Post_KeyOutput {#Post_KeyOutput}"));

  const std::string& enums = pages["enum.md"];
  EXPECT_THAT(enums, HasSubstr("## Developer Defined\n\n### enum Mood {#Mood}"));
  EXPECT_THAT(enums, HasSubstr("Possible Values:\n\n| Value | Description |"));

  const std::string& object = pages["object.md"];
  EXPECT_THAT(object, HasSubstr("## Developer Defined Plus Tessaro Generated\n\n### type Post {#Post}\n\n"
                                "A blog post.\nIts title is unique.\nIt may be empty.\n\n"));
  // A three-line description is one line in a cell, with its pipe escaped.
  EXPECT_THAT(object, HasSubstr("| `title` | [`String!`](scalar.md#String) | The title. Cells keep \\| pipes, "
                                "`code` and <script>alert(1)</script> in one row. The last line. |"));
  // The bare word Post stays as it is while the code spans become links. The escaping of " __"
  // also reaches inside a code span, hence the backslashes in the expected ` \_\_typename`.
  EXPECT_THAT(object, HasSubstr("the bare word Post and with [`[Post!]!`](object.md#Post), ` \\_\\_typename` "
                                "and [`@col`](directive.md#col)."));

  // The system's own objects have entries, so that links to them land.
  EXPECT_THAT(object, HasSubstr("## Tessaro Defined\n\n### type Mutation {#Mutation}"));

  EXPECT_THAT(pages["query.md"], HasSubstr("### posts: [`[Post!]!`](object.md#Post) {#posts}\n"));
  EXPECT_THAT(pages["input_object.md"], HasSubstr("is null; \"\"\" is three quotes."));
  // The prelude's own field on the mutation root gets no entry on this page, although the root
  // type itself is listed on object.md.
  EXPECT_THAT(pages["mutation.md"], Not(HasSubstr("{#query}")));
}

// ElementsAre is exact, so an enum.md, input_object.md or mutation.md holding nothing but a title
// would fail the test.
TEST(DocgenTest, PagesWithoutEntriesAreLeftOut) {
  auto schema = Load({graphql::StandardSource(), graphql::NewSource("app.gql", "type Query { a: Int }")});
  EXPECT_THAT(Keys(MustGenerate(*schema)), ElementsAre("directive.md", "object.md", "query.md", "scalar.md"));
}

TEST(DocgenTest, MalformedSpecifiedByIsLoggedAndThePageMade) {
  auto schema = Load({graphql::StandardSource(),
                      graphql::NewSource("prelude", "scalar Odd @specifiedBy(url: 5)\ntype Query { a: Odd }", true)});
  // Created after loading and before generating, so the two messages expected below belong to the
  // generation of the pages.
  testutil::LogCapture logs;
  Pages pages = MustGenerate(*schema);
  EXPECT_THAT(pages["scalar.md"], HasSubstr("### scalar Odd {#Odd}"));
  EXPECT_THAT(pages["scalar.md"], Not(HasSubstr("**Specification**")));
  // The url is a number where a string is expected. Both helpers parse the same directive list of
  // the scalar, so the one bad directive is reported twice, first for the specification and then
  // for the examples.
  EXPECT_THAT(logs.messages(google::GLOG_ERROR),
              ElementsAre(HasSubstr("unexpected error from directive.ParseDMap in specifiedByUrl: "),
                          HasSubstr("unexpected error from directive.ParseDMap in qtxExamples: ")));
}

TEST(DocgenTest, AFailingPageGivesNoPages) {
  // An empty schema is enough, since the writers are plain lambdas that never look at it. The
  // first succeeds and the second fails, which shows that text already produced is dropped and
  // that the third writer is not called.
  graphql::Schema schema;
  bool later_ran = false;
  auto pages = internal::RunPages(schema, {{"directive", [] { return base::Result<std::string>("# Directives\n"); }},
                                           {"scalar", [] { return base::Result<std::string>(base::New("boom")); }},
                                           {"enum", [&] {
                                              later_ran = true;
                                              return base::Result<std::string>("# Enum Types\n");
                                            }}});
  ASSERT_FALSE(pages.ok());
  EXPECT_EQ(pages.error().Message(), "cannot generate doc page for scalar.md: boom");
  EXPECT_FALSE(later_ran);
}

// The last case gives the name "builtin" without the built-in mark and still expects "builtin":
// that name is decisive on its own. A position without a source counts as built-in too. Asking
// comesFrom with the expected name keeps the two functions in agreement.
TEST(DocgenTest, OriginOfPosition) {
  auto at = [](std::string name, bool built_in) {
    return graphql::Position{.line = 1, .column = 1, .source = graphql::NewSource(std::move(name), "", built_in)};
  };
  struct Case {
    graphql::Position pos;
    std::string_view want;
  } cases[] = {
      {graphql::Position{}, "builtin"},           {at("builtin", true), "builtin"},
      {at("introspection", true), "builtin"},     {at("meta", true), "hidden"},
      {at("generated_directive", true), "hidden"}, {at("table", true), "qtx"},
      {at("schema/app.gql", false), "generated"},  {at("builtin", false), "builtin"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OriginName(OriginOf(c.pos)), c.want) << c.pos.String();
    EXPECT_TRUE(internal::comesFrom(c.pos, c.want));
  }
}

// The schema has one definition of each kind, because the kind picks the target page, and a "meta"
// source for names that must stay unlinked. Nested lists, doubled marks, unknown names and
// unclosed spans have to come back unchanged. In "`a`Post`b`" the span "`a`" names nothing, so its
// closing backquote is tried again as an opening one and "`Post`" is found.
TEST(DocgenTest, AddCodeRef) {
  auto schema = Load({graphql::StandardSource(), graphql::NewSource("app.gql", R"(
    type Query { posts: [Post!]! }
    type Post { id: ID }
    input Post_Filter { id: ID }
    enum Mood { HAPPY }
    interface Node { id: ID }
    union Thing = Post
    directive @col on FIELD_DEFINITION
  )"), graphql::NewSource("meta", "scalar Internal directive @internal on FIELD_DEFINITION", true)});
  struct Case {
    std::string_view text, want;
  } cases[] = {
      {"`Post`", "[`Post`](object.md#Post)"},
      {"`Post!`", "[`Post!`](object.md#Post)"},
      {"`[Post]`", "[`[Post]`](object.md#Post)"},
      {"`[Post]!`", "[`[Post]!`](object.md#Post)"},
      {"`[Post!]`", "[`[Post!]`](object.md#Post)"},
      {"`[Post!]!`", "[`[Post!]!`](object.md#Post)"},
      {"`Post_Filter` `Mood` `ID`",
       "[`Post_Filter`](input_object.md#Post_Filter) [`Mood`](enum.md#Mood) [`ID`](scalar.md#ID)"},
      {"`Node` `[Thing]`", "[`Node`](interface.md#Node) [`[Thing]`](union.md#Thing)"},
      {"`@col` and `@skip`", "[`@col`](directive.md#col) and [`@skip`](directive.md#skip)"},
      // Internal definitions are on no page.
      {"`Internal` `[Internal!]` `@internal`", "`Internal` `[Internal!]` `@internal`"},
      {"Post, [Post!]! and @col stay", "Post, [Post!]! and @col stay"},
      {"`[[Post]]` `Post!!` `Postal` `@nope` `` `@`", "`[[Post]]` `Post!!` `Postal` `@nope` `` `@`"},
      // The closing backquote of a span that names nothing may open one that
      // does, as replacing "`Post`" throughout would find it.
      {"`a`Post`b`", "`a[`Post`](object.md#Post)b`"},
      {"see __typename and x __y", "see \\_\\_typename and x \\_\\_y"},
      {"'''quoted'''", "\"\"\"quoted\"\"\""},
      {"``", "``"},
      {"trailing `Post", "trailing `Post"},
  };
  for (const Case& c : cases) EXPECT_EQ(internal::addCodeRef(*schema, c.text), c.want) << c.text;
}

TEST(DocgenTest, MarkdownPieces) {
  using internal::Markdown;
  // \r and \n are replaced one by one, so a \r\n pair leaves two blanks.
  EXPECT_EQ(internal::toOneLine("a\nb\r\nc"), "a b  c");
  struct Case {
    std::string_view in, cell;
  } cells[] = {
      {"plain", "plain"}, {"a|b", "a\\|b"}, {"a\\|b", "a\\|b"}, {"a\\\\|b", "a\\\\\\|b"}, {"x\ny", "x y"},
  };
  // A pipe that is already escaped is left alone; after two backslashes it still splits the row,
  // so a third is added.
  for (const Case& c : cells) EXPECT_EQ(Markdown::Cell(c.in), c.cell) << c.in;
  EXPECT_EQ(Markdown::Code("[Post!]!"), "`[Post!]!`");
  EXPECT_EQ(Markdown::Code("a`b"), "``a`b``");
  // The fence is one backquote longer than the longest run inside, here three against two, and
  // blanks keep it apart from text that begins or ends with a backquote.
  EXPECT_EQ(Markdown::Code("`x``"), "``` `x`` ```");
  EXPECT_EQ(Markdown::Code(""), "` `");
  // Angle brackets around the target keep its closing parenthesis from ending the link early.
  EXPECT_EQ(Markdown::Link("https://x/a_b)", "https://x/a_b)"), "[https://x/a\\_b)](<https://x/a_b)>)");

  // Each stays in its cell, as text and as code.
  for (std::string_view text : {"a|b", "a\\|b", "a\\\\|b", "`a|b`", "a\\", "- x\n# y\n| z |"}) {
    const std::string row = "| " + Markdown::Cell(text) + " | " + Markdown::Cell(Markdown::Code(text)) + " |";
    EXPECT_EQ(SourceCells(row), 2u) << row;
    std::string html = MarkdownToHTML("| A | B |\n| --- | --- |\n" + row + "\n");
    // The second cell is a code span, so its closing tag must directly precede the end of the
    // cell; a pipe that split the span would break this.
    EXPECT_THAT(html, HasSubstr("</code></td>")) << row << "\n" << html;
  }
  // A pipe inside a code span splits the row as well: five unescaped pipes make four cells, not
  // three.
  EXPECT_EQ(SourceCells("| a | b\\|c | `d|e` |"), 4u);
}

TEST(DocgenTest, RenderedPagesHoldNoRawHTML) {
  // Covers a block of HTML, an inline tag with an attribute and a link with a script target, which
  // take different paths through a Markdown renderer.
  std::string html = MarkdownToHTML("# T\n\n<script>alert(1)</script>\n\ntext <b onclick=x>bold</b> [l](javascript:x)\n");
  EXPECT_THAT(html, Not(HasSubstr("<script")));
  EXPECT_THAT(html, Not(HasSubstr("<b ")));
  EXPECT_THAT(html, Not(HasSubstr("javascript:")));
}

// The prelude and the example project's own types: every prelude definition
// the pages list renders cleanly.
TEST(DocgenTest, ExampleProjectWithPrelude) {
  source::Sources user;
  for (const auto& entry : std::filesystem::directory_iterator(TESSARO_DOCGEN_EXAMPLES "/movies/schema")) {
    user[entry.path().filename().string()] = ReadFile(entry.path());
  }
  auto schema = prelude::LoadSchema(*engineenv::Builder().Build(), user);
  ASSERT_TRUE(schema.ok()) << schema.error().Message();
  Pages pages = MustGenerate(**schema);
  EXPECT_THAT(pages["object.md"], HasSubstr("## Developer Defined Plus Tessaro Generated\n\n### type Actor {#Actor}"));
  for (const auto& [name, text] : pages) {
    EXPECT_THAT(text, Not(HasSubstr("{#GeneratedPurpose}"))) << name;
    EXPECT_THAT(text, Not(HasSubstr("{#qtx_generated}"))) << name;
  }
  CheckRendered(pages);
}

// A project in the shape the compiler generates: per-table inputs, relation
// fields, queries and mutations from a generated document.
TEST(DocgenTest, GeneratedProject) {
  auto schema = docgentest::LoadProject(5);
  ASSERT_TRUE(schema.ok()) << schema.error().Message();
  Pages pages = MustGenerate(**schema);
  EXPECT_THAT(Keys(pages), ElementsAre("directive.md", "enum.md", "input_object.md", "mutation.md", "object.md",
                                       "query.md", "scalar.md"));
  EXPECT_THAT(pages["object.md"], HasSubstr("## Developer Defined Plus Tessaro Generated\n\n### type Tbl0 {#Tbl0}"));
  // The plural query name and the list type come from the text in docgentest/project.cc, where
  // "tbl1" gets an "s" appended.
  EXPECT_THAT(pages["query.md"], HasSubstr("### tbl1s: [`[Tbl1!]!`](object.md#Tbl1) {#tbl1s}\n"));
  // From tbl2_insertMany, whose argument has no description; the cell stays in the row, empty, so
  // that the column count holds.
  EXPECT_THAT(pages["mutation.md"],
              HasSubstr("| `data` | [`[Tbl2_Data!]!`](input_object.md#Tbl2_Data) |  |\n"));
  EXPECT_THAT(pages["input_object.md"], HasSubstr("## Tessaro Generated\n\n### input Tbl0_Data {#Tbl0_Data}"));
  CheckRendered(pages);
}

// The engine schema the compiler builds for the example project: every page
// renders cleanly, and the generated entries sit under their headings.
TEST(DocgenTest, EngineSchemaOfTheExample) {
  source::Sources user;
  for (const auto& entry : std::filesystem::directory_iterator(TESSARO_DOCGEN_EXAMPLES "/movies/schema")) {
    user[entry.path().filename().string()] = ReadFile(entry.path());
  }
  // Unlike the test with the prelude alone, this one runs the compiler, so the generated types and
  // fields come from it and not from hand-written text.
  tree::treetest::Reports reports;
  module::moduletest::Compiled c = module::moduletest::Compile(reports, user);
  ASSERT_NE(c.module, nullptr);
  EXPECT_THAT(reports.Texts(), ::testing::IsEmpty());
  Pages pages = MustGenerate(c.tree->Schema());
  EXPECT_THAT(Keys(pages), ElementsAre("directive.md", "enum.md", "input_object.md", "mutation.md", "object.md",
                                       "query.md", "scalar.md"));
  EXPECT_THAT(pages["object.md"], HasSubstr("## Developer Defined Plus Tessaro Generated\n\n### type Actor {#Actor}"));
  EXPECT_THAT(pages["object.md"], HasSubstr("### type Movie {#Movie}\n"));
  EXPECT_THAT(pages["query.md"], HasSubstr("### movies: [`[Movie!]!`](object.md#Movie) {#movies}\n"));
  EXPECT_THAT(pages["input_object.md"], HasSubstr("### input Movie_Filter {#Movie_Filter}\n"));
  CheckRendered(pages);
}

TEST(DocgenTest, ConcurrentCallsAgree) {
  auto schema = docgentest::LoadProject(3);
  ASSERT_TRUE(schema.ok()) << schema.error().Message();
  const Pages want = MustGenerate(**schema);
  // Sized before the threads start, so the references they capture stay valid, and each thread
  // writes to its own element. The schema is the only thing they share, and it is just read.
  std::vector<Pages> got(4);
  std::vector<std::thread> threads;
  for (Pages& p : got) threads.emplace_back([&] { p = MustGenerate(**schema); });
  for (std::thread& t : threads) t.join();
  for (const Pages& p : got) EXPECT_EQ(p, want);
}

}  // namespace
}  // namespace tessaro::docgen
