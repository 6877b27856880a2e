// Differential tests against the reference tooling (the npm graphql package,
// run by tests/graphql/reference.js).
//
// Parsing and printing: for every case of tests/graphql/corpus, our printed
// document, the positions of its nodes, and our syntax errors with their
// locations must equal the reference's, and printing what we printed must give
// the same text again.
//
// Schema loading: for every case of tests/graphql/schemas, the schema loads
// exactly when the reference builds and validates it without errors, and our
// (first) error is one of the reference's messages.
//
// Literal checks: for every case of tests/graphql/values, the problems that
// CheckValue (validation rules) reports for the argument values and variable
// defaults of the document must equal the reference validator's "values of
// correct type" errors, in the same order and at the same locations.
//
// Validation: for every case of tests/graphql/validation, the conformance
// runner (tests/tools/gqlcheck) must report the reference validator's errors,
// in the same order and at the same locations.
//
// Introspection: the introspection types of a standalone schema are the
// reference's, field for field, and the introspection query of standard
// clients validates against them and against the product's prelude.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lib/graphql/coercion.h"
#include "lib/graphql/parser.h"
#include "lib/graphql/printer.h"
#include "lib/graphql/schema.h"
#include "lib/graphql/validator.h"
#include "tests/testutil/subprocess.h"
#include "tests/tools/gqlcheck/check.h"

namespace graphql {
namespace {

// Node positions in the reference tooling's visiting order, for the kinds that
// reference.js reports.
class PositionDump {
 public:
  // Follows doc.order instead of the per-kind lists, so that operations, fragments and type
  // definitions come out interleaved as they stand in order; each entry's index points into the
  // list of its own kind. out_ is moved out at the end, so one instance serves one document, and
  // the test makes a temporary for each case.
  std::vector<std::string> Take(const Document& doc) {
    const auto& ex = doc.executable;
    const auto& ts = doc.type_system;
    for (const Document::Entry& e : doc.order) {
      switch (e.kind) {
        case Document::EntryKind::kOperation:
          Operation(*ex.operations[e.index]);
          break;
        case Document::EntryKind::kFragment:
          Fragment(*ex.fragments[e.index]);
          break;
        case Document::EntryKind::kSchema:
          Schema(*ts.schema[e.index], "SchemaDefinition");
          break;
        case Document::EntryKind::kSchemaExtension:
          Schema(*ts.schema_extensions[e.index], "SchemaExtension");
          break;
        case Document::EntryKind::kDirective:
          DirectiveDef(*ts.directives[e.index]);
          break;
        case Document::EntryKind::kDefinition:
          TypeDef(*ts.definitions[e.index], false);
          break;
        case Document::EntryKind::kExtension:
          TypeDef(*ts.extensions[e.index], true);
          break;
      }
    }
    return std::move(out_);
  }

 private:
  // An entry reads like "Field 1:3": kind, line, column. The test compares these strings with the
  // ones reference.js writes, so the spelling of the kinds and the spacing are part of the
  // contract with that script.
  void At(std::string_view kind, const Position& p) {
    out_.push_back(std::string(kind) + " " + std::to_string(p.line) + ":" + std::to_string(p.column));
  }

