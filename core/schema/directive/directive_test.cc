/*
 * Checks the directive catalogue, the reading of directives into messages, their printing as nodes
 * and the conversion of plain data into literals. Schemas are either loaded on the prelude, which
 * binds the uses to definitions, or only parsed, so that uses fall back to the catalogue. A
 * reporter that collects errors and a consumer that collects metric names go into ParseDMap, and
 * tests compare them in order along with the messages' JSON. Printing is checked on maps filled by
 * hand and on maps that ParseDMap made. Two tests expect the process to end and run that statement
 * in a child process.
 */
#include "core/schema/directive/directive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/schema/directive/validation/validation.h"
#include "core/schema/prelude/prelude.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "google/protobuf/util/json_util.h"
#include "lib/graphql/coercion.h"
#include "lib/graphql/parser.h"

namespace tessaro::directive {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Collects what is reported, in order. The reporter captures this object by address, so the object
// must stay where it is for as long as the reporter is used.
struct Reports {
  std::vector<graphql::GQLErrorPtr> errs;
  ev::Reporter reporter() {
    return [this](std::vector<ev::ErrorOption> options) { errs.push_back(ev::BuildError(std::move(options))); };
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto& e : errs) out.push_back(e->Message());
    return out;
  }
};

// Keeps one name per Inc call, repeats included, so a test sees both how often and in which order
// something was counted.
struct Counted final : feature::MetricConsumer {
  std::vector<std::string> names;
  void Inc(const feature::Metric& m) override { names.push_back(m.Key().Feature); }
};

// A user schema loaded on the prelude of a service with the given explicit
// preview flags.
std::unique_ptr<graphql::Schema> Load(const std::string& text, const preview::Flags& flags = {}) {
  engineenv::Builder b;
  b.Previews = flags;
  auto schema = prelude::LoadSchema(*b.Build(), {{"schema.gql", text}});
  if (!schema.ok()) {
    // A helper cannot end its caller's test, so a failed load is recorded here and null is
    // returned; the tests stop on it with ASSERT_NE before they read the schema.
    ADD_FAILURE() << schema.error().Message();
    return nullptr;
  }
  return std::move(schema).value();
}

// The directives written on `type T ... { x: Int }`, parsed but bound to
// nothing (as code or an unvalidated document gives them).
graphql::DirectiveList Unbound(const std::string& directives) {
  auto doc = graphql::ParseSchema(graphql::NewSource("t.gql", "type T " + directives + " { x: Int }"));
  if (!doc.ok()) {
    ADD_FAILURE() << doc.error().Message();
    return {};
  }
  // The parsed document is local, so the list is moved out of it. No loader has run, so the uses
  // carry no definition and ParseDMap reads them against the catalogue.
  return std::move(doc->definitions[0]->directives);
}

// A directive as the schema printer writes it: @name(a: v, b: w).
std::string Printed(const graphql::Directive& d) {
  // An empty argument list gives the bare name without parentheses, as in @index. Values go
  // through String(), which writes lists without a space after the comma: order: [ASC,DESC].
  std::string out = "@" + d.name;
  if (d.arguments.empty()) return out;
  out += "(";
  for (size_t i = 0; i < d.arguments.size(); ++i) {
    if (i > 0) out += ", ";
    out += d.arguments[i].name + ": " + d.arguments[i].value->String();
  }
  return out + ")";
}

std::vector<std::string> PrintedList(const graphql::DirectiveList& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(Printed(d));
  return out;
}

// Unset fields are absent from this JSON, so comparing it also shows that no other field was
// filled in; {} stands for a message without content.
std::string Json(const google::protobuf::Message& m) {
  std::string out;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(m, &out).ok());
  return out;
}

// ---- the catalogue ----

TEST(CatalogueTest, EveryDirectiveBoundToTheBuiltInDefinition) {
  const auto& defs = Defs();
  ASSERT_EQ(defs.size(), 28u);
  std::vector<std::string> repeatable;
  for (const auto& [name, def] : defs) {
    ASSERT_NE(def.DirectiveDefinition, nullptr) << name;
    // Pointers are compared: the entry must refer to the prelude's own definition object, and
    // ToDirectiveList puts this same pointer into the nodes it makes.
    EXPECT_EQ(def.DirectiveDefinition, prelude::PreludeSchema().FindDirective(name)) << name;
    EXPECT_TRUE(def.DirectiveDefinition->built_in) << name;
    // ToDirectiveList finds the entry of a message through its type name.
    EXPECT_EQ(internal::protoToDirName(*def.Proto), name);
    if (def.DirectiveDefinition->repeatable) repeatable.push_back(name);
  }
  // The names come out sorted because the catalogue is an ordered map. For these five a DMap holds
  // a list; the other directives are stored as single messages.
  EXPECT_THAT(repeatable, ElementsAre("check", "index", "qtx_example", "qtx_oneOf", "unique"));
  EXPECT_EQ(FindDef("oneOf"), nullptr);
}

