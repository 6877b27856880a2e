/*
 * Runs the validator over small documents and checks both what it reports and what it writes into
 * the document. The usual path is to load a schema, parse text into a Document, validate it, then
 * compare the messages in order or read the pointers that validation filled in. Those pointers
 * lead into the schema, so each test keeps its schema alive while it reads the document. The last
 * tests turn to the schema itself: how a standalone source is completed, and how the introspection
 * helpers read it.
 */
#include "lib/graphql/validator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/graphql/introspection.h"
#include "lib/graphql/parser.h"
#include "lib/graphql/schema.h"

namespace graphql {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Messages, differential tests aside: tests/graphql/validation compares every
// rule with the reference tooling. These tests pin what the comparison cannot
// see: bindings, options, multi-file documents and the limits.

constexpr std::string_view kSchema = R"(
interface Named { name: String }
type Dog implements Named { name: String barks: Boolean owner: Human friends(first: Int = 5): [Dog!]! }
type Human implements Named { name: String pets: [Dog] }
union Pet = Dog | Human
input Filter { name: String first: Int = 3 }
type Query { dog(id: ID!): Dog pet: Pet dogs(filter: Filter, ids: [ID!]): [Dog] }
type Subscription { barked: Dog ticked: Int }
directive @flag(on: Boolean) repeatable on FIELD | FRAGMENT_SPREAD | INLINE_FRAGMENT | VARIABLE_DEFINITION
)";

// A failed load is reported with its message by EXPECT, which does not end the test; the value is
// taken either way. The caller must keep the returned pointer for as long as it reads bindings of
// a document validated against it.
std::unique_ptr<Schema> TestSchema() {
  auto schema = LoadStandaloneSchema(NewSource("schema.graphql", std::string(kSchema)));
  EXPECT_TRUE(schema.ok()) << schema.error().Message();
  return std::move(schema).value();
}

Document Parse(std::string_view text, const std::string& name = "query.graphql") {
  auto doc = ParseDocument(NewSource(name, std::string(text)));
  EXPECT_TRUE(doc.ok()) << doc.error().Message();
  return std::move(doc).value();
}

// Keeps the order of the errors and drops their locations, so ElementsAre on the result checks
// order and count as well as text.
std::vector<std::string> Messages(const ErrorList& errors) {
  std::vector<std::string> out;
  for (const auto& e : errors) out.push_back(e->message);
  return out;
}

