/*
 * Checks schema loading, lookup, renaming and cloning on small SDL texts. Each test hands a list
 * of sources to Load, which calls LoadSchema, and then inspects the returned schema or error.
 * StandardSource() comes first in every list, because the loader adds no prelude of its own and
 * the texts use names such as Int, String and @deprecated. Success is asserted before the result
 * is dereferenced, and the references and pointers taken afterwards point into the schema which
 * that local result owns.
 */
#include "lib/graphql/schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/graphql/coercion.h"
#include "lib/graphql/printer.h"

namespace graphql {
namespace {

using ::testing::ElementsAre;

// Keeps the order of the input, so an ElementsAre check on the result also pins the order of the
// index, not just its members.
std::vector<std::string> Names(const std::vector<const Definition*>& defs) {
  std::vector<std::string> out;
  for (const Definition* d : defs) out.push_back(d->name);
  return out;
}

// Taking a vector lets the tests pass a braced list, and the parameter keeps the sources alive
// while LoadSchema reads them through its span.
base::Result<std::unique_ptr<Schema>> Load(std::vector<SourcePtr> sources) { return LoadSchema(sources); }

// Spreads one schema over four sources so that merging has to cross file borders: a.gql extends
// Pet and Query, while Pet is defined only later, in b.gql, and Query earlier, in the built-in
// source "meta".
TEST(SchemaTest, LoadsSeveralSourcesIntoOneSchema) {
  auto schema = Load({
      StandardSource(),
      NewSource("meta", "type __Meta { name: String }\ntype Query { __meta: __Meta }\n", true),
      // An extension may come before its type.
      NewSource("a.gql", "extend interface Pet @tag(name: \"ext\") { age: Int }\nextend type Query { pets: [Pet] }\n"),
      NewSource("b.gql",
                "interface Pet @tag(name: \"base\") { name: String @deprecated }\n"
                "type Dog implements Pet { name: String }\ntype Cat implements Pet { name: String }\n"
                "union Any = Dog | Cat\n"
                "directive @tag(name: String!) repeatable on INTERFACE\n"),
  });
  ASSERT_TRUE(schema.ok()) << schema.error().Message();
  const Schema& s = **schema;

  ASSERT_NE(s.query, nullptr);
  // No source has a schema definition, so the query root is found by its default name, and it must
  // be the same object that the lookup returns.
  EXPECT_EQ(s.query, s.FindType("Query"));
  EXPECT_EQ(s.mutation, nullptr);
  EXPECT_TRUE(s.FindType("Int")->built_in);
  // The "__" prefix is accepted here because "meta" is created with built_in set to true.
  EXPECT_TRUE(s.FindType("__Meta")->built_in);
  EXPECT_TRUE(s.FindDirective("deprecated")->built_in);
  EXPECT_FALSE(s.FindDirective("tag")->built_in);

  // Fields added to a built-in type by a user source keep their own position.
  const Definition* query = s.query;
  // Stops the test before the indexing below could run past the end: one field comes from "meta"
  // and one from the extension.
  ASSERT_EQ(query->fields.size(), 2u);
  EXPECT_TRUE(query->fields[0]->position.IsBuiltIn());
  // The position is that of the field name: on the second line of a.gql, "extend type Query { "
  // takes 20 columns, so pets starts at column 21.
  EXPECT_EQ(query->fields[1]->position.String(), "a.gql:2:21");
  EXPECT_FALSE(query->fields[1]->position.IsBuiltIn());

  const Definition* pet = s.FindType("Pet");
  // The definition's own directives come before those of the extension, although a.gql is loaded
  // before b.gql: merging waits until all definitions are known.
  ASSERT_EQ(pet->directives.size(), 2u);
  EXPECT_EQ(pet->directives[0].ArgumentValue("name")->raw, "base");
  EXPECT_EQ(pet->directives[1].ArgumentValue("name")->raw, "ext");
  EXPECT_EQ(pet->fields[1]->name, "age");
  // Merging an extension leaves the type's position at its definition.
  EXPECT_EQ(pet->position.String(), "b.gql:1:1");

  // Every directive use is bound to its definition and location.
  EXPECT_EQ(pet->directives[1].definition, s.FindDirective("tag"));
  EXPECT_EQ(pet->directives[1].location, DirectiveLocation::kInterface);
  const Directive& deprecated = pet->fields[0]->directives[0];
  EXPECT_EQ(deprecated.definition, s.FindDirective("deprecated"));
  EXPECT_EQ(deprecated.location, DirectiveLocation::kFieldDefinition);
  // The use in b.gql writes no argument, so this text comes from the default value in the
  // directive's definition.
  EXPECT_EQ(deprecated.ArgumentValue("reason")->raw, "No longer supported");

  // Dog precedes Cat because b.gql defines them in that order; for the union below, the member
  // list has the same order.
  EXPECT_THAT(Names(s.PossibleTypes("Pet")), ElementsAre("Dog", "Cat"));
  EXPECT_THAT(Names(s.PossibleTypes("Any")), ElementsAre("Dog", "Cat"));
  EXPECT_THAT(Names(s.PossibleTypes("Dog")), ElementsAre("Dog"));
  EXPECT_TRUE(s.IsPossibleType(*pet, *s.FindType("Cat")));
  // Pet is an interface and not a member of the union, so it is no possible type of Any even
  // though both cover the same objects.
  EXPECT_FALSE(s.IsPossibleType(*s.FindType("Any"), *pet));
  EXPECT_THAT(Names(s.Implementations("Pet")), ElementsAre("Dog", "Cat"));
}

// An explicit schema definition overrides the default root names: a type Query exists here, yet
// the query root is Q. The definition names no subscription, so that root stays null.
TEST(SchemaTest, ExplicitRoots) {
  auto schema = Load({StandardSource(), NewSource("s", "schema { query: Q mutation: M } type Q { a: Int } "
                                                       "type M { b: Int } type Query { c: Int }")});
  ASSERT_TRUE(schema.ok()) << schema.error().Message();
  EXPECT_EQ((*schema)->query->name, "Q");
  EXPECT_EQ((*schema)->RootType(OperationType::kMutation)->name, "M");
  EXPECT_EQ((*schema)->subscription, nullptr);
}

TEST(SchemaTest, RefusesBadSchemasWithTheFirstError) {
  // Each row pairs a faulty text with the full message expected for it. Columns count from 1 and
  // point at the offending node: in "type A { a: Strin }" the type name starts at column 13. For
  // duplicates the later occurrence is reported, so the second A in "union U = A | A" gives column
  // 33.
  struct Case {
    const char* text;
    const char* error;  // "file:line:col: message"
  } cases[] = {
      {"type A { a: Int", "user.gql:1:16: Syntax Error: Expected Name, found <EOF>."},
      {"type A { a: Int } type A { b: Int }", "user.gql:1:19: There can be only one type named \"A\"."},
      {"scalar String", "user.gql:1:1: There can be only one type named \"String\"."},
      {"directive @skip on FIELD", "user.gql:1:1: There can be only one directive named \"@skip\"."},
      {"schema { query: A } schema { query: A } type A { a: Int }",
       "user.gql:1:21: Must provide only one schema definition."},
      {"type __A { a: Int }",
       "user.gql:1:1: Name \"__A\" must not begin with \"__\", which is reserved by GraphQL introspection."},
      {"type A { __a: Int }",
       "user.gql:1:10: Name \"__a\" must not begin with \"__\", which is reserved by GraphQL introspection."},
      {"enum E { __V }",
       "user.gql:1:10: Name \"__V\" must not begin with \"__\", which is reserved by GraphQL introspection."},
      {"type A { a(__x: Int): Int }",
       "user.gql:1:12: Name \"__x\" must not begin with \"__\", which is reserved by GraphQL introspection."},
      {"extend type Apple { a: Int } type Apples { a: Int }",
       "user.gql:1:1: Cannot extend type \"Apple\" because it is not defined. Did you mean \"Apples\"?"},
      {"scalar S extend type S @deprecated", "user.gql:1:10: Cannot extend non-object type \"S\"."},
      {"type A { a: Strin }", "user.gql:1:13: Unknown type \"Strin\". Did you mean \"String\"?"},
      {"type A { a: [[Foo!]] }", "user.gql:1:15: Unknown type \"Foo\"."},
      {"input I { a: Int } type A { a: I }", "user.gql:1:32: The type of A.a must be Output Type but got: I."},
      {"type B { b: Int } type A { a(x: [B!]): Int }",
       "user.gql:1:33: The type of A.a(x:) must be Input Type but got: [B!]."},
      {"type B { b: Int } input I { b: B }", "user.gql:1:32: The type of I.b must be Input Type but got: B."},
      {"type B { b: Int } directive @d(x: B) on FIELD",
       "user.gql:1:35: The type of @d(x:) must be Input Type but got: B."},
      {"type B { b: Int } type A implements B { a: Int }",
       "user.gql:1:37: Type A must only implement Interface types, it cannot implement B."},
      {"interface I { a: Int } type A implements I & I { a: Int }",
       "user.gql:1:46: Type A can only implement I once."},
      {"interface I { a: Int } union U = I", "user.gql:1:34: Union type U can only include Object types, it cannot "
                                             "include I."},
      {"type A { a: Int } union U = A | A", "user.gql:1:33: Union type U can only include type A once."},
      {"type A { a: Int a: String }", "user.gql:1:17: Field \"A.a\" can only be defined once."},
      {"type A { a: Int } extend type A { a: Int }", "user.gql:1:35: Field \"A.a\" can only be defined once."},
      {"enum E { X Y X }", "user.gql:1:14: Enum value \"E.X\" can only be defined once."},
      {"type A { a(x: Int, x: Int): Int }", "user.gql:1:20: Argument \"A.a(x:)\" can only be defined once."},
      {"directive @d(x: Int, x: Int) on FIELD", "user.gql:1:22: Argument \"@d(x:)\" can only be defined once."},
      {"type A @nope { a: Int }", "user.gql:1:8: Unknown directive \"@nope\"."},
      {"type A @deprecated { a: Int }", "user.gql:1:8: Directive \"@deprecated\" may not be used on OBJECT."},
      {"type A { a: Int @deprecated(reson: \"x\") }",
       "user.gql:1:29: Unknown argument \"reson\" on directive \"@deprecated\". Did you mean \"reason\"?"},
      {"type A { a: Int @deprecated(reason: \"x\", reason: \"y\") }",
       "user.gql:1:42: There can be only one argument named \"reason\"."},
      {"scalar S @specifiedBy",
       "user.gql:1:10: Directive \"@specifiedBy\" argument \"url\" of type \"String!\" is required, but it was not "
       "provided."},
      {"schema { query: Nope } type A { a: Int }", "user.gql:1:10: Unknown type \"Nope\"."},
      {"schema { query: E mutation: E } enum E { X }",
       "user.gql:1:10: Query root type must be Object type, it cannot be E."},
      {"type Q { a: Int } schema { query: Q query: Q }",
       "user.gql:1:37: There can be only one query type in schema."},
      {"enum Mutation { X }", "user.gql:1:1: Mutation root type must be Object type if provided, it cannot be "
                              "Mutation."},
  };
  for (const Case& c : cases) {
    // The standard source is loaded with each text, which is why "scalar String" and "directive
    // @skip" collide with existing definitions.
    auto schema = Load({StandardSource(), NewSource("user.gql", c.text)});
    // A row that loads by mistake ends the whole test here, since there is no error to read; a
    // wrong message below is recorded and the loop goes on. The text is streamed to show which row
    // failed.
    ASSERT_FALSE(schema.ok()) << c.text;
    const GQLError* e = base::As<GQLError>(schema.error());
    ASSERT_NE(e, nullptr) << c.text;
    EXPECT_EQ(e->Message(), c.error) << c.text;
  }
}

// The text gives an integer for the string argument reason and uses @deprecated twice on one
// field. Loading must accept both and keep both uses.
TEST(SchemaTest, LeavesArgumentValuesAndRepetitionToLaterStages) {
  auto schema = Load({StandardSource(), NewSource("user.gql", "type A { a: Int @deprecated(reason: 5) @deprecated }")});
  ASSERT_TRUE(schema.ok()) << schema.error().Message();
  EXPECT_EQ((*schema)->FindType("A")->fields[0]->directives.size(), 2u);
}

// K starts as an input type and K_Out as a scalar, so the kind found under K afterwards tells
// which of the two survived.
TEST(SchemaTest, RenameTypeReplacesTheTypeOfThatName) {
  auto schema = Load({StandardSource(), NewSource("s.gql", "scalar K_Out input K { a: Int } type Query { k: K_Out }")});
  ASSERT_TRUE(schema.ok()) << schema.error().Message();
  Schema& s = **schema;
  // Taken before the rename, so the later comparison proves that the definition was renamed in
  // place rather than replaced by a copy.
  const Definition* out = s.FindType("K_Out");
  EXPECT_FALSE(s.RenameType("Nope", "X"));
  EXPECT_TRUE(s.RenameType("K_Out", "K"));
  EXPECT_EQ(s.FindType("K"), out);
  EXPECT_EQ(s.FindType("K_Out"), nullptr);
  EXPECT_EQ(s.FindType("K")->kind, DefinitionKind::kScalar);
  // Counts over types() as well, because FindType returns a single entry and would not reveal a
  // second K left in the list.
  size_t named_k = 0;
  for (const auto& t : s.types()) named_k += t->name == "K";
  EXPECT_EQ(named_k, 1u);
}

TEST(SchemaTest, CloneIsDeepAndRebound) {
  auto loaded = Load({StandardSource(), NewSource("user.gql",
                                                  "directive @d(v: [Int]) on FIELD_DEFINITION\n"
                                                  "type Query { a(x: Int = 1): Int @d(v: [1]) }\n")});
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  Schema& original = **loaded;
  FieldDefinition* a = original.FindType("Query")->FindField("a");
  // Bind the directive argument's value as directive preparation does.
  Value& v = *a->directives[0].arguments[0].value;
  // Points into the original's directive definition, which gives Clone() a binding it has to
  // redirect to the copy.
  v.expected_type = &original.FindDirective("d")->arguments[0]->type;
  // Checking also binds nested values: for [1] against [Int], the element 1 gets the list's
  // element type. A reported problem fails the test.
  CheckValue(original, v, CoercionRules::kDirectiveArguments, [](const ValueProblem& p) { FAIL() << p.message; });
  // Makes sure the nested binding exists before cloning; otherwise the checks on the copy would
  // have nothing to follow.
  ASSERT_EQ(v.children[0].value->expected_type, v.expected_type->elem.get());

  std::unique_ptr<Schema> copy = original.Clone();
  // Equal printed text shows the content is the same; the pointer checks below show that the
  // objects are not.
  EXPECT_EQ(FormatSchema(*copy), FormatSchema(original));
  Definition* query = copy->FindType("Query");
  EXPECT_EQ(copy->query, query);
  EXPECT_NE(query, original.query);
  FieldDefinition* ca = query->FindField("a");
  const Directive& d = ca->directives[0];
  EXPECT_EQ(d.definition, copy->FindDirective("d"));
  const Value& cv = *d.arguments[0].value;
  EXPECT_EQ(cv.expected_type, &copy->FindDirective("d")->arguments[0]->type);
  EXPECT_EQ(cv.children[0].value->expected_type, cv.expected_type->elem.get());
  // The value is a list, yet its definition is the named type inside the list type, here the
  // copy's own Int.
  EXPECT_EQ(cv.definition, copy->FindType("Int"));

  // Edits the copy's field name and arguments, then reads the original to show that the two share
  // neither.
  ca->name = "b";
  ca->arguments.clear();
  EXPECT_EQ(original.FindType("Query")->fields[0]->name, "a");
  EXPECT_EQ(original.FindType("Query")->fields[0]->arguments.size(), 1u);
  // The copy already holds a type Query, so the name is refused, which shows that its name index
  // was filled too.
  EXPECT_FALSE(copy->AddType(original.FindType("Query")->Clone()));
}

}  // namespace
}  // namespace graphql
