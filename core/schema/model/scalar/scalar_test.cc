/*
 * Exercises the registered scalars end to end: their tables, CEL conversion, variable resolution,
 * generated template fields, argument parsing, sized vectors and zero values. The fixture fills
 * the process-wide registry once, and all tests then read that shared state, so a test that
 * registers records does it in a child process. Most results are rendered to text with "%T %v",
 * which pins both the runtime type and the value in one comparison. Expected coercion messages are
 * often taken from the coerce functions themselves, so that those cases check how errors are
 * wrapped and not their wording.
 */
#include "core/schema/model/scalar/scalar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/cel/util/errors.h"
#include "core/execution/graph/env/env.h"
#include "core/operation/node/value/literal/literal.h"
#include "core/operation/node/value/zerovalue/zerovalue.h"
#include "core/operation/node/variable/variable.h"
#include "core/schema/model/scalar/coerce/coerce.h"
#include "core/schema/model/scalar/literal/literal.h"
#include "core/schema/model/template/servervalue/servervalue.h"
#include "core/schema/model/template/transform/transform.h"

namespace tessaro::scalar {
namespace {

using label::GenFieldKind;

class ScalarTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite and not per test, because a second record of the same name ends
  // the process.
  static void SetUpTestSuite() { literal::Init(); }