TEST(ValidatorTest, BindsTheDocumentToTheSchema) {
  auto schema = TestSchema();
  Document doc = Parse(R"(
    query Q($id: ID!, $unused: Int, $first: Int @flag) {
      __typename
      dog(id: $id) { name ...F friends(first: $first) { barks } }
      pet { ... on Dog { barks } ...on Named { name } }
      dogs(filter: {name: "x"}) @flag(on: true) { owner { name } }
      __type(name: "Dog") { name }
    }
    fragment F on Dog { owner { pets { name } } }
  )");
  // Validation has to run before anything below, as it fills in the bindings that are read there.
  // ASSERT ends the test on other messages, so the dereferences that follow never run on a
  // document that was bound differently.
  ASSERT_THAT(Messages(ValidateDocument(*schema, doc)),
              ElementsAre("Variable \"$unused\" is never used in operation \"Q\"."));
  const OperationDefinition& op = *doc.executable.operations[0];
  const Definition* query = schema->query;
  const Definition* dog = schema->FindType("Dog");

  const VariableDefinition& id = *op.variable_definitions[0];
  EXPECT_EQ(id.definition, schema->FindType("ID"));
  EXPECT_TRUE(id.used);
  EXPECT_FALSE(op.variable_definitions[1]->used);
  EXPECT_TRUE(op.variable_definitions[2]->used);
  // The directive written after $first knows that it stands on a variable definition, not on a
  // field.
  EXPECT_EQ(op.variable_definitions[2]->directives[0].location, DirectiveLocation::kVariableDefinition);

  const Field& typename_field = *op.selection_set[0]->AsField();
  // The schema's Query type declares no __typename; the field is bound to one shared definition,
  // which is compared by address.
  EXPECT_EQ(typename_field.definition, &TypenameMetaField());
  EXPECT_EQ(typename_field.object_definition, query);

  const Field& dog_field = *op.selection_set[1]->AsField();
  EXPECT_EQ(dog_field.definition, query->FindField("dog"));
  // The value $id points at the very definition in the operation's list, not at an equal copy.
  EXPECT_EQ(dog_field.arguments[0].value->variable_definition, &id);
  // The type comes with its non-null mark, the second argument here: the schema declares the
  // argument as ID!.
  EXPECT_EQ(*dog_field.arguments[0].value->expected_type, Type::Named("ID", true));
  const FragmentSpread& spread = *dog_field.selection_set[1]->AsFragmentSpread();
  EXPECT_EQ(spread.definition, doc.executable.fragments[0].get());
  // For a spread, the object definition is the type it is written in; the fragment's own type is
  // reached through its definition.
  EXPECT_EQ(spread.object_definition, dog);
  const Field& friends = *dog_field.selection_set[2]->AsField();
  EXPECT_EQ(friends.object_definition, dog);
  // The field friends returns [Dog!]!, and its selections are bound to Dog: the list and non-null
  // wrappers are taken off first.
  EXPECT_EQ(friends.selection_set[0]->AsField()->object_definition, dog);

  const Field& pet = *op.selection_set[2]->AsField();
  const InlineFragment& on_dog = *pet.selection_set[0]->AsInlineFragment();
  // The inline fragment itself belongs to the enclosing union Pet, while the fields inside it
  // belong to its type condition, Dog.
  EXPECT_EQ(on_dog.object_definition, schema->FindType("Pet"));
  EXPECT_EQ(on_dog.selection_set[0]->AsField()->object_definition, dog);
  const Field& named_name = *pet.selection_set[1]->AsInlineFragment()->selection_set[0]->AsField();
  EXPECT_EQ(named_name.object_definition, schema->FindType("Named"));

  const Field& dogs = *op.selection_set[3]->AsField();
  const Value& filter = *dogs.arguments[0].value;
  EXPECT_EQ(filter.definition, schema->FindType("Filter"));
  // Inside an input object the expected type comes from the field of Filter, so the literal "x" is
  // bound to String.
  EXPECT_EQ(filter.children[0].value->definition, schema->FindType("String"));
  EXPECT_EQ(dogs.directives[0].definition, schema->FindDirective("flag"));
  EXPECT_EQ(dogs.directives[0].location, DirectiveLocation::kField);
  EXPECT_EQ(dogs.directives[0].arguments[0].value->definition, schema->FindType("Boolean"));

  EXPECT_EQ(op.selection_set[4]->AsField()->definition, &TypeMetaField());
  EXPECT_EQ(doc.executable.fragments[0]->definition, dog);
}

TEST(ValidatorTest, RulesAreChosenByTheCaller) {
  EXPECT_EQ(FindRule("NoUnusedVariables"), Rule::kNoUnusedVariables);
  EXPECT_EQ(FindRule("NoUnusedVariablesRule"), Rule::kNoUnusedVariables);
  EXPECT_EQ(RuleName(Rule::kOverlappingFieldsCanBeMerged), "OverlappingFieldsCanBeMerged");
  EXPECT_EQ(FindRule("NoSuchRule"), std::nullopt);
  EXPECT_TRUE(StandardRules().Has(Rule::kMaxIntrospectionDepth));
  EXPECT_FALSE(StandardRules().Has(Rule::kUniqueTypeNames));
  EXPECT_TRUE(TypeSystemRules().Has(Rule::kPossibleTypeExtensions));

  auto schema = TestSchema();
  // The operation compiler lets operations declare variables they never use.
  ValidateOptions options;
  // The options start with the standard rules, so removing one leaves the others in force.
  options.rules.Remove(Rule::kNoUnusedVariables);
  Document doc = Parse("query Q($unused: Int) { pet { __typename } }");
  EXPECT_THAT(ValidateDocument(*schema, doc, options), IsEmpty());
  // The same document is validated a second time, now with the default options: the earlier pass
  // leaves nothing behind that hides the error.
  EXPECT_THAT(Messages(ValidateDocument(*schema, doc)),
              ElementsAre("Variable \"$unused\" is never used in operation \"Q\"."));
  // Without rules, nothing is reported, but the document is still bound.
  options.rules = RuleSet();
  Document bad = Parse("{ nope dog { name } }");
  EXPECT_THAT(ValidateDocument(*schema, bad, options), IsEmpty());
  // Index 1 is dog, after the unknown field nope: a field that cannot be bound does not stop the
  // binding of those after it. The missing id argument goes unreported too.
  EXPECT_NE(bad.executable.operations[0]->selection_set[1]->AsField()->definition, nullptr);
}

