/*
 * Checks the parser's entry points against literal GraphQL texts: the positions and decoded values
 * of a good parse, the message and place of a syntax error, the nesting limit, the stop hook and
 * the grouping of comments. Many failure cases go through ErrorOf, which flattens a failed result
 * to one string so that a mismatch shows message and place together. Several cases feed the parsed
 * document to Print and compare the text, so they depend on the printer's layout as well as on the
 * parser.
 */
#include "lib/graphql/parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/graphql/printer.h"

namespace graphql {
namespace {

using ::testing::HasSubstr;

// The syntax error of a failed parse: "line:column message".
template <class T>
std::string ErrorOf(const base::Result<T>& r) {
  // A parse that succeeds gives "parsed", which no expected string equals, so an input accepted by
  // mistake fails the comparison instead of reading an absent error.
  if (r.ok()) return "parsed";
  const GQLError* e = base::As<GQLError>(r.error());
  if (!e || e->locations.size() != 1) return "not a located GQLError: " + r.error().Message();
  return std::to_string(e->locations[0].line) + ":" + std::to_string(e->locations[0].column) + " " + e->message;
}

TEST(ParserTest, KeepsValuesPositionsAndSources) {
  SourcePtr src = NewSource("ops/q.gql",
                            "query Q($a: [Int!] = [5]) {\n"
                            "  k: f(s: \"a\\u00e9\\n\", b: \"\"\"\n      x\n    y\n  \"\"\", n: -1.5e3) @d\n"
                            "}\n");
  auto doc = ParseQuery(src);
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  ASSERT_EQ(doc->operations.size(), 1u);
  const OperationDefinition& op = *doc->operations[0];
  EXPECT_EQ(op.name, "Q");
  EXPECT_EQ(op.position.String(), "ops/q.gql:1:1");
  EXPECT_EQ(op.variable_definitions[0]->type.String(), "[Int!]");
  EXPECT_EQ(op.variable_definitions[0]->type.Name(), "Int");
  EXPECT_EQ(op.variable_definitions[0]->default_value->String(), "[5]");

  const Field* f = op.selection_set[0]->AsField();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->alias, "k");
  EXPECT_EQ(f->ResponseKey(), "k");
  EXPECT_EQ(f->position.String(), "ops/q.gql:2:3");
  EXPECT_EQ(f->arguments[0].value->kind, ValueKind::kString);
  EXPECT_EQ(f->arguments[0].value->raw, "a\xC3\xA9\n");
  EXPECT_EQ(f->arguments[1].value->kind, ValueKind::kBlockString);
  // The two lines are indented by 6 and 4, so 4 is removed from both and x keeps 2; the blank last
  // line is dropped.
  EXPECT_EQ(f->arguments[1].value->raw, "  x\ny");
  EXPECT_EQ(f->arguments[2].value->kind, ValueKind::kFloat);
  EXPECT_EQ(f->arguments[2].value->raw, "-1.5e3");
  EXPECT_EQ(f->arguments[2].position.String(), "ops/q.gql:5:8");
  EXPECT_EQ(f->directives[0].position.String(), "ops/q.gql:5:19");
  EXPECT_EQ(f->directives[0].position.SourceName(), "ops/q.gql");
}

TEST(ParserTest, SyntaxErrorsAreLocatedGraphQLErrors) {
  auto doc = ParseQuery(NewSource("a.gql", "{\n  f(x: ) }"));
  ASSERT_FALSE(doc.ok());
  const GQLError* e = base::As<GQLError>(doc.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message, "Syntax Error: Unexpected \")\".");
  EXPECT_EQ(e->Message(), "a.gql:2:8: Syntax Error: Unexpected \")\".");
}

TEST(ParserTest, EachEntryPointAcceptsItsOwnKindOfDefinitions) {
  auto src = [](const char* text) { return NewSource("x", text); };
  EXPECT_EQ(ErrorOf(ParseQuery(src("{ a } type T { a: Int }"))), "1:7 Syntax Error: Unexpected Name \"type\".");
  EXPECT_EQ(ErrorOf(ParseQuery(src("\"d\" scalar S"))), "1:1 Syntax Error: Unexpected String \"d\".");
  EXPECT_EQ(ErrorOf(ParseQuery(src("extend type T @d"))), "1:1 Syntax Error: Unexpected Name \"extend\".");
  EXPECT_EQ(ErrorOf(ParseSchema(src("scalar S { a }"))), "1:10 Syntax Error: Unexpected \"{\".");
  EXPECT_EQ(ErrorOf(ParseSchema(src("scalar S query Q { a }"))), "1:10 Syntax Error: Unexpected Name \"query\".");
  EXPECT_EQ(ErrorOf(ParseSchema(src("fragment F on T { a }"))), "1:1 Syntax Error: Unexpected Name \"fragment\".");
  // Descriptions belong to type-system definitions only.
  EXPECT_EQ(ErrorOf(ParseDocument(src("\"d\" query { a }"))),
            "1:1 Syntax Error: Unexpected description, only GraphQL definitions support descriptions.");

  auto doc = ParseDocument(src("type T { a: Int } { a } extend type T @d fragment F on T { a }"));
  ASSERT_TRUE(doc.ok());
  // Entries follow the text: type, operation, extension, fragment, at 0 to 3. Print follows the
  // same order, and the query keeps its short form because the type before it already has a body.
  ASSERT_EQ(doc->order.size(), 4u);
  EXPECT_EQ(doc->order[1].kind, Document::EntryKind::kOperation);
  EXPECT_EQ(doc->order[2].kind, Document::EntryKind::kExtension);
  EXPECT_EQ(Print(*doc), "type T {\n  a: Int\n}\n\n{\n  a\n}\n\nextend type T @d\n\nfragment F on T {\n  a\n}");
}

TEST(ParserTest, LoneValuesAndTypes) {
  auto v = ParseValue(NewSource("v", "{a: [1, $x], b: ENUM}"));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)->String(), "{a:[1,$x],b:ENUM}");
  EXPECT_TRUE((*v)->HasVariable());
  EXPECT_EQ(ErrorOf(ParseValue(NewSource("v", "[$x]"), true)),
            "1:2 Syntax Error: Unexpected variable \"$x\" in constant value.");
  EXPECT_EQ(ErrorOf(ParseValue(NewSource("v", "1 2"))), "1:3 Syntax Error: Expected <EOF>, found Int \"2\".");

  auto t = ParseType(NewSource("t", "[[String!]]!"));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->String(), "[[String!]]!");
  // The flag of the outer ListOf is the last "!", the one in Named is the "!" after String; the
  // inner list stays nullable.
  EXPECT_EQ(*t, Type::ListOf(Type::ListOf(Type::Named("String", true)), true));
  // The end of the text is the place just after its last character: seven characters, so column 8.
  EXPECT_EQ(ErrorOf(ParseType(NewSource("t", "[String"))), "1:8 Syntax Error: Expected \"]\", found <EOF>.");
}