  // Reports collected as their final messages.
  ev::Reporter Collect() {
    // The reporter captures the fixture, so it must not be used after the test that made it.
    // Messages are added in the order they are reported.
    return [this](std::vector<ev::ErrorOption> options) {
      reports_.push_back(ev::BuildError(std::move(options))->message);
    };
  }
  // A test that checks several steps clears this between them; otherwise earlier messages would be
  // compared again.
  std::vector<std::string> reports_;
};

TEST_F(ScalarTest, Tables) {
  struct Want {
    std::string sql_type;
    std::vector<GenFieldKind> aggregates;
  };
  // The aggregate lists are compared as vectors, so their order is part of what is checked, not
  // only their contents.
  const std::vector<GenFieldKind> count = {GenFieldKind::kFieldCount};
  const std::vector<GenFieldKind> numeric = {GenFieldKind::kFieldCount, GenFieldKind::kMax, GenFieldKind::kMin,
                                             GenFieldKind::kSum, GenFieldKind::kAvg};
  // Dates and timestamps can be compared but not added, so they offer max and min without sum and
  // avg.
  const std::vector<GenFieldKind> ordered = {GenFieldKind::kFieldCount, GenFieldKind::kMax, GenFieldKind::kMin};
  const std::map<std::string, Want> want = {
      {"String", {"text", count}},     {"Int", {"integer", numeric}},
      {"Boolean", {"boolean", count}}, {"Float", {"double precision", numeric}},
      {"UUID", {"uuid", count}},       {"Int64", {"bigint", numeric}},
      {"Date", {"date", ordered}},     {"Timestamp", {"timestamptz", ordered}},
      {"Any", {"jsonb", count}},  // no max or min over jsonb
      {"Vector", {"vector", count}},
  };
  // Equal sizes catch a scalar that is registered but not listed in want; the at() calls in the
  // loop catch one that is listed but not registered.
  ASSERT_EQ(ColumnScalars().size(), want.size());
  ASSERT_EQ(value::ColumnScalars().size(), want.size());
  for (const auto& [name, w] : want) {
    const ScalarPtr& s = ColumnScalars().at(name);
    // This compares pointers: both layers must hold the very same instance, not two scalars of
    // equal name.
    EXPECT_EQ(value::ColumnScalars().at(name), s) << name;
    EXPECT_EQ(s->ToSQLDataType().String(), w.sql_type) << name;
    EXPECT_EQ(s->SupportedAggregates(), w.aggregates) << name;
    EXPECT_TRUE(s->Position().IsValid()) << name;
  }
  EXPECT_EQ(AuxiliaryScalarNames(),
            (std::set<std::string, std::less<>>{"String_Expr", "Int_Expr", "Int64_Expr", "Float_Expr", "Timestamp_Expr",
                                                "Date_Expr", "Boolean_Expr", "UUID_Expr", "Any_Expr", "Any_SQL",
                                                "Vector_Embed_Model", "True", "SchemaCoordinate", "ID", "Void"}));
  // The map iterates in key order, so the expected list has to be sorted.
  std::vector<std::string> per_type;
  for (const auto& [k, f] : ScalarPerTypeParsers()) per_type.push_back(k);
  EXPECT_EQ(per_type, (std::vector<std::string>{"Filter", "ListFilter"}));
  // The three verbs give the bare name, the type name from kGoTypeName and the quoted name.
  EXPECT_EQ(base::Sprintf("%v %T %#v", *Int(), *Int(), *Int()), "Int scalar.Scalar \"Int\"");
}

// Each case runs in a child process and is judged by its exit code, with 2 standing for a broken
// invariant. The last case chooses its own code: 3 if either column table holds the new name, 0 if
// neither does. Its call to behavior() first proves that the record was stored, since a missing
// one would exit with 2.
TEST_F(ScalarTest, RegistrationInvariants) {
  // The other fields can stay empty, because the duplicate check comes before anything else in
  // Register.
  EXPECT_EXIT(Register({.Scalar = "Int", .SQLDataType = plansql::Format("integer")}), testing::ExitedWithCode(2),
              "Registered scalar Int behavior twice");
  // Named accepts an unknown name without complaint; it is the lookup made by ToSQLDataType that
  // ends the process.
  EXPECT_EXIT(Scalar::Named("Money")->ToSQLDataType(), testing::ExitedWithCode(2),
              "scalar Money does not have behavior registered");
  // A record without SQL type is no column scalar (checked in a child
  // process, so the process-wide tables stay as start-up left them).
  EXPECT_EXIT(
      {
        Register({.Scalar = "NoColumn"});
        behavior("NoColumn");
        std::exit(ColumnScalars().contains("NoColumn") || value::ColumnScalars().contains("NoColumn") ? 3 : 0);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(ScalarTest, CELTypes) {
  // Several scalars share a CEL type: Int and Int64 are both int, Date and Timestamp both
  // timestamp. The CEL type alone therefore does not settle the result, and ParseCELResult has to
  // convert by scalar name.
  const std::vector<std::pair<std::string, ::cel::Type>> want = {
      {"String", ::cel::Type::String()},  {"UUID", ::cel::Type::String()},
      {"Int", ::cel::Type::Int()},        {"Int64", ::cel::Type::Int()},
      {"Float", ::cel::Type::Double()},   {"Boolean", ::cel::Type::Bool()},
      {"Date", ::cel::Type::Timestamp()}, {"Timestamp", ::cel::Type::Timestamp()},
      {"Any", ::cel::Type::Any()},        {"Vector", ::cel::Type::List(::cel::Type::Double())},
  };
  for (const auto& [name, type] : want) {
    ASSERT_TRUE(Scalar::Named(name)->CELType().has_value()) << name;
    EXPECT_EQ(*Scalar::Named(name)->CELType(), type) << name;
  }
  // No registry lookup for other names.
  EXPECT_FALSE(Scalar::Named("Money")->CELType().has_value());
  // An unknown name gives an ordinary error here and does not end the process, unlike the
  // operations that need a record.
  EXPECT_TRUE(base::As<celutil::WrongResultTypeError>(
      Scalar::Named("Money")->ParseCELResult(::cel::Value::String("x")).error()));
}

// Two kinds of failure are told apart: a CEL value of the wrong type, and one of the right type
// that the scalar cannot hold.
TEST_F(ScalarTest, ParseCELResult) {
  struct Case {
    ScalarPtr s;
    ::cel::Value v;
    std::string want;  // "%T %v" of the result, or "error: …", or "wrong type"
  };
  auto uuid_text = "0190a5a8-7d47-7c6a-8000-000000000001";
  // 3000000000 is above the 32-bit maximum of 2147483647, so Int refuses it and Int64 takes it. An
  // int is accepted for a Float, but a double is not accepted for an Int, even when it is whole.
  // The Date case adds 3600 seconds to midnight, and the result keeps the day and drops the hour.
  // Any takes lists and maps, but refuses a map key that is not a string and a bytes element.
  const std::vector<Case> cases = {
      {Int(), ::cel::Value::Int(7), "int32 7"},
      {Int(), ::cel::Value::Int(3000000000),
       "error: " + coerce::ToInt(base::Value::Int64(3000000000)).error().Message()},
      {Int(), ::cel::Value::Double(1), "wrong type"},
      {Int64(), ::cel::Value::Int(3000000000), "int64 3000000000"},
      {Float(), ::cel::Value::Int(3), "float64 3"},
      {Float(), ::cel::Value::Double(0.5), "float64 0.5"},
      {String(), ::cel::Value::String("x"), "string x"},
      {String(), ::cel::Value::Int(1), "wrong type"},
      {UUID(), ::cel::Value::String(uuid_text), "uuid.UUID 0190a5a8-7d47-7c6a-8000-000000000001"},
      {UUID(), ::cel::Value::String("nope"), "error: invalid uuid: 'nope'"},
      {Boolean(), ::cel::Value::Bool(true), "bool true"},
      {Date(), ::cel::Value::Timestamp(absl::FromUnixSeconds(1709164800 + 3600)), "civil.Date 2024-02-29"},
      {Timestamp(), ::cel::Value::Timestamp(absl::FromUnixSeconds(1709164800)),
       "time.Time 2024-02-29 00:00:00 +0000 UTC"},
      {Vector(), ::cel::Value::List({::cel::Value::Int(1), ::cel::Value::Double(2.5)}), "[]interface {} [1 2.5]"},
      {Vector(), ::cel::Value::Double(1), "wrong type"},
      {Any(), ::cel::Value::List({::cel::Value::Int(1), ::cel::Value::String("x"), ::cel::Value::Bool(true)}),
       "[]interface {} [1 x true]"},
      {Any(), ::cel::Value::Map({{::cel::Value::String("a"), ::cel::Value::Int(2)}}),
       "map[string]interface {} map[a:2]"},
      {Any(), ::cel::Value::Map({{::cel::Value::Int(1), ::cel::Value::Int(2)}}),
       "error: error during expression evaluation: any type key must be a string"},
      {Any(), ::cel::Value::List({::cel::Value::Bytes("b")}),
       "error: error during expression evaluation: any type value must only contain JSON compatible types, got "
       "error(" +
           coerce::ToAny(base::Value::Bytes("b")).error().Message() + ")"},
  };
  for (const Case& c : cases) {
    base::Result<base::Value> got = c.s->ParseCELResult(c.v);
    std::string text;
    // The specific type is tested before the general failure branch, which would otherwise also
    // catch it and print its message.
    if (!got.ok() && base::As<celutil::WrongResultTypeError>(got.error())) {
      text = "wrong type";
    } else if (!got.ok()) {
      text = "error: " + got.error().Message();
    } else {
      text = base::Sprintf("%T %v", *got, *got);
    }
    EXPECT_EQ(text, c.want) << c.s->Name();
  }
  // The Any list's number is a Float, as every Any number.
  base::Result<base::Value> any = Any()->ParseCELResult(::cel::Value::List({::cel::Value::Int(1)}));
  // The text comparison above cannot show this, because a whole Float inside a list prints as 1,
  // just like an integer.
  ASSERT_TRUE(any.ok());
  EXPECT_TRUE(any->list()->at(0).is_float());
  // A coercion failure keeps its kind, which the evaluator reports as a
  // run-time error.
  EXPECT_TRUE(base::As<coerce::Error>(Int()->ParseCELResult(::cel::Value::Int(3000000000)).error()));
}

// Many inputs appear both with and without the Format phase, because the phase decides between a
// typed value and the response form: Int64(5) resolves to int32 5 for an Int in a plain context
// and to float64 5 while formatting.
TEST_F(ScalarTest, ResolveVar) {
  request::Context ctx;
  request::Context format = graphenv::WithPhase(ctx, graphenv::Format);
  struct Case {
    ScalarPtr s;
    // Points at one of the two contexts above, which must outlive the table.
    const request::Context* ctx;
    base::Value v;
    std::string want;
  };
  // Some rows show a conversion: 10:00:00.5+02:00 becomes 08:00:00.500000Z, moved to UTC with six
  // fraction digits, and an upper-case UUID comes back in lower case. Others sit at the edge of
  // the shortcut for finished values: negative zero loses its sign, 4294967296.0 is 2^32 and too
  // large for an Int, and 2023-02-29 looks like a date but is not in the calendar.
  const std::vector<Case> cases = {
      {Int(), &ctx, base::Value(), "<nil> <nil>"},
      {Int(), &ctx, base::Value::Float(2.5),
       "error: is invalid Int: " + coerce::ToInt(base::Value::Float(2.5)).error().Message()},
      {Int(), &ctx, base::Value::Int64(5), "int32 5"},
      {Int(), &format, base::Value::Int64(5), "float64 5"},
      {Int64(), &format, base::Value("5"), "string 5"},
      {UUID(), &format, base::Value("0190a5a8-7d47-7c6a-8000-000000000001"), "string 0190a5a87d477c6a8000000000000001"},
      {Date(), &format, base::Value("2024-02-29"), "string 2024-02-29"},
      {Timestamp(), &format, base::Value("2024-02-29T10:00:00.5+02:00"), "string 2024-02-29T08:00:00.500000Z"},
      {Vector(), &ctx, base::Value(base::List{base::Value::Int64(1), base::Value::Float(2)}), "[]interface {} [1 2]"},
      // Values already in their response form come back as they are; those
      // beside that form are still coerced.
      {Int(), &format, base::Value::Float(7), "float64 7"},
      {Int(), &ctx, base::Value::Float(7), "int32 7"},
      {Int(), &format, base::Value::Float(-0.0), "float64 0"},
      {Int(), &format, base::Value::Float(4294967296.0),
       "error: is invalid Int: " + coerce::ToInt(base::Value::Float(4294967296.0)).error().Message()},
      {UUID(), &format, base::Value("0190a5a87d477c6a8000000000000001"), "string 0190a5a87d477c6a8000000000000001"},
      {UUID(), &format, base::Value("0190A5A87D477C6A8000000000000001"), "string 0190a5a87d477c6a8000000000000001"},
      {UUID(), &ctx, base::Value("0190a5a87d477c6a8000000000000001"), "uuid.UUID 0190a5a8-7d47-7c6a-8000-000000000001"},
      {String(), &format, base::Value("é"), "string é"},
      {String(), &ctx, base::Value::Int64(1),
       "error: is invalid String: " + coerce::ToString(base::Value::Int64(1)).error().Message()},
      {Float(), &format, base::Value::Float(2.5), "float64 2.5"},
      {Date(), &format, base::Value("0999-12-31"), "string 0999-12-31"},
      {Date(), &format, base::Value("2023-02-29"), "error: is invalid Date: " +
                                                       coerce::ToDate(base::Value("2023-02-29")).error().Message()},
      {Boolean(), &ctx, base::Value(true), "bool true"},
      // The database's JSON writes a stored NaN and the infinities as text;
      // requests do not.
      {Float(), &format, base::Value("NaN"), "float64 NaN"},
      {Float(), &format, base::Value("Infinity"), "float64 +Inf"},
      {Float(), &format, base::Value("-Infinity"), "float64 -Inf"},
      {Float(), &format, base::Value("nan"), "error: is invalid Float: unexpected value: nan with type: string"},
      {Float(), &ctx, base::Value("NaN"), "error: is invalid Float: unexpected value: NaN with type: string"},
  };
  for (const Case& c : cases) {
    base::Result<base::Value> got = c.s->ResolveVar(*c.ctx, c.v);
    std::string text = got.ok() ? base::Sprintf("%T %v", *got, *got) : "error: " + got.error().Message();
    EXPECT_EQ(text, c.want) << c.s->Name();
  }
  // The coercion error is wrapped, not replaced.
  EXPECT_TRUE(base::As<coerce::Error>(Int()->ResolveVar(ctx, base::Value::Float(2.5)).error()));
}

TEST_F(ScalarTest, TemplateFills) {
  // Offers every scalar the same five templates. A scalar without a parser for one of them simply
  // gets no field for it, which is what the expectations below tell apart.
  auto data_column = template_::Variants::Make({servervalue::ExprServerValue(), servervalue::EmbedServerValue(),
                                                servervalue::RelativeTimeServerValue(),
                                                servervalue::RelativeDateServerValue(), transform::UpdateTransform()});
  // Lists the fields that a template declares for a scalar, as "name: type": the main field first,
  // then one sibling per variant in the template's order. A template that declares nothing gives
  // an empty list.
  auto declared = [&](const template_::TypePtr& t, const ScalarPtr& s, std::string name) {
    template_::DefPtr def = t->FillTemplate(s);
    if (def == nullptr) return std::vector<std::string>{};
    graphql::FieldDefinition field;
    field.name = std::move(name);
    field.type = def->Type;
    std::vector<std::string> out = {field.name + ": " + field.type.String()};
    for (const template_::VariantDef& v : def->Variants) {
      // The variant derives its sibling from the main field, so count leads to count_expr and
      // count_update.
      auto sibling = v.OfField(field);
      out.push_back(sibling->name + ": " + sibling->type.String());
    }
    return out;
  };
  using V = std::vector<std::string>;
  // Int has no embedding or relative-time form, so only two of the five templates add a field.
  EXPECT_EQ(declared(data_column, Int(), "count"),
            (V{"count: Int", "count_expr: Int_Expr", "count_update: [Int_Update!]"}));
  EXPECT_EQ(
      declared(data_column, Timestamp(), "at"),
      (V{"at: Timestamp", "at_expr: Timestamp_Expr", "at_time: Timestamp_Relative", "at_update: [Timestamp_Update!]"}));
  EXPECT_EQ(declared(data_column, Date(), "on"),
            (V{"on: Date", "on_expr: Date_Expr", "on_date: Date_Relative", "on_update: [Date_Update!]"}));
  // Vector is the reverse case: it gains the embedding input, but neither an expression nor an
  // update.
  EXPECT_EQ(declared(data_column, Vector(), "embedding"), (V{"embedding: Vector", "embedding_embed: Vector_Embed"}));
  EXPECT_EQ(declared(data_column, String(), "title"), (V{"title: String", "title_expr: String_Expr"}));
  auto list_column = template_::Variants::Make({transform::ListUpdateTransform()});
  EXPECT_EQ(declared(list_column, String(), "tags"), (V{"tags: [String!]", "tags_update: [String_ListUpdate!]"}));
  // With no list update for Vector, only the plain list field remains.
  EXPECT_EQ(declared(list_column, Vector(), "vs"), (V{"vs: [Vector!]"}));

  // Per-type labels: the filters only.
  EXPECT_EQ(declared(label::pertype::Filter(), Int(), "f"), (V{"f: Int_Filter"}));
  EXPECT_EQ(declared(label::pertype::ListFilter(), Vector(), "f"), (V{"f: Vector_ListFilter"}));
  // Order is a per-type label too, but ScalarPerTypeParsers has no entry for it.
  EXPECT_EQ(declared(label::pertype::Order(), Int(), "o"), V{});
  EXPECT_EQ(Vector()->FillTemplateInParam(*servervalue::ExprServerValue()), nullptr);

  // Every Def sits at the scalar's prelude definition.
  template_::DefPtr def = data_column->FillTemplate(Int());
  // The main field and its variant point at the same prelude line, so an error in either leads to
  // the scalar's definition.
  EXPECT_EQ(def->Type.position.line, Int()->Position().line);
  EXPECT_EQ(def->Variants.at(0).Def->Type.position.line, Int()->Position().line);
  // A scalar as a template declares itself, whatever the parameter.
  EXPECT_EQ(Float()->FillTemplate(Int())->Type.String(), "Float");
}

TEST_F(ScalarTest, ParseArgs) {
  template_::ParseArgsInfo info;
  ev::Reporter r = Collect();
  // Filling Self with Int gives the Def whose parse function calls Scalar::ParseArgs.
  template_::DefPtr def = template_::Self()->FillTemplate(Int());
  std::any got = template_::VariableOrParseD(info, r, *def, template_::Raw(int64_t{5}));
  ASSERT_TRUE(std::any_cast<value::ValuePtr>(&got));
  EXPECT_EQ(base::Sprintf("%T %v", *std::any_cast<value::ValuePtr>(got), *std::any_cast<value::ValuePtr>(got)),
            "literal.Int 5");
  got = template_::VariableOrParseD(info, r, *def, template_::Raw("five"));
  // A failed coercion shows up twice: as an empty result and as exactly one report.
  EXPECT_FALSE(got.has_value());
  ASSERT_EQ(reports_.size(), 1u);
  // Only the prefix is compared, with the declared type and an empty field name; the rest of the
  // message comes from the coercer.
  EXPECT_THAT(reports_[0], testing::StartsWith("(: Int): "));

  // A list of the scalar: a list literal of Int.
  template_::DefPtr list = template_::SelfList()->FillTemplate(Int());
  EXPECT_EQ(list->Type.String(), "[Int!]");
  got = template_::VariableOrParseD(info, r, *list, template_::Raw(template_::Raw::List{template_::Raw(int64_t{1})}));
  // The pointer form of any_cast gives null on a type mismatch and does not throw, so the
  // assertion below can report it.
  auto* lit = std::any_cast<value::ValuePtr>(&got);
  ASSERT_NE(lit, nullptr);
  EXPECT_EQ(base::Sprintf("%T %v", **lit, (*lit)->DataType()), "valueliteral.List list of Int");

  // A per-type input that is not an object.
  reports_.clear();
  template_::DefPtr filter = label::pertype::Filter()->FillTemplate(Int());
  got = template_::VariableOrParseD(info, r, *filter, template_::Raw(int64_t{5}));
  EXPECT_FALSE(got.has_value());
  // The message comes from reading the input as an object, before the filter parser is called.
  EXPECT_THAT(reports_, testing::ElementsAre("(: Int_Filter): expected an input object (map[string]interface {}) but was int64 5"));
}

TEST_F(ScalarTest, WithSize) {
  // The declared size is 3, so the two-element values below are mismatches and the three-element
  // one fits.
  auto sized = std::make_shared<const WithSize>(Vector(), 3);
  EXPECT_EQ(sized->ToSQLDataType().String(), "vector(3)");
  EXPECT_EQ(base::Sprintf("%v %T", *sized, *sized), "Vector(3) *scalar.WithSize");
  request::Context ctx;
  EXPECT_EQ(
      sized->ResolveVar(ctx, base::Value(base::List{base::Value::Int64(1), base::Value::Int64(2)})).error().Message(),
      "mismatched size of value: [1 2] - input size :2, expected size: 3");
  EXPECT_TRUE(sized
                  ->ResolveVar(
                      ctx, base::Value(base::List{base::Value::Int64(1), base::Value::Int64(2), base::Value::Int64(3)}))
                  .ok());
  // Null has no length and is let through, so the size does not make a column required.
  EXPECT_TRUE(sized->ResolveVar(ctx, base::Value())->is_null());
  // The scalar refuses the text before any length is compared, so the message does not mention a
  // size.
  EXPECT_THAT(sized->ResolveVar(ctx, base::Value("x")).error().Message(), testing::StartsWith("is invalid Vector: "));

  // A literal of another size is reported and kept; a variable passes.
  template_::ParseArgsInfo info;
  ev::Reporter r = Collect();
  // The template is filled with the sized scalar itself, so its Def carries the extra check on
  // literals.
  template_::DefPtr def = template_::Variants::Make({servervalue::EmbedServerValue()})->FillTemplate(sized);
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->Variants.size(), 1u);
  std::any got = template_::VariableOrParseD(
      info, r, *def, template_::Raw(template_::Raw::List{template_::Raw(1.0), template_::Raw(2.0)}));
  // The literal is still there in spite of the report, so a caller that needs to know about the
  // failure must look at the reports.
  ASSERT_TRUE(std::any_cast<value::ValuePtr>(&got));
  EXPECT_THAT(reports_, testing::ElementsAre(
                            "(: Vector): mismatched size of value: [1 2] - input literal size :2, expected size: 3"));
  reports_.clear();
  auto var = std::make_shared<variable::Variable>("v", sized);
  got = template_::VariableOrParseD(info, r, *def, template_::Raw(value::ValuePtr(var)));
  ASSERT_TRUE(std::any_cast<value::ValuePtr>(&got));
  // Equal pointers show that the variable is passed on as it is, not copied or wrapped.
  EXPECT_EQ(std::any_cast<value::ValuePtr>(got), var);
  EXPECT_TRUE(reports_.empty());

  // The factory that plans rebuild sized scalars with.
  base::Result<std::shared_ptr<const value::WithSize>> rebuilt = value::NewWithSize(Vector(), 768);
  ASSERT_TRUE(rebuilt.ok());
  EXPECT_EQ((*rebuilt)->ToSQLDataType().String(), "vector(768)");
}

TEST_F(ScalarTest, ZeroValues) {
  request::Context ctx;
  // Gives "none" when a type has no zero value, which keeps that case apart from a zero value
  // whose Run fails.
  auto run = [&](const value::DataTypePtr& t) -> std::string {
    value::SQLValuePtr z = zerovalue::Of(t);
    if (z == nullptr) return "none";
    graph::RunResult r = z->Run(ctx);
    return r.ok() ? base::Sprintf("%T %v", *r, *r) : "error: " + r.error().Message();
  };
  // The space at the end belongs to the expected text: the type name is followed by an empty
  // string.
  EXPECT_EQ(run(String()), "string ");
  EXPECT_EQ(run(Int()), "int32 0");
  EXPECT_EQ(run(Boolean()), "bool false");
  EXPECT_EQ(run(Float()), "float64 0");
  EXPECT_EQ(run(Int64()), "int64 0");
  // Only the type is pinned for dates and timestamps; the value itself is left open.
  EXPECT_THAT(run(Date()), testing::StartsWith("civil.Date "));
  EXPECT_THAT(run(Timestamp()), testing::StartsWith("time.Time "));
  EXPECT_EQ(zerovalue::Of(Timestamp())->DataType(), Timestamp());
  for (const ScalarPtr& s : {UUID(), Any(), Vector()}) EXPECT_EQ(run(s), "none") << s->Name();
  // A declared size adds no zero value of its own, so a sized vector has none, like the plain
  // Vector.
  EXPECT_EQ(run(std::make_shared<const WithSize>(Vector(), 3)), "none");
  // A list starts from an empty list even for an element type that has its own zero value. The
  // list still records that element type.
  value::SQLValuePtr list = zerovalue::Of(std::make_shared<value::List>(Int()));
  ASSERT_NE(list, nullptr);
  const auto& lit = dynamic_cast<const valueliteral::List&>(*list);
  EXPECT_TRUE(lit.Elements.empty());
  EXPECT_EQ(lit.Type, Int());
}

}  // namespace
}  // namespace tessaro::scalar