TEST(CatalogueTest, MissingPreludeDefinitionIsFatal) {
  // A schema of the standard source alone lacks auth, the first catalogue name in sorted order, so
  // the message names @auth whatever else is missing.
  auto standard = graphql::LoadSchema(std::vector<graphql::SourcePtr>{graphql::StandardSource()});
  ASSERT_TRUE(standard.ok());
  EXPECT_EXIT(internal::NewCatalogue(**standard), ::testing::ExitedWithCode(1),
              "directive @auth is not defined in prelude");
}

TEST(CatalogueTest, ProtoToDirName) {
  EXPECT_EQ(internal::protoToDirName(proto::QTXCelExpression()), "qtx_celExpression");
  EXPECT_EQ(internal::protoToDirName(proto::SpecifiedBy()), "specifiedBy");
  // TimestampDuration is the type of an argument, not of a directive. The name rule still gives a
  // result, and the failure comes from the catalogue lookup that follows in ToDirectiveList.
  EXPECT_EQ(internal::protoToDirName(proto::TimestampDuration()), "timestampDuration");
}

// The schema file's names, numbers, JSON names and types are what the rest
// of the system relies on.
TEST(CatalogueTest, MessageSchema) {
  // One message leads to the descriptor of the whole file. Each message type is flattened to its
  // name and its fields as name=number/JSON name/type, so one comparison covers renamed,
  // renumbered and retyped fields. For example, data_type=2/dataType/string is field 2 of Col.
  const google::protobuf::FileDescriptor* file = proto::Table::descriptor()->file();
  EXPECT_EQ(file->package(), "corvane.tessaro.schema.directive.proto");
  std::vector<std::string> messages;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const google::protobuf::Descriptor* m = file->message_type(i);
    std::string s = m->name();
    for (int j = 0; j < m->field_count(); ++j) {
      const google::protobuf::FieldDescriptor* f = m->field(j);
      // The type shown is the message's name, else the enum's name, else the scalar type; a
      // repeated field has [] in front of it.
      s += base::Sprintf(" %s=%d/%s/%s%s", f->name(), f->number(), f->json_name(), f->is_repeated() ? "[]" : "",
                         f->message_type()  ? f->message_type()->name()
                         : f->enum_type()   ? f->enum_type()->name()
                                            : f->type_name());
    }
    messages.push_back(s);
  }
  EXPECT_THAT(messages,
              ElementsAre("Include if=1/if/bool", "Skip if=1/if/bool", "Deprecated reason=1/reason/string",
                          "SpecifiedBy url=1/url/string",
                          "Table name=1/name/string singular=2/singular/string plural=3/plural/string "
                          "key=4/key/[]string",
                          "View name=1/name/string sql=2/sql/string singular=3/singular/string "
                          "plural=4/plural/string",
                          "Col name=1/name/string data_type=2/dataType/string size=3/size/int32", "Embed",
                          "Unique index_name=1/indexName/string fields=2/fields/[]string",
                          "Index name=1/name/string fields=2/fields/[]string order=3/order/[]IndexOrder "
                          "type=4/type/IndexType vector_method=5/vectorMethod/VectorSimilarityMethod",
                          "Ref constraint_name=1/constraintName/string fields=2/fields/[]string "
                          "references=3/references/[]string",
                          "Default value=1/value/Value expr=3/expr/string sql=4/sql/string",
                          "Auth level=1/level/AccessLevel expr=2/expr/string "
                          "insecure_reason=3/insecureReason/string",
                          "Transaction", "Cache ttl=1/ttl/TimestampDuration",
                          "TimestampDuration milliseconds=1/milliseconds/int64 seconds=2/seconds/int64 "
                          "minutes=3/minutes/int64 hours=4/hours/int64 days=5/days/int64 weeks=6/weeks/int64 "
                          "months=7/months/int64 years=8/years/int64",
                          "Check expr=1/expr/string message=2/message/string optional=3/optional/bool", "Resolver",
                          "Retired reason=1/reason/string", "Redact", "Searchable language=1/language/string",
                          "QTXDeprecated reason=1/reason/string", "QTXCelExpression return_type=1/returnType/string",
                          "QTXSqlExpression data_type=1/dataType/string", "QTXForbiddenAsVariableType",
                          "QTXForbiddenAsFieldType", "QTXExample value=1/value/Value description=2/description/string",
                          "QTXOneOf group=1/group/string required=2/required/bool",
                          "QTXGenerated from=1/from/string purpose=2/purpose/string"));
  const google::protobuf::Descriptor* def = proto::Default::descriptor();
  // The end of a reserved range in a message descriptor is exclusive, so 2 to 3 reserves the
  // number 2 alone and leaves 3 free for expr.
  ASSERT_EQ(def->reserved_range_count(), 1);
  EXPECT_EQ(def->reserved_range(0)->start, 2);
  EXPECT_EQ(def->reserved_range(0)->end, 3);

  std::vector<std::string> enums;
  for (int i = 0; i < file->enum_type_count(); ++i) {
    const google::protobuf::EnumDescriptor* e = file->enum_type(i);
    std::string s = e->name() + (e->options().deprecated() ? " (deprecated)" : "");
    for (int j = 0; j < e->value_count(); ++j) s += base::Sprintf(" %s=%d", e->value(j)->name(), e->value(j)->number());
    enums.push_back(s);
  }
  EXPECT_THAT(enums, ElementsAre("IndexType INDEXTYPE_UNDEFINED=0 BTREE=1 GIN=2 HASH=3 HNSW=4 IVFFLAT=5",
                                 "IndexOrder INDEXORDER_UNDEFINED=0 ASC=1 DESC=2",
                                 "VectorSimilarityMethod VECTOR_SIMILARITY_METHOD_UNDEFINED=0 COSINE=1 "
                                 "INNER_PRODUCT=2 L2=3",
                                 "ColumnDefault (deprecated) COLUMN_DEFAULT_UNDEFINED=0 UUID=1 SEQUENCE=2 NOW=3",
                                 "AccessLevel ACCESS_LEVEL_UNSPECIFIED=0 PUBLIC=1 USER_ANON=2 USER=3 "
                                 "USER_EMAIL_VERIFIED=4 NO_ACCESS=5"));
}