  void Val(const Value& v) {
    // Indexed by the numeric value of ValueKind, so the entries must stay in the order of that
    // enum. Two neighbouring kinds share "StringValue" because the reference has one node kind for
    // both.
    static const char* kKinds[] = {"Variable",     "IntValue",  "FloatValue", "StringValue", "StringValue",
                                   "BooleanValue", "NullValue", "EnumValue",  "ListValue",   "ObjectValue"};
    At(kKinds[static_cast<int>(v.kind)], v.position);
    for (const auto& c : v.children) {
      // Object children are reported as a field and then its value, list children just as the
      // value: {a: 1} gives ObjectValue, ObjectField, IntValue, while [1] gives ListValue,
      // IntValue.
      if (v.kind == ValueKind::kObject) At("ObjectField", c.position);
      Val(*c.value);
    }
  }
  void Args(const ArgumentList& args) {
    for (const auto& a : args) {
      At("Argument", a.position);
      Val(*a.value);
    }
  }
  void Dirs(const DirectiveList& list) {
    for (const auto& d : list) {
      At("Directive", d.position);
      Args(d.arguments);
    }
  }
  void TypeRef(const Type& t) {
    // List wrappers add no entry of their own; [[Int]] recurses twice and gives a single NamedType
    // at the position of the innermost type.
    if (t.elem) {
      TypeRef(*t.elem);
    } else {
      At("NamedType", t.position);
    }
  }
  // Reports a node before its parts, and the parts as arguments, directives, nested selections.
  // The lists are compared element by element, so swapping two of these calls breaks the match
  // even though the same nodes are reported.
  void Selections(const SelectionSet& set) {
    for (const auto& s : set) {
      if (const Field* f = s->AsField()) {
        At("Field", f->position);
        Args(f->arguments);
        Dirs(f->directives);
        Selections(f->selection_set);
      } else if (const FragmentSpread* fs = s->AsFragmentSpread()) {
        At("FragmentSpread", fs->position);
        Dirs(fs->directives);
      } else if (const InlineFragment* in = s->AsInlineFragment()) {
        At("InlineFragment", in->position);
        // A fragment written as "... { a }" has no type condition; the empty name tells that there
        // is no node to report.
        if (!in->type_condition.name.empty()) At("NamedType", in->type_condition.position);
        Dirs(in->directives);
        Selections(in->selection_set);
      }
    }
  }
  void Operation(const OperationDefinition& op) {
    At("OperationDefinition", op.position);
    for (const auto& v : op.variable_definitions) {
      At("VariableDefinition", v->position);
      // The definition and the variable inside it both begin at the "$", so the one stored
      // position is reported under two kinds.
      At("Variable", v->position);
      TypeRef(v->type);
      if (v->default_value) Val(*v->default_value);
      Dirs(v->directives);
    }
    Dirs(op.directives);
    Selections(op.selection_set);
  }
  void Fragment(const FragmentDefinition& f) {
    At("FragmentDefinition", f.position);
    At("NamedType", f.type_condition.position);
    Dirs(f.directives);
    Selections(f.selection_set);
  }
  // Definitions and extensions share one struct, so the caller passes the kind name. The root
  // operation types listed inside the braces are not reported.
  void Schema(const SchemaDefinition& s, std::string_view kind) {
    At(kind, s.position);
    Dirs(s.directives);
  }
  void InputValues(const ArgumentDefinitionList& args) {
    for (const auto& a : args) {
      At("InputValueDefinition", a->position);
      TypeRef(a->type);
      if (a->default_value) Val(*a->default_value);
      Dirs(a->directives);
    }
  }
  // Covers the directive's node and its arguments; the locations it may be used at are left out of
  // the dump.
  void DirectiveDef(const DirectiveDefinition& d) {
    At("DirectiveDefinition", d.position);
    InputValues(d.arguments);
  }
  void TypeDef(const Definition& d, bool ext) {
    // Indexed by the numeric value of DefinitionKind, so the order must follow that enum. The
    // suffix comes from ext: an object type becomes ObjectTypeDefinition or ObjectTypeExtension.
    static const char* kNames[] = {"ScalarType", "ObjectType", "InterfaceType",
                                   "UnionType",  "EnumType",   "InputObjectType"};
    At(std::string(kNames[static_cast<int>(d.kind)]) + (ext ? "Extension" : "Definition"), d.position);
    for (const auto& i : d.interfaces) At("NamedType", i.position);
    Dirs(d.directives);
    for (const auto& f : d.fields) {
      // Fields of input objects live in the same list as those of object types, but the reference
      // calls them InputValueDefinition, as it does arguments.
      At(d.kind == DefinitionKind::kInputObject ? "InputValueDefinition" : "FieldDefinition", f->position);
      // Arguments stand before the type in the source, "f(a: Int): T", and are reported in that
      // order.
      InputValues(f->arguments);
      TypeRef(f->type);
      if (f->default_value) Val(*f->default_value);
      Dirs(f->directives);
    }
    for (const auto& t : d.types) At("NamedType", t.position);
    for (const auto& v : d.enum_values) {
      At("EnumValueDefinition", v->position);
      Dirs(v->directives);
    }
  }