TEST(ValidatorTest, QueryDocumentsOfSeveralFilesKeepEachFilesOrder) {
  auto schema = TestSchema();
  // As the operation compiler merges a connector's files: operations and
  // fragments of the later files are appended to the first document's.
  auto a = ParseQuery(NewSource("a.gql", "fragment Shared on Dog { name }\nquery A { dog(id: 1) { ...Shared ...B } }"));
  auto b =
      ParseQuery(NewSource("b.gql", "query B { nope }\nfragment B on Dog { barks }\nfragment Shared on Dog { x }"));
  ASSERT_TRUE(a.ok() && b.ok());
  QueryDocument doc = std::move(a).value();
  // The lists become A, B and then Shared, B, Shared. Each definition still knows its own source
  // and position, from which validation recovers the written order.
  for (auto& op : b->operations) doc.operations.push_back(std::move(op));
  for (auto& f : b->fragments) doc.fragments.push_back(std::move(f));

  const ErrorList errors = ValidateQuery(*schema, doc);
  ASSERT_THAT(Messages(errors), ElementsAre("Cannot query field \"nope\" on type \"Query\".",
                                            "There can be only one fragment named \"Shared\".",
                                            "Cannot query field \"x\" on type \"Dog\"."));
  EXPECT_EQ(errors[0]->FileName(), "b.gql");
  // The first location names the file; the other is in a.gql.
  EXPECT_EQ(errors[1]->FileName(), "a.gql");
  EXPECT_EQ(errors[1]->locations, (std::vector<Location>{{1, 10}, {3, 10}}));
}

TEST(ValidatorTest, StopsAtTheErrorLimit) {
  auto schema = TestSchema();
  Document doc = Parse("{ a b c d }");
  ValidateOptions options;
  // With a limit of 2, the errors for a and b are kept and the closing message makes a third
  // entry; c and d are not reported.
  options.max_errors = 2;
  EXPECT_THAT(Messages(ValidateDocument(*schema, doc, options)),
              ElementsAre("Cannot query field \"a\" on type \"Query\".", "Cannot query field \"b\" on type \"Query\".",
                          "Too many validation errors, error limit reached. Validation aborted."));
  options.max_errors = 0;
  EXPECT_EQ(ValidateDocument(*schema, doc, options).size(), 4u);
}

TEST(ValidatorTest, BoundedWorkOnHostileDocuments) {
  auto schema = TestSchema();
  // Fields of one response name are compared pairwise; past the reference
  // tooling's limit of comparisons validation stops.
  std::string many = "{ pet { ";
  // 710 fields of one response name make 710 * 709 / 2 = 251,695 pairs.
  for (int i = 0; i < 710; ++i) many += "__typename ";
  many += "} }";
  Document wide = Parse(many);
  EXPECT_THAT(Messages(ValidateDocument(*schema, wide)), ElementsAre("Validation aborted."));

  // A chain of fragments too long to follow ends in an error, not a crash.
  std::string chain = "{ dog(id: 1) { ...F0 } }\n";
  // F0 spreads F1 and so on up to F4999, which spreads F5000. That last one is defined after the
  // loop and spreads nothing, so the chain has neither a cycle nor an unknown name, and its depth
  // alone is at fault.
  for (int i = 0; i < 5000; ++i) {
    chain += "fragment F" + std::to_string(i) + " on Dog { ...F" + std::to_string(i + 1) + " }\n";
  }
  chain += "fragment F5000 on Dog { name }";
  Document deep = Parse(chain);
  EXPECT_THAT(Messages(ValidateDocument(*schema, deep)),
              ElementsAre("Validation aborted: fragments are spread inside one another more than 1000 levels deep."));
}

TEST(ValidatorTest, MetaFieldsNeedTheIntrospectionTypes) {
  const SourcePtr sources[] = {StandardSource(), NewSource("s.graphql", "type Query { a: Int }")};
  // Unlike LoadStandaloneSchema, this load leaves the introspection types out, as the refused
  // __schema below shows.
  auto schema = LoadSchema(sources);
  ASSERT_TRUE(schema.ok());
  Document doc = Parse("{ __typename __schema { types { name } } }");
  // __typename needs no such type and passes. The selections under __schema add no errors, since
  // their parent type is unknown.
  EXPECT_THAT(Messages(ValidateDocument(**schema, doc)),
              ElementsAre("Cannot query field \"__schema\" on type \"Query\"."));
}