// ---- a schema from source to messages and back ----

TEST(ParseDMapTest, SchemaElementsEndToEnd) {
  // The index type is misspelled, so one argument is faulty while the directive around it is fine.
  // The test follows that fault through preparation, parsing, counting and printing.
  auto schema = Load(
      "type User @table(key: \"id\") {\n"
      "  id: UUID! @col(name: \"uid\", size: 255) @index(type: BTRE)\n"
      "}\n");
  ASSERT_NE(schema, nullptr);
  Reports reports;
  Counted counted;
  graphql::Definition* user = schema->FindType("User");
  graphql::FieldDefinition* id = user->FindField("id");
  auto prepare_and_parse = [&](graphql::DirectiveList& list) {
    // Preparation has to come before ParseDMap. It reports the bad enum value and takes the
    // argument off the use; left in place, the argument would make ParseDMap fail on the whole
    // @index, as RepeatedUses shows for BRIN.
    for (graphql::Directive& d : list) validation::PrepareDirective(reports.reporter(), *schema, d);
    return ParseDMap(reports.reporter(), list, &counted);
  };
  dmap::DMap type_dm = prepare_and_parse(user->directives);
  dmap::DMap id_dm = prepare_and_parse(id->directives);

  ASSERT_EQ(reports.errs.size(), 1u);
  const graphql::GQLError& err = *reports.errs[0];
  EXPECT_EQ(err.message,
            "On @index(type): Value \"BTRE\" does not exist in \"IndexType\" enum. Did you mean the enum value "
            "\"BTREE\"?");
  // The value first, then the directive use.
  EXPECT_THAT(err.locations, ElementsAre(graphql::Location{2, 55}, graphql::Location{2, 42}));
  EXPECT_EQ(err.FileName(), "schema.gql");

  auto table = type_dm.Get<proto::Table>("table");
  ASSERT_NE(table, nullptr);
  EXPECT_THAT(table->key(), ElementsAre("id"));
  auto col = id_dm.Get<proto::Col>("col");
  ASSERT_NE(col, nullptr);
  EXPECT_EQ(Json(*col), R"({"name":"uid","size":255})");
  dmap::MessageList indexes = id_dm.GetRepeatable("index");
  ASSERT_EQ(indexes.size(), 1u);
  // The use is kept as an index without content, though its one argument is gone.
  EXPECT_EQ(Json(*indexes[0]), "{}");

  // directive.index.type is absent, because counting reads the arguments that are left after
  // preparation. The key argument is a list and the values of @col are a string and a number, so
  // no enum name is added.
  EXPECT_THAT(counted.names, ElementsAre("directive.table", "directive.table.key", "directive.col",
                                         "directive.col.name", "directive.col.size", "directive.index"));

  auto printed = ToDirectiveList(id_dm, graphql::DirectiveLocation::kFieldDefinition);
  ASSERT_TRUE(printed.ok()) << printed.error().Message();
  EXPECT_THAT(PrintedList(*printed), ElementsAre("@col(name: \"uid\", size: 255)", "@index"));
  for (const auto& d : *printed) {
    EXPECT_EQ(d.location, graphql::DirectiveLocation::kFieldDefinition);
    EXPECT_EQ(d.definition, FindDef(d.name)->DirectiveDefinition);
  }
}

TEST(ParseDMapTest, NoDirectives) {
  Reports reports;
  Counted counted;
  dmap::DMap dm = ParseDMap(reports.reporter(), {}, &counted);
  EXPECT_TRUE(dm.empty());
  EXPECT_THAT(reports.errs, IsEmpty());
  EXPECT_THAT(counted.names, IsEmpty());
}