  std::vector<std::string> out_;
};

// Runs reference.js with args appended: a folder alone for the corpus, otherwise a mode word and,
// where the mode has one, its folder. The paths are relative, so the tests must run from the root
// of the repository. When the script fails, the failure is recorded and an empty array comes back,
// since its output may not be JSON.
nlohmann::json ReferenceResults(std::vector<std::string> args) {
  std::vector<std::string> argv = {"/usr/bin/env", "node", "tests/graphql/reference.js"};
  argv.insert(argv.end(), args.begin(), args.end());
  testutil::RunResult r = testutil::Run(argv);
  if (r.status != 0) {
    ADD_FAILURE() << "the reference script failed (did scripts/bootstrap install tests/node_modules?): " << r.err;
    return nlohmann::json::array();
  }
  return nlohmann::json::parse(r.out);
}

TEST(GraphqlDifferentialTest, ParseAndPrintAgreeWithReference) {
  const nlohmann::json results = ReferenceResults({"tests/graphql/corpus"});
  // The loop below checks nothing when the list is empty or cut short; the minimum makes that a
  // failure.
  EXPECT_GE(results.size(), 100u);
  int errors = 0;
  for (const auto& c : results) {
    const std::string name = c["file"].get<std::string>() + ": " + c["name"].get<std::string>();
    SCOPED_TRACE(name);
    auto doc = ParseDocument(NewSource("case.graphql", c["text"].get<std::string>()));
    if (c.contains("error")) {
      ++errors;
      // ASSERT leaves the whole test, so a case that fails here also ends the run over the
      // remaining cases. EXPECT is used where the later checks still make sense.
      ASSERT_FALSE(doc.ok()) << "parsed, expected: " << c["error"]["message"].get<std::string>();
      const GQLError* e = base::As<GQLError>(doc.error());
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->message, c["error"]["message"].get<std::string>());
      // Must be fatal, because the next lines read locations[0].
      ASSERT_EQ(e->locations.size(), 1u);
      EXPECT_EQ(e->locations[0].line, c["error"]["line"].get<int>());
      EXPECT_EQ(e->locations[0].column, c["error"]["column"].get<int>());
      EXPECT_EQ(e->FileName(), "case.graphql");
      continue;
    }
    ASSERT_TRUE(doc.ok()) << doc.error().Message();
    const std::string printed = Print(*doc);
    EXPECT_EQ(printed, c["print"].get<std::string>());
    EXPECT_EQ(PositionDump().Take(*doc), c["positions"].get<std::vector<std::string>>());
    auto again = ParseDocument(NewSource("printed.graphql", printed));
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_EQ(Print(*again), printed);
  }
  // Keeps the corpus from losing its syntax error cases, which the total count above would not
  // notice.
  EXPECT_GE(errors, 80);
}

TEST(GraphqlDifferentialTest, SchemaLoadingAgreesWithReference) {
  const nlohmann::json results = ReferenceResults({"schemas", "tests/graphql/schemas"});
  EXPECT_GE(results.size(), 40u);
  for (const auto& c : results) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const SourcePtr sources[] = {StandardSource(), NewSource("schema.graphql", c["text"].get<std::string>())};
    auto schema = LoadSchema(sources);
    const auto messages = c["messages"].get<std::vector<std::string>>();
    if (messages.empty()) {
      EXPECT_TRUE(schema.ok()) << schema.error().Message();
      continue;
    }
    // Our loader gives one error while the reference lists all it finds, so any of its messages is
    // accepted below; the order of its list plays no part.
    ASSERT_FALSE(schema.ok()) << "loaded; the reference says: " << messages[0];
    const GQLError* e = base::As<GQLError>(schema.error());
    ASSERT_NE(e, nullptr);
    EXPECT_THAT(messages, ::testing::Contains(e->message));
    // The error must be placed in the case's own text and not in the standard source loaded before
    // it.
    EXPECT_EQ(e->FileName(), "schema.graphql");
    EXPECT_EQ(e->locations.size(), 1u);
  }
}