TEST(ValidatorTest, SubscriptionRootFieldsSkippedByLiteralsOnly) {
  auto schema = TestSchema();
  // The variables of a subscription are unknown while validating, so only a
  // literal condition leaves a root field out.
  Document literal = Parse("subscription { barked { name } ticked @skip(if: true) }");
  // With ticked left out, barked is the single root field.
  EXPECT_THAT(ValidateDocument(*schema, literal), IsEmpty());
  Document variable = Parse("subscription($s: Boolean!) { barked { name } ticked @skip(if: $s) }");
  EXPECT_THAT(Messages(ValidateDocument(*schema, variable)),
              ElementsAre("Anonymous Subscription must select only one top level field."));
}

TEST(ValidatorTest, StandaloneSchemasAreCompletedAsByTheReference) {
  // A user's definition of a standard scalar stands for the standard one;
  // unused standard scalars are absent; the introspection types are there.
  auto schema = LoadStandaloneSchema(NewSource("s.graphql", "scalar String\ntype Query { a(x: Int): String }"));
  ASSERT_TRUE(schema.ok()) << schema.error().Message();
  EXPECT_TRUE((*schema)->FindType("String")->built_in);
  // Int is there because the argument x uses it, while Float, which nothing refers to, is not.
  EXPECT_NE((*schema)->FindType("Int"), nullptr);
  EXPECT_EQ((*schema)->FindType("Float"), nullptr);
  EXPECT_NE((*schema)->FindType("__Schema"), nullptr);
  EXPECT_NE((*schema)->FindDirective("oneOf"), nullptr);

  auto no_query = LoadStandaloneSchema(NewSource("s.graphql", "type Foo { a: Int }"));
  ASSERT_FALSE(no_query.ok());
  EXPECT_EQ(base::As<GQLError>(no_query.error())->message, "Query root type must be provided.");
}

TEST(IntrospectionTest, ReadingsOfSchemaElements) {
  auto schema = LoadStandaloneSchema(NewSource("s.graphql", R"(
    scalar Url @specifiedBy(url: "https://example.com/url")
    enum E { A B @deprecated C @deprecated(reason: "use A") }
    directive @z on FIELD
    type Query { b: Url a: E }
  )"));
  ASSERT_TRUE(schema.ok()) << schema.error().Message();
  const Schema& s = **schema;
  const auto types = SortedTypes(s);
  // The sorted list leaves nothing out: it is as long as the schema's own, introspection types
  // included.
  ASSERT_EQ(types.size(), s.types().size());
  EXPECT_TRUE(std::is_sorted(types.begin(), types.end(), [](auto* a, auto* b) { return a->name < b->name; }));
  // Names compare by character code, so capital letters come before the underscores of the
  // introspection types.
  EXPECT_EQ(types.front()->name, "Boolean");
  EXPECT_EQ(SortedDirectives(s).back()->name, "z");

  EXPECT_EQ(SpecifiedByURL(*s.FindType("Url")), "https://example.com/url");
  EXPECT_EQ(SpecifiedByURL(*s.FindType("E")), std::nullopt);
  const Definition& e = *s.FindType("E");
  // The three values of E cover the three cases: no directive, a directive without a reason, which
  // gets the default text, and one with its own reason.
  EXPECT_FALSE(DeprecationOf(e.enum_values[0]->directives).deprecated);
  const Deprecation bare = DeprecationOf(e.enum_values[1]->directives);
  EXPECT_TRUE(bare.deprecated);
  EXPECT_EQ(bare.reason, "No longer supported");
  EXPECT_EQ(DeprecationOf(e.enum_values[2]->directives).reason, "use A");

  EXPECT_EQ(FieldOn(s, *s.query, "__schema"), &SchemaMetaField());
  // An enum has no fields to select, so even __typename is not found on it.
  EXPECT_EQ(FieldOn(s, e, "__typename"), nullptr);
  // __type is found on the query root only; being an object type is not enough.
  EXPECT_EQ(FieldOn(s, *s.FindType("__Type"), "__type"), nullptr);
  EXPECT_TRUE(IsMetaField(&TypeMetaField()));
  EXPECT_FALSE(IsMetaField(s.query->FindField("a")));
}

}  // namespace
}  // namespace graphql