// Shows two ways a use is dropped: it cannot be read, or it comes too often. The two ParseDMap
// calls share a collector, so the type's error precedes the field's.
TEST(ParseDMapTest, RepeatedUses) {
  auto schema = Load(
      "type T @table @index(fields: [\"a\"]) @index(type: BRIN) @index(fields: [\"b\"]) {\n"
      "  a: Int @col(name: \"x\") @col(name: \"y\")\n"
      "  b: Int\n"
      "}\n");
  ASSERT_NE(schema, nullptr);
  Reports reports;
  graphql::Definition* t = schema->FindType("T");
  // Not prepared: the middle @index names an index type that the message
  // enum lacks, so reading it fails.
  dmap::DMap type_dm = ParseDMap(reports.reporter(), t->directives);
  dmap::DMap field_dm = ParseDMap(reports.reporter(), t->FindField("a")->directives);

  dmap::MessageList indexes = type_dm.GetRepeatable("index");
  ASSERT_EQ(indexes.size(), 2u);
  EXPECT_EQ(Json(*indexes[0]), R"({"fields":["a"]})");
  EXPECT_EQ(Json(*indexes[1]), R"({"fields":["b"]})");
  // Of the two @col uses the first one stays, and the second does not overwrite it.
  EXPECT_EQ(Json(*field_dm.Get<proto::Col>("col")), R"({"name":"x"})");

  ASSERT_EQ(reports.errs.size(), 2u);
  EXPECT_THAT(reports.errs[0]->message, HasSubstr("On @index: parse failure: cannot unmarshal into args proto "
                                                  "map[type:BRIN]: "));
  // The JSON layer's cause names the value as well.
  EXPECT_THAT(reports.errs[0]->message.substr(reports.errs[0]->message.find("]: ")), HasSubstr("BRIN"));
  EXPECT_THAT(reports.errs[0]->locations, ElementsAre(graphql::Location{1, 37}));
  EXPECT_EQ(reports.errs[1]->message, "On @col: Appear more than once. @col is not repeatable");
  EXPECT_THAT(reports.errs[1]->locations, ElementsAre(graphql::Location{2, 26}));
}

TEST(ParseDMapTest, CustomizedDirectives) {
  // Without the embed preview the user may define @embed, with a shape of
  // their own; such uses are not read as the catalogue's message.
  auto schema = Load(
      "directive @embed repeatable on FIELD_DEFINITION\n"
      "directive @mine on FIELD_DEFINITION\n"
      "type T { a: Int @embed @embed @mine }\n");
  ASSERT_NE(schema, nullptr);
  Reports reports;
  Counted counted;
  dmap::DMap dm = ParseDMap(reports.reporter(), schema->FindType("T")->FindField("a")->directives, &counted);
  // @embed is refused because its definition is the user's, although the name is in the catalogue;
  // @mine is refused because the name is not. Both take the same branch of parse and so give the
  // same text.
  EXPECT_TRUE(dm.empty());
  EXPECT_THAT(reports.Texts(), ElementsAre("schema.gql:3:17: On @embed: parse failure: do not support customized "
                                           "directive",
                                           "schema.gql:3:24: On @embed: parse failure: do not support customized "
                                           "directive",
                                           "schema.gql:3:31: On @mine: parse failure: do not support customized "
                                           "directive"));
  // Uses are counted whether they parsed or not.
  EXPECT_THAT(counted.names, ElementsAre("directive.embed", "directive.embed", "directive.mine"));
}

// The value 3000000000 lies between the int32 maximum of 2147483647 and the int64 maximum, so the
// GraphQL side accepts it and the int32 field of Col does not.
TEST(ParseDMapTest, Int32FieldOutOfRange) {
  auto schema = Load("type T @table { a: Int @col(size: 3000000000) }");
  ASSERT_NE(schema, nullptr);
  Reports reports;
  graphql::Directive& col = schema->FindType("T")->FindField("a")->directives[0];
  validation::PrepareDirective(reports.reporter(), *schema, col);
  EXPECT_THAT(reports.errs, IsEmpty());  // fits 64 bits, so validation lets it pass
  dmap::DMap dm = ParseDMap(reports.reporter(), schema->FindType("T")->FindField("a")->directives);
  EXPECT_FALSE(dm.Has("col"));
  ASSERT_EQ(reports.errs.size(), 1u);
  EXPECT_THAT(reports.errs[0]->message,
              HasSubstr("On @col: parse failure: cannot unmarshal into args proto map[size:3000000000]: "));
}