TEST(ParserTest, NestingIsLimited) {
  auto nested = [](std::string open, std::string close, int n, std::string inner) {
    std::string s;
    for (int i = 0; i < n; ++i) s += open;
    s += inner;
    for (int i = 0; i < n; ++i) s += close;
    return s;
  };
  ParseOptions opts;
  opts.max_depth = 10;
  // Selection sets, list values, object values and list types, at the limit
  // and one level beyond it.
  EXPECT_TRUE(ParseQuery(NewSource("x", nested("{ a ", "}", 10, "")), opts).ok());
  // Each "{ a " is 4 characters, so the eleventh brace, the first one beyond the limit, is at 10 *
  // 4 + 1 = 41.
  EXPECT_EQ(ErrorOf(ParseQuery(NewSource("x", nested("{ a ", "}", 11, "")), opts)),
            "1:41 Syntax Error: Document is nested too deeply (more than 10 levels).");
  EXPECT_TRUE(ParseValue(NewSource("x", nested("[", "]", 10, "1")), false, opts).ok());
  EXPECT_THAT(ErrorOf(ParseValue(NewSource("x", nested("[", "]", 11, "1")), false, opts)), HasSubstr("too deeply"));
  EXPECT_THAT(ErrorOf(ParseValue(NewSource("x", nested("{a: ", "}", 11, "1")), false, opts)), HasSubstr("too deeply"));
  EXPECT_TRUE(ParseType(NewSource("x", nested("[", "]", 10, "Int")), opts).ok());
  EXPECT_THAT(ErrorOf(ParseType(NewSource("x", nested("[", "]", 11, "Int")), opts)), HasSubstr("too deeply"));

  // Hostile depths with the default limit end in an error, not a crash.
  const int n = 200000;
  // One text for each nesting construct: list types, selection sets, list values and object
  // values.
  for (const std::string& text : {"query Q($v: " + nested("[", "]", n, "Int") + ") { a }", nested("{a ", "}", n, ""),
                                  "{ f(a: " + nested("[", "]", n, "1") + ") }",
                                  "{ f(a: " + nested("{a:", "}", n, "1") + ") }"}) {
    EXPECT_THAT(ErrorOf(ParseQuery(NewSource("x", text))), HasSubstr("too deeply")) << text.substr(0, 20);
  }
}