// Checks argument values and variable defaults in the order the reference
// validator visits them, binding expected types from the schema.
class ValueWalker {
 public:
  // Both arguments are kept by reference and must outlive the walker. The operations of a document
  // each get a walker but share one output vector, which keeps the problems in the order of the
  // operations.
  ValueWalker(const Schema& schema, std::vector<std::string>& out) : schema_(schema), out_(out) {}

  void Operation(OperationDefinition& op) {
    for (auto& v : op.variable_definitions) {
      if (!v->default_value) continue;
      // CheckValue is not passed a type, so the expected one has to be set on the value before the
      // call. The pointer leads into the operation itself, which is why Operation takes it as
      // mutable and the document must stay alive.
      v->default_value->expected_type = &v->type;
      Check(*v->default_value);
    }
    Directives(op.directives);
    Selections(op.selection_set, schema_.RootType(op.operation));
  }

 private:
  void Check(Value& v) {
    // The callback adds one string for each reported problem, "message line:column", the same form
    // in which the test writes the reference's errors.
    CheckValue(schema_, v, CoercionRules::kValidation, [&](const ValueProblem& p) {
      out_.push_back(p.message + " " + std::to_string(p.position.line) + ":" + std::to_string(p.position.column));
    });
  }
  void Arguments(ArgumentList& args, const ArgumentDefinitionList& defs) {
    for (auto& a : args) {
      const ArgumentDefinition* def = FindArgument(defs, a.name);
      // An argument the schema does not define has no type to check against. It is a matter for
      // another validation rule, so it is passed over and not reported here; unknown directives
      // are treated likewise.
      if (!def) continue;
      a.value->expected_type = &def->type;
      Check(*a.value);
    }
  }
  void Directives(DirectiveList& list) {
    for (auto& d : list) {
      if (const DirectiveDefinition* def = schema_.FindDirective(d.name)) Arguments(d.arguments, def->arguments);
    }
  }
  // Handles plain fields; a fragment in a case fails the first assertion. In this helper ASSERT
  // returns from the current call alone, so the callers carry on with their own remaining fields
  // after the failure is recorded.
  void Selections(SelectionSet& set, const Definition* parent) {
    for (auto& s : set) {
      Field* f = s->AsField();
      ASSERT_NE(f, nullptr);
      const FieldDefinition* def = parent ? parent->FindField(f->name) : nullptr;
      ASSERT_NE(def, nullptr) << f->name;
      Arguments(f->arguments, def->arguments);
      Directives(f->directives);
      // A leaf field has an empty selection set, so the recursion ends there whatever parent it is
      // given.
      Selections(f->selection_set, schema_.FindType(def->type.Name()));
    }
  }

  const Schema& schema_;
  std::vector<std::string>& out_;
};

TEST(GraphqlDifferentialTest, LiteralChecksAgreeWithReferenceValidation) {
  const nlohmann::json results = ReferenceResults({"values", "tests/graphql/values"});
  EXPECT_GE(results.size(), 25u);
  std::ifstream in("tests/graphql/values/schema.graphql");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const SourcePtr sources[] = {StandardSource(), NewSource("schema.graphql", text)};
  auto schema = LoadSchema(sources);
  ASSERT_TRUE(schema.ok()) << schema.error().Message();
  for (const auto& c : results) {
    SCOPED_TRACE(c["name"].get<std::string>());
    auto doc = ParseQuery(NewSource("case.graphql", c["text"].get<std::string>()));
    ASSERT_TRUE(doc.ok()) << doc.error().Message();
    std::vector<std::string> ours;
    // Walks operations only; fragment definitions of a case are not visited.
    for (auto& op : doc->operations) ValueWalker(**schema, ours).Operation(*op);
    std::vector<std::string> want;
    for (const auto& e : c["errors"]) {
      want.push_back(e["message"].get<std::string>() + " " + std::to_string(e["line"].get<int>()) + ":" +
                     std::to_string(e["column"].get<int>()));
    }
    EXPECT_EQ(ours, want);
  }
}