TEST(ParseDMapTest, OperationDirectivesAndCounting) {
  // ParseQuery only parses, so these uses carry no definition and take the catalogue's, including
  // its default arguments.
  auto doc = graphql::ParseQuery(graphql::NewSource(
      "op.gql", "query Q($m: String) @auth(level: PUBLIC) { a @check @check(message: $m, optional: true) }"));
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  Reports reports;
  Counted counted;
  const graphql::OperationDefinition& op = *doc->operations[0];
  dmap::DMap op_dm = ParseDMap(reports.reporter(), op.directives, &counted);
  dmap::DMap field_dm = ParseDMap(reports.reporter(), op.selection_set[0]->directives, &counted);
  EXPECT_THAT(reports.errs, IsEmpty());

  EXPECT_EQ(op_dm.Get<proto::Auth>("auth")->level(), proto::PUBLIC);
  // Defaults of the definition fill what is not written; a variable counts
  // as not written.
  auto checks = field_dm.Checks();
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(Json(*checks[0]), R"j({"expr":"!(this in [null, []])","message":"permission denied"})j");
  // The variable in message: $m has no value at this point, so the definition's default text is
  // used, while the written optional: true is kept.
  EXPECT_EQ(Json(*checks[1]), R"j({"expr":"!(this in [null, []])","message":"permission denied","optional":true})j");

  // Counting looks at what is written, not at what it evaluates to: message is counted although
  // its value is a variable, and the defaults of the bare @check are not counted.
  EXPECT_THAT(counted.names, ElementsAre("directive.auth", "directive.auth.level", "directive.auth.level.PUBLIC",
                                         "directive.check", "directive.check", "directive.check.message",
                                         "directive.check.optional"));

  // A separate consumer shows that the qtx_ use adds no name, although it is parsed into a message
  // like the others.
  Counted qtx;
  dmap::DMap oneof = ParseDMap(reports.reporter(), Unbound("@qtx_oneOf(group: \"g\")"), &qtx);
  EXPECT_THAT(qtx.names, IsEmpty());
  EXPECT_EQ(Json(*oneof.GetRepeatable("qtx_oneOf").at(0)), R"({"group":"g"})");
}

// The argument messages as the JSON mapping fills them.
TEST(ParseDMapTest, ArgumentMessages) {
  // The uses are unbound, so the path through the catalogue's definition, its defaults and the
  // JSON mapping is tested as one. A 64-bit integer appears as a string in such JSON: seconds: 30
  // becomes "30", while the 32-bit size stays a number.
  struct Case {
    std::string directives;
    std::string name;
    std::string json;
  };
  const Case cases[] = {
      {"@col(size: 255)", "col", R"({"size":255})"},
      {"@index(fields: [\"a\", \"b\"], order: [ASC, DESC], type: BTREE)", "index",
       R"({"fields":["a","b"],"order":["ASC","DESC"],"type":"BTREE"})"},
      {"@index(vector_method: COSINE)", "index", R"({"vectorMethod":"COSINE"})"},
      {"@default(value: {a: 1})", "default", R"({"value":{"a":1}})"},
      {"@default(value: null)", "default", R"({"value":null})"},
      {"@default(expr: \"auth.uid\")", "default", R"({"expr":"auth.uid"})"},
      {"@cache(ttl: {seconds: 30})", "cache", R"({"ttl":{"seconds":"30"}})"},
      {"@qtx_generated(from: \"User.id\", purpose: IMPLICIT_KEY_FIELD)", "qtx_generated",
       R"({"from":"User.id","purpose":"IMPLICIT_KEY_FIELD"})"},
      {"@searchable", "searchable", R"({"language":"english"})"},
      // null leaves a field unset, whatever its kind.
      {"@index(name: null, fields: null, type: null)", "index", "{}"},
      {"@col(size: null)", "col", "{}"},
      {"@cache(ttl: null)", "cache", "{}"},
      {"@qtx_example(value: [1, \"x\", true], description: \"d\")", "qtx_example",
       R"({"value":[1,"x",true],"description":"d"})"},
      {"@view(sql: \"\"\"SELECT 1\"\"\")", "view", R"({"sql":"SELECT 1"})"},
  };
  for (const Case& c : cases) {
    Reports reports;
    dmap::DMap dm = ParseDMap(reports.reporter(), Unbound(c.directives));
    EXPECT_THAT(reports.Texts(), IsEmpty()) << c.directives;
    const dmap::Entry* entry = dm.Find(c.name);
    ASSERT_NE(entry, nullptr) << c.directives;
    // A repeatable directive is stored as a list even for one use, so @index is read from element
    // 0 and @col directly.
    const google::protobuf::Message& m = std::holds_alternative<dmap::MessagePtr>(*entry)
                                             ? *std::get<dmap::MessagePtr>(*entry)
                                             : *std::get<dmap::MessageList>(*entry).at(0);
    EXPECT_EQ(Json(m), c.json) << c.directives;
  }
  Reports reports;
  dmap::DMap dm = ParseDMap(reports.reporter(), Unbound("@default(value: null) @cache(ttl: {seconds: 30})"));
  auto def = dm.Get<proto::Default>("default");
  // An explicit null is kept apart from a missing argument for this field: its type,
  // google.protobuf.Value, has a null of its own, so the field is set. The name, size and ttl
  // cases above show null leaving other fields unset.
  ASSERT_TRUE(def->has_value());
  EXPECT_EQ(def->value().kind_case(), google::protobuf::Value::kNullValue);
  EXPECT_EQ(dm.Get<proto::Cache>("cache")->ttl().seconds(), 30);
  EXPECT_EQ(dm.Get<proto::Cache>("cache")->ttl().minutes(), 0);
}