TEST(ParserTest, AStopEndsALongParseWithItsError) {
  // The hook is asked once in kStopLookEvery values and selections; its
  // error ends the parse as it stands, a list of 100,000 values after a few
  // looks.
  std::string list;
  for (int i = 0; i < 100000; ++i) list += "\"t" + std::to_string(i) + "\",";
  int looks = 0;
  ParseOptions opts;
  // The first two looks return an empty error, which lets the parse go on; the third returns the
  // one expected below.
  opts.stopped = [&looks] { return ++looks < 3 ? base::Error() : base::New("context canceled"); };
  base::Result<QueryDocument> stopped = ParseQuery(NewSource("x", "{ f(a: [" + list + "]) }"), opts);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().Message(), "context canceled");
  EXPECT_EQ(looks, 3);
  // Nothing stops: the parse runs to its end.
  looks = -1000;
  // Starting from -1000 keeps the counter below 3 throughout, so the hook returns no error in this
  // run.
  EXPECT_TRUE(ParseQuery(NewSource("x", "{ f(a: [" + list + "]) }"), opts).ok());
  // The count is 100,000 strings, the list and the field f, 100,002 in all; divided by 4096 that
  // is 24 whole looks.
  EXPECT_EQ(looks + 1000, 100002 / ParseOptions::kStopLookEvery) << "one look in kStopLookEvery values";
}

TEST(ParserTest, InvalidUtf8IsReported) {
  // Columns point at the first byte of the bad sequence: FF starts no UTF-8 character, C3 needs a
  // continuation byte after it, and ED A0 80 would encode a surrogate.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"{ a(b: \"x\xFFy\") }", "1:10 Syntax Error: Invalid UTF-8 byte 0xFF within String."},
      {"{ a(b: \"\"\"\n\xC3\"\"\") }", "2:1 Syntax Error: Invalid UTF-8 byte 0xC3 within String."},
      {"{ a \xE9 }", "1:5 Syntax Error: Invalid UTF-8 byte 0xE9."},
      // A comment ends at a bad byte, which is then reported.
      {"# ok \xED\xA0\x80\n{ a }", "1:6 Syntax Error: Invalid UTF-8 byte 0xED."},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(ParseQuery(NewSource("x", c.text))), c.error) << c.text;
}

TEST(ParserTest, DeepCopyIsIndependent) {
  auto doc = ParseQuery(NewSource("x", "query Q($a: Int) { f(x: [{y: $a}]) @d { g } ...F } fragment F on T { h }"));
  ASSERT_TRUE(doc.ok());
  QueryDocument copy = doc->Clone();
  EXPECT_EQ(Print(copy), Print(*doc));
  Field* f = copy.operations[0]->selection_set[0]->AsField();
  // The path goes from argument x to list element 0, to object field y and its variable, so a copy
  // that shared a node at one of these depths would change the original's text too.
  f->arguments[0].value->children[0].value->children[0].value->raw = "b";
  f->arguments.push_back(Argument{"z", Value::NewInt(1), {}});
  copy.fragments[0]->name = "G";
  EXPECT_EQ(Print(*doc), "query Q($a: Int) {\n  f(x: [{y: $a}]) @d {\n    g\n  }\n  ...F\n}\n\nfragment F on T {\n  h\n}");
  EXPECT_EQ(Print(copy), "query Q($a: Int) {\n  f(x: [{y: $b}], z: 1) @d {\n    g\n  }\n  ...F\n}\n\nfragment G on T {\n  h\n}");
}

// Comments attach to the next token, wherever they stand between it and the
// token before; strings that look like comments are not comments.
TEST(ParserTest, CommentGroupsFollowTheirToken) {
  // Groups are keyed by the next token: "# trailing" belongs to the parenthesis at 7:1, not to the
  // variable before it, and "# dangling" to the end of the text at 10:11.
  const std::string text =
      "# About Q.\n#\n#  indented\nquery Q(\n  # the id\n  $id: ID, $b: String = \"# no\" # trailing\n) {\n"
      "  f # after f\n}\n# dangling";
  auto groups = CommentGroups(text);
  using Lines = std::vector<std::string>;
  EXPECT_EQ(groups, (std::map<std::pair<int, int>, Lines>{
                        {{4, 1}, Lines{"# About Q.", "#", "#  indented"}},
                        {{6, 3}, Lines{"# the id"}},
                        {{7, 1}, Lines{"# trailing"}},
                        {{9, 1}, Lines{"# after f"}},
                        {{10, 11}, Lines{"# dangling"}},
                    }));
  SourcePtr src = NewSource("q.gql", text);
  base::Result<QueryDocument> doc = ParseQuery(src);
  ASSERT_TRUE(doc.ok());
  const OperationDefinition& op = *doc->operations[0];
  // The keys match the positions ParseQuery gives its nodes, which is how a comment is found for
  // an operation or a variable.
  EXPECT_TRUE(groups.contains({op.position.line, op.position.column}));
  const VariableDefinition& id = *op.variable_definitions[0];
  EXPECT_TRUE(groups.contains({id.position.line, id.position.column}));
  EXPECT_TRUE(CommentGroups("query { \"unterminated }").empty());
}

}  // namespace
}  // namespace graphql