TEST(GraphqlDifferentialTest, ValidationAgreesWithReference) {
  const nlohmann::json results = ReferenceResults({"validation", "tests/graphql/validation"});
  EXPECT_GE(results.size(), 140u);
  nlohmann::json cases = nlohmann::json::array();
  for (const auto& c : results) {
    nlohmann::json in = {{"schema", c["schema"]}, {"query", c["query"]}};
    // Absent and empty rules differ: an empty list runs no rule at all, as the last test of this
    // file shows. The key is therefore copied only when the case has it.
    if (c.contains("rules")) in["rules"] = c["rules"];
    cases.push_back(in);
  }
  auto ours = gqlcheck::CheckCases(cases);
  ASSERT_TRUE(ours.ok()) << ours.error().Message();
  // Results are paired with cases by index below, so the counts must match first.
  ASSERT_EQ(ours->size(), results.size());
  int with_errors = 0;
  for (size_t i = 0; i < results.size(); ++i) {
    const auto& c = results[i];
    SCOPED_TRACE(c["file"].get<std::string>() + ": " + c["name"].get<std::string>());
    with_errors += !c["errors"].empty();
    // Compares the serialized text: object keys are sorted by the JSON library, so their order in
    // the script's output does not matter, and the one-space indent puts each member on its own
    // line for a readable diff.
    EXPECT_EQ((*ours)[i]["errors"].dump(1), c["errors"].dump(1));
  }
  // Both valid and invalid documents are covered.
  EXPECT_GE(with_errors, 100);
  EXPECT_GE(static_cast<int>(results.size()) - with_errors, 25);
}

// A missing file is recorded as a failure and gives an empty text, so the caller goes on to its
// own checks.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A field or argument type of a definition as the reference prints them.
std::string Describe(const FieldDefinition& f) { return f.name + ": " + f.type.String(); }