// ---- back to GraphQL ----

dmap::MessagePtr JsonMessage(const google::protobuf::Message& prototype, const std::string& json) {
  // Building messages from JSON bypasses ParseDMap, so the printing tests can choose keys and
  // values without a schema. The check below does not stop the test: a message is returned even
  // when the JSON is wrong.
  dmap::MessagePtr m(prototype.New());
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json, m.get()).ok()) << json;
  return m;
}

TEST(ToDirectiveListTest, PrintedOrderAndArguments) {
  dmap::DMap dm;
  // The entries are set in an order that differs from the expected one, so the result shows the
  // sort in ToDirectiveList.
  dm.Set("default", JsonMessage(proto::Default(), R"({"value":5})"));
  dm.Set("col", JsonMessage(proto::Col(), R"({"name":"c","dataType":"text"})"));
  // A false if is the field's default and is not written to JSON, so the argument is gone and
  // @include is printed bare.
  dm.Set("include", JsonMessage(proto::Include(), R"({"if":false})"));
  dm.Set("check", dmap::MessageList{JsonMessage(proto::Check(), R"({"expr":"true","message":"m"})")});
  // The expected order follows from PrintedBefore. fields sorts before name, so the three uses
  // that start with fields come first; among them order precedes vector_method, and the use with
  // fields alone follows both as the shorter one. The empty @index has the shortest list and comes
  // last.
  dm.Set("index", dmap::MessageList{
                      JsonMessage(proto::Index(), R"({"name":"x","fields":["a"]})"),
                      JsonMessage(proto::Index(), "{}"),
                      JsonMessage(proto::Index(), R"({"fields":["a"],"order":["ASC"],"type":"HNSW"})"),
                      JsonMessage(proto::Index(), R"({"fields":["a"],"vectorMethod":"L2"})"),
                      JsonMessage(proto::Index(), R"({"fields":["a"]})"),
                  });
  dm.Set("qtx_generated", JsonMessage(proto::QTXGenerated(), R"({"from":"T.a","purpose":"QUERY_SINGLE"})"));
  dm.Set("indexes", JsonMessage(proto::Redact(), "{}"));  // the name comes from the message type

  auto list = ToDirectiveList(dm, graphql::DirectiveLocation::kObject);
  ASSERT_TRUE(list.ok()) << list.error().Message();
  EXPECT_THAT(PrintedList(*list),
              ElementsAre("@check(expr: \"true\", message: \"m\")", "@col(name: \"c\", dataType: \"text\")",
                          "@default(value: 5)", "@include", "@index(fields: [\"a\"], order: [ASC], type: HNSW)",
                          "@index(fields: [\"a\"], vector_method: L2)", "@index(fields: [\"a\"])",
                          "@index(name: \"x\", fields: [\"a\"])", "@index",
                          "@qtx_generated(from: \"T.a\", purpose: QUERY_SINGLE)", "@redact"));
  // Enum-typed arguments come back as enum literals.
  const graphql::Directive& hnsw = (*list)[4];
  // Argument 0 is fields and argument 1 is order. The elements of its list are enum literals too,
  // because ToValue passes the type name down into the list.
  EXPECT_EQ(hnsw.arguments[1].value->children[0].value->kind, graphql::ValueKind::kEnum);
  EXPECT_EQ(hnsw.arguments[2].value->kind, graphql::ValueKind::kEnum);
}

TEST(ToDirectiveListTest, DefaultValues) {
  // The value argument takes data of several shapes and has no enum type to apply, so text stays
  // quoted. A whole number prints without a fraction, and object keys are sorted: b before a in
  // the JSON becomes a before b.
  struct Case {
    std::string json;
    std::string printed;
  };
  const Case cases[] = {
      {R"({"value":5})", "@default(value: 5)"},
      {R"({"value":0.5})", "@default(value: 0.5)"},
      {R"({"value":null})", "@default(value: null)"},
      {R"({"value":{"b":[1,"x"],"a":{"c":true}}})", "@default(value: {a:{c:true},b:[1,\"x\"]})"},
      {R"({"expr":"request.time"})", "@default(expr: \"request.time\")"},
  };
  for (const Case& c : cases) {
    dmap::DMap dm;
    dm.Set("default", JsonMessage(proto::Default(), c.json));
    auto list = ToDirectiveList(dm, graphql::DirectiveLocation::kFieldDefinition);
    ASSERT_TRUE(list.ok()) << list.error().Message();
    EXPECT_THAT(PrintedList(*list), ElementsAre(c.printed)) << c.json;
  }
}

TEST(ToDirectiveListTest, RoundTripThroughParse) {
  // The printed form differs in two ways: @table moves in front of @unique, and lists lose the
  // space after the comma. The names cover both lookups of toDirective: constraintName is itself
  // the JSON name, and vector_method is found through the field's JSON name.
  const std::string written =
      "@index(name: \"i\", fields: [\"a\", \"b\"], order: [ASC, DESC], type: BTREE, vector_method: COSINE) "
      "@ref(constraintName: \"c\", fields: [\"x\"], references: [\"id\"]) "
      "@unique(indexName: \"u\", fields: [\"a\"]) @table(name: \"t\", singular: \"s\", plural: \"p\", key: [\"a\"])";
  Reports reports;
  dmap::DMap dm = ParseDMap(reports.reporter(), Unbound(written));
  ASSERT_THAT(reports.errs, IsEmpty());
  auto list = ToDirectiveList(dm, graphql::DirectiveLocation::kObject);
  ASSERT_TRUE(list.ok()) << list.error().Message();
  EXPECT_THAT(PrintedList(*list),
              ElementsAre("@index(name: \"i\", fields: [\"a\",\"b\"], order: [ASC,DESC], type: BTREE, "
                          "vector_method: COSINE)",
                          "@ref(constraintName: \"c\", fields: [\"x\"], references: [\"id\"])",
                          "@table(name: \"t\", singular: \"s\", plural: \"p\", key: [\"a\"])",
                          "@unique(indexName: \"u\", fields: [\"a\"])"));
}

// One message without a catalogue entry fails the whole call, so the valid @col is not returned
// either. The key ttl plays no part; the type name gives timestampDuration, which FindDef does not
// know.
TEST(ToDirectiveListTest, MessageOutsideTheCatalogue) {
  dmap::DMap dm;
  dm.Set("col", JsonMessage(proto::Col(), R"({"name":"c"})"));
  dm.Set("ttl", JsonMessage(proto::TimestampDuration(), R"({"seconds":30})"));
  auto list = ToDirectiveList(dm, graphql::DirectiveLocation::kObject);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().Message(),
            "cannot unpack directive proto &proto.TimestampDuration{seconds: 30}: cannot find DirectiveDefinition of "
            "*proto.TimestampDuration");
}

// ---- plain data to literals ----

TEST(ToValueTest, Conversions) {
  const graphql::Schema& prelude = prelude::PreludeSchema();
  auto object = [](std::initializer_list<base::Object::Entry> entries) { return base::Value(base::Object(entries)); };
  struct Case {
    // The same text ASC gives an enum literal under OrderDirection, or in a list under
    // IndexFieldOrder, and a string under an empty or unknown name. In the Timestamp_Relative
    // object the field truncateTo supplies the enum type for DAY; under Unknown, DAY stays a
    // string.
    std::string type;
    base::Value value;
    std::string literal;
    graphql::ValueKind kind;
  };
  const Case cases[] = {
      {"", base::Value(), "null", graphql::ValueKind::kNull},
      {"", base::Value("ASC"), "\"ASC\"", graphql::ValueKind::kString},
      {"String", base::Value("a\"b"), "\"a\\\"b\"", graphql::ValueKind::kString},
      {"OrderDirection", base::Value("ASC"), "ASC", graphql::ValueKind::kEnum},
      {"NoSuchType", base::Value("ASC"), "\"ASC\"", graphql::ValueKind::kString},
      {"", base::Value(true), "true", graphql::ValueKind::kBoolean},
      {"", base::Value::Int(-7), "-7", graphql::ValueKind::kInt},
      {"", base::Value::Int64(int64_t{1} << 62), "4611686018427387904", graphql::ValueKind::kInt},
      {"", base::Value(base::EnumText{"enum.Direction", "DESC"}), "DESC", graphql::ValueKind::kEnum},
      {"", base::Value(base::List{base::Value("a"), base::Value::Int64(1), base::Value()}), "[\"a\",1,null]",
       graphql::ValueKind::kList},
      {"IndexFieldOrder", base::Value(base::List{base::Value("ASC")}), "[ASC]", graphql::ValueKind::kList},
      {"Timestamp_Relative", object({{"truncateTo", base::Value("DAY")}, {"now", base::Value(true)}}),
       "{now:true,truncateTo:DAY}", graphql::ValueKind::kObject},
      {"Unknown", object({{"b", base::Value("DAY")}, {"a", object({{"c", base::Value("x")}})}}),
       "{a:{c:\"x\"},b:\"DAY\"}", graphql::ValueKind::kObject},
  };
  for (const Case& c : cases) {
    auto v = ToValue(prelude, c.type, c.value);
    ASSERT_TRUE(v.ok()) << c.literal << ": " << v.error().Message();
    EXPECT_EQ((*v)->String(), c.literal);
    EXPECT_EQ((*v)->kind, c.kind) << c.literal;
    EXPECT_FALSE((*v)->position.IsValid());
  }
}