TEST(GraphqlDifferentialTest, IntrospectionAgreesWithReference) {
  const nlohmann::json ref = ReferenceResults({"introspection"});
  auto schema = LoadStandaloneSchema(NewSource("schema.graphql", "type Query { a: Int }"));
  ASSERT_TRUE(schema.ok()) << schema.error().Message();

  int types = 0;
  for (const auto& t : (*schema)->types()) {
    if (!t->name.starts_with("__")) continue;
    ++types;
    SCOPED_TRACE(t->name);
    // ref is const, and reading a missing key of a const JSON object with [] is undefined, so the
    // presence of the key is asserted first.
    ASSERT_TRUE(ref["types"].contains(t->name));
    const auto& want = ref["types"][t->name];
    // Enums are compared by their value names, in order, and have no fields to go on with.
    if (t->kind == DefinitionKind::kEnum) {
      std::vector<std::string> values;
      for (const auto& v : t->enum_values) values.push_back(v->name);
      EXPECT_EQ(values, want["values"].get<std::vector<std::string>>());
      continue;
    }
    ASSERT_EQ(t->fields.size(), want["fields"].size());
    for (size_t i = 0; i < t->fields.size(); ++i) {
      const FieldDefinition& f = *t->fields[i];
      EXPECT_EQ(Describe(f),
                want["fields"][i]["name"].get<std::string>() + ": " + want["fields"][i]["type"].get<std::string>());
      std::vector<std::string> args;
      for (const auto& a : f.arguments) {
        // Builds "name: Type", with " = value" added when there is a default, for example "a:
        // Boolean = false", to match the strings of the script.
        args.push_back(a->name + ": " + a->type.String() +
                       (a->default_value ? " = " + a->default_value->String() : ""));
      }
      EXPECT_EQ(args, want["fields"][i]["args"].get<std::vector<std::string>>());
    }
  }
  // The loop shows that each of our introspection types is known to the reference; equal counts
  // show that none of the reference's is missing here.
  EXPECT_EQ(types, static_cast<int>(ref["types"].size()));

  // Standard clients' introspection query: against the standalone schema
  // (with the oneOf extension too), and against the product's prelude, whose
  // introspection file has the fields those clients ask for.
  for (const char* key : {"query", "oneOfQuery"}) {
    auto doc = ParseDocument(NewSource("introspection.graphql", ref[key].get<std::string>()));
    ASSERT_TRUE(doc.ok()) << doc.error().Message();
    EXPECT_THAT(ValidateDocument(**schema, *doc), ::testing::IsEmpty()) << key;
  }
  const SourcePtr prelude[] = {
      NewSource("builtin", ReadFile("core/schema/prelude/main/builtin.gql"), true),
      NewSource("introspection", ReadFile("core/schema/prelude/main/introspection.gql"), true),
      NewSource("schema.graphql", "type Query { a: Int }"),
  };
  auto product = LoadSchema(prelude);
  ASSERT_TRUE(product.ok()) << product.error().Message();
  auto doc = ParseDocument(NewSource("introspection.graphql", ref["query"].get<std::string>()));
  ASSERT_TRUE(doc.ok());
  EXPECT_THAT(ValidateDocument(**product, *doc), ::testing::IsEmpty());
}

TEST(GraphqlDifferentialTest, ConformanceRunnerRefusesBadInput) {
  const std::string schema = "type Query { a: Int }";
  // A schema that does not load and a document that does not parse give one
  // error each; the other cases still run.
  auto out = gqlcheck::CheckCases(nlohmann::json::array({
      {{"schema", "type Query { a: Nope }"}, {"query", "{ a }"}},
      {{"schema", schema}, {"query", "{ a"}},
      {{"schema", schema}, {"query", "{ b }"}, {"rules", {"FieldsOnCorrectTypeRule"}}},
      {{"schema", schema}, {"query", "{ b }"}, {"rules", nlohmann::json::array()}},
  }));
  ASSERT_TRUE(out.ok()) << out.error().Message();
  ASSERT_EQ(out->size(), 4u);
  EXPECT_EQ((*out)[0]["errors"][0]["message"], "Unknown type \"Nope\".");
  // The error points at the unknown name: in "type Query { a: Nope }" the N is the 17th character,
  // counted from 1.
  EXPECT_EQ((*out)[0]["errors"][0]["locations"], nlohmann::json::parse(R"([{"line": 1, "column": 17}])"));
  EXPECT_EQ((*out)[1]["errors"][0]["message"], "Syntax Error: Expected Name, found <EOF>.");
  // With one rule named, the unknown field b gives exactly that rule's error; the next case sends
  // the same query with no rules and gets none.
  EXPECT_EQ((*out)[2]["errors"].size(), 1u);
  EXPECT_TRUE((*out)[3]["errors"].empty());

  // Input of the wrong shape fails the whole call, unlike a bad schema or query, which becomes an
  // error of its case. The three are: not an array, a case without a query, and a rule name that
  // does not exist.
  for (const nlohmann::json& bad : {
           nlohmann::json::object(),
           nlohmann::json::array({{{"schema", schema}}}),
           nlohmann::json::array({{{"schema", schema}, {"query", "{ a }"}, {"rules", {"NoSuchRule"}}}}),
       }) {
    auto r = gqlcheck::CheckCases(bad);
    EXPECT_FALSE(r.ok()) << bad.dump();
  }
}

}  // namespace
}  // namespace graphql