// Floats keep their value: an int literal only for integral values within
// 64 bits, otherwise the shortest text that reads back as the same double.
TEST(ToValueTest, Floats) {
  struct Case {
    // The bounds of int64 are covered on both sides: -2^63 fits and prints as an Int, 2^63 does
    // not and prints as a Float. 0.1 + 0.2 needs 17 digits to be told from 0.3.
    double value;
    std::string literal;
    graphql::ValueKind kind;
  };
  const Case cases[] = {
      {5.0, "5", graphql::ValueKind::kInt},
      {0.0, "0", graphql::ValueKind::kInt},
      {-0.0, "-0.0", graphql::ValueKind::kFloat},
      {-3.0, "-3", graphql::ValueKind::kInt},
      {0.5, "0.5", graphql::ValueKind::kFloat},
      {1e-7, "1e-07", graphql::ValueKind::kFloat},
      {3.14159265, "3.14159265", graphql::ValueKind::kFloat},
      {0.1 + 0.2, "0.30000000000000004", graphql::ValueKind::kFloat},
      {-9223372036854775808.0, "-9223372036854775808", graphql::ValueKind::kInt},
      {9223372036854775808.0, "9.223372036854776e+18", graphql::ValueKind::kFloat},
      {12345678901234567890.0, "1.2345678901234567e+19", graphql::ValueKind::kFloat},
      {1e300, "1e+300", graphql::ValueKind::kFloat},
  };
  for (const Case& c : cases) {
    auto v = ToValue(prelude::PreludeSchema(), "", base::Value::Float(c.value));
    ASSERT_TRUE(v.ok()) << v.error().Message();
    EXPECT_EQ((*v)->String(), c.literal);
    EXPECT_EQ((*v)->kind, c.kind) << c.literal;
    if (c.kind == graphql::ValueKind::kFloat) {
      double back = 0;
      ASSERT_TRUE(graphql::ReadFloatLiteral((*v)->raw, &back));
      // Zero equals negative zero in this comparison, so the sign of -0.0 is proved by the literal
      // text above, not here.
      EXPECT_EQ(back, c.value) << c.literal;
    }
  }
}

TEST(ToValueTest, Failures) {
  const graphql::Schema& prelude = prelude::PreludeSchema();
  // ToValue has no literal for a date, at the top or nested. The messages grow from the inside
  // out: each level puts its own step in front, so at[k] comes before at[0] for the list under key
  // k.
  const base::Value date(base::Date{2024, 1, 2});
  struct Case {
    std::string type;
    base::Value value;
    std::string message;
  };
  const Case cases[] = {
      {"Date", date, "directive.ToValue(_, \"Date\", 2024-01-02) does not support type civil.Date"},
      {"", base::Value(base::List{base::Value::Int64(1), date}),
       "at[1]=2024-01-02: directive.ToValue(_, \"\", 2024-01-02) does not support type civil.Date"},
      {"", base::Value(base::Object{{"k", base::Value(base::List{date})}}),
       "at[k]=[2024-01-02]: at[0]=2024-01-02: directive.ToValue(_, \"\", 2024-01-02) does not support type "
       "civil.Date"},
      {"", base::Value::Float(std::numeric_limits<double>::quiet_NaN()),
       "directive.ToValue(_, \"\", NaN): no GraphQL literal holds a number that is not finite"},
      {"", base::Value::Float(-std::numeric_limits<double>::infinity()),
       "directive.ToValue(_, \"\", -Inf): no GraphQL literal holds a number that is not finite"},
  };
  for (const Case& c : cases) {
    auto v = ToValue(prelude, c.type, c.value);
    ASSERT_FALSE(v.ok()) << c.message;
    EXPECT_EQ(v.error().Message(), c.message);
  }
}

TEST(ToValueTest, MustValue) {
  EXPECT_EQ(MustValue(base::Value(base::Object{{"gt", base::Value::Int64(0)}}))->String(), "{gt:0}");
  // A plain string would come out quoted here, since MustValue has no type name to go by; EnumText
  // carries the choice itself.
  EXPECT_EQ(MustValue(base::Value(base::EnumText{"enum.VectorSimilarityMethod", "INNER_PRODUCT"}))->String(),
            "INNER_PRODUCT");
  // The pattern is a regular expression, so the parentheses are escaped. The status is 2 for a
  // broken invariant, against 1 for a catalogue that lacks a definition.
  EXPECT_EXIT(MustValue(base::Value(base::Date{2024, 1, 2})), ::testing::ExitedWithCode(2),
              "ToValue\\(_, _, 2024-01-02\\) = _, directive.ToValue");
}

}  // namespace
}  // namespace tessaro::directive
