// Request variables reach the database as they were sent. A table of values
// (cases.json) for variables of every built-in scalar, with list, non-null
// and input-object wrappers, is coerced by the reference implementation
// (npm graphql, oracle.mjs) and by a real `tessaro dev`, in memory and on
// PostgreSQL: each value goes in through a connector's mutation and through
// ad-hoc GraphQL, over HTTP/JSON and over gRPC, and is read back the same
// way. The two must accept the same values, and what is read back is what
// the reference coerced (the system's own scalars: what the row's "want"
// says). A refused value stores nothing.
//
// Where the answers may differ, by design:
// - The reference reads JSON numbers as doubles first; HTTP/JSON bodies here
//   keep a number's text, so an integer-typed variable is judged on the
//   number as written ("unlike" rows say why).
// - gRPC carries numbers as doubles: an Int64 given as a number of magnitude
//   2^53 or more cannot be known exactly and is refused, and numbers inside
//   Any compare as doubles.

#include <gmock/gmock.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/server/api/v1/connector_service.grpc.pb.h"
#include "emulator/server/api/v1/graphql_service.grpc.pb.h"
#include "lib/base/number.h"
#include "lib/base/value_json.h"
#include "lib/http/test_client.h"
#include "tests/testutil/dev_process.h"
#include "tests/testutil/pg_scratch.h"
#include "tests/testutil/subprocess.h"

namespace {

namespace fs = std::filesystem;
namespace v1 = ::halvorn::corvane::tessaro::v1;
using ::testing::HasSubstr;

constexpr char kSchema[] = R"(
type Holder @table {
  tag: String!
  i: Int
  i64: Int64
  f: Float
  s: String
  b: Boolean
  u: UUID
  d: Date
  ts: Timestamp
  a: Any
  il: [Int!]
  sl: [String!]
  fl: [Float!]
  i64l: [Int64!]
}

type Counter @table(key: "n") {
  n: Int64!
}
)";
constexpr char kColumns[] = "i i64 f s b u d ts a il sl fl i64l";
// The rows that input-object cases look up by key.
constexpr char kKeyRows[] = R"(mutation {
  holder_insert(data: {id: "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", tag: "key"})
  counter_insert(data: {n: "9007199254740993"})
})";
// What a key lookup selects, by the object a key type names.
const std::map<std::string, std::string>& KeyFields() {
  static const auto* fields = new std::map<std::string, std::string>{{"Holder", "tag"}, {"Counter", "n"}};
  return *fields;
}

struct Row {
  std::string type;
  std::optional<std::string> value;  // JSON text; none: the variable is not given
  std::optional<std::string> want;   // JSON text read back, or "refused"
  std::string unlike;                // why HTTP/JSON answers unlike the reference
  std::string error;                 // a text our refusal holds
};

// What a path must answer: refused, or accepted with this value read back.
struct Expect {
  bool accepted = false;
  base::Value value;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

base::Value Exact(const std::string& json) {
  base::Result<base::Value> v = base::ParseJSON(json, {.numbers = base::JSONParseOptions::Numbers::kExact});
  EXPECT_TRUE(v.ok()) << json;
  return v.ok() ? *v : base::Value();
}

bool IsNumber(const base::Value& v) { return v.is_float() || v.is_int() || v.is_int64() || v.is_number(); }

// The decimal a number stands for (a Float: its shortest text).
std::optional<base::Decimal> DecimalOf(const base::Value& v) {
  if (v.is_number()) return base::ParseDecimal(v.number().text);
  base::Result<std::string> text = base::ToJSON(v);
  return text.ok() ? base::ParseDecimal(*text) : std::nullopt;
}

double DoubleOf(const base::Value& v) {
  if (v.is_number()) return v.number().ToDouble();
  if (v.is_int()) return v.int_value();
  if (v.is_int64()) return static_cast<double>(v.int64_value());
  return v.float_value();
}

// Equal values; numbers by the decimal they denote, or, for what travelled
// as doubles, by their doubles.
bool Same(const base::Value& a, const base::Value& b, bool doubles) {
  if (IsNumber(a) && IsNumber(b)) return doubles ? DoubleOf(a) == DoubleOf(b) : DecimalOf(a) == DecimalOf(b);
  if (a.is_list() && b.is_list()) {
    if (a.list()->size() != b.list()->size()) return false;
    for (size_t i = 0; i < a.list()->size(); ++i) {
      if (!Same((*a.list())[i], (*b.list())[i], doubles)) return false;
    }
    return true;
  }
  if (a.is_object() && b.is_object()) {
    if (a.object()->size() != b.object()->size()) return false;
    for (const auto& [k, e] : *a.object()) {
      const base::Value* f = b.object()->Find(k);
      if (f == nullptr || !Same(e, *f, doubles)) return false;
    }
    return true;
  }
  return base::DeepEqual(a, b);
}

// Whether a JSON text holds a number a double cannot tell from its
// neighbours (magnitude 2^53 or more).
bool HasWideNumber(const base::Value& v) {
  if (IsNumber(v)) return std::fabs(DoubleOf(v)) >= 9007199254740992.0;
  if (v.is_list()) {
    for (const base::Value& e : *v.list()) {
      if (HasWideNumber(e)) return true;
    }
  }
  if (v.is_object()) {
    for (const auto& [k, e] : *v.object()) {
      if (HasWideNumber(e)) return true;
    }
  }
  return false;
}

// The innermost type name of a declared type.
std::string NamedType(const std::string& type) {
  std::string out;
  for (char c : type) {
    if (c != '[' && c != ']' && c != '!') out += c;
  }
  return out;
}

// Whether a declared type holds Int64 values (an Int64, a list of them, or a
// key of Int64 fields).
bool HoldsInt64(const std::string& type) { return NamedType(type) == "Int64" || NamedType(type) == "Counter_Key"; }

// The column a declared type is stored in: the scalar's or its list's (the
// generated inputs take lists of non-null elements only); empty for an input
// object.
std::string ColumnOf(const std::string& type) {
  static const std::map<std::string, std::string> kBase = {
      {"Int", "i"}, {"Int64", "i64"}, {"Float", "f"}, {"String", "s"}, {"Boolean", "b"},
      {"UUID", "u"}, {"Date", "d"},   {"Timestamp", "ts"}, {"Any", "a"}};
  auto it = kBase.find(NamedType(type));
  if (it == kBase.end()) return "";
  return type.empty() || type[0] != '[' ? it->second : it->second + "l";
}

// An operation name for a declared type: "[Int!]!" gives "SetLIntNN".
std::string OperationOf(const std::string& type) {
  if (ColumnOf(type).empty()) return "KeyGet" + NamedType(type).substr(0, NamedType(type).find('_'));
  std::string out = "Set";
  for (char c : type) out += c == '[' ? "L" : c == '!' ? "N" : c == ']' ? "" : std::string(1, c);
  return out;
}

std::string OperationText(const std::string& type) {
  const std::string name = OperationOf(type);
  if (name.starts_with("KeyGet")) {
    std::string object = name.substr(6);
    std::string field = object;
    field[0] = static_cast<char>(std::tolower(field[0]));
    return "query " + name + "($v: " + type + ") @auth(level: PUBLIC) { " + field + "(key: $v) { " +
           KeyFields().at(object) + " } }";
  }
  return "mutation " + name + "($tag: String!, $v: " + type + ") @auth(level: PUBLIC) { holder_insert(data: {tag: $tag, " +
         ColumnOf(type) + ": $v}) }";
}

std::string ReadText() {
  return std::string("query Get($tag: String!) @auth(level: PUBLIC) { holders(where: {tag: {eq: $tag}}) { ") +
         kColumns + " } }";
}

std::vector<Row> LoadRows(const std::string& path) {
  std::vector<Row> rows;
  nlohmann::json all = nlohmann::json::parse(ReadFile(path));
  for (const auto& r : all) {
    Row row;
    row.type = r["type"];
    if (r.contains("value")) row.value = r["value"].get<std::string>();
    if (r.contains("want")) row.want = r["want"].get<std::string>();
    if (r.contains("unlike")) row.unlike = r["unlike"];
    if (r.contains("error")) row.error = r["error"];
    rows.push_back(std::move(row));
  }
  return rows;
}

// What one call answered: refused (a failed call, or errors), or its data.
struct Answer {
  bool ok = false;
  base::Value data;
  std::string errors;  // texts, for messages
};

// One path: the protocol and the kind of request.
struct Path {
  bool grpc;
  bool adhoc;
  std::string Name() const { return std::string(grpc ? "gRPC" : "HTTP/JSON") + (adhoc ? " ad hoc" : " connector"); }
};

class Service {
 public:
  Service(const testutil::DevProcess& dev, std::string id) : dev_(dev), id_(std::move(id)) {
    channel_ = grpc::CreateChannel("127.0.0.1:" + dev.port(), grpc::InsecureChannelCredentials());
    connector_ = v1::ConnectorService::NewStub(channel_);
    graphql_ = v1::GraphqlService::NewStub(channel_);
  }

  // `variables` is a JSON object's text.
  Answer Call(const Path& path, const std::string& operation, const std::string& text, bool mutation,
              const std::string& variables) const {
    return path.grpc ? CallGrpc(path.adhoc, operation, text, mutation, variables)
                     : CallHttp(path.adhoc, operation, text, mutation, variables);
  }

  http::testing::Reply Post(const std::string& target, const std::string& body) const {
    return http::testing::Fetch(dev_.port(), "POST", target, body, {{"Content-Type", "application/json"}});
  }
  std::string Resource() const { return "projects/p/locations/l/services/" + id_; }

 private:
  Answer CallHttp(bool adhoc, const std::string& operation, const std::string& text, bool mutation,
                  const std::string& variables) const {
    std::string body = "{\"operationName\":" + nlohmann::json(operation).dump() + ",\"variables\":" + variables;
    std::string target = "/v1/" + Resource();
    if (adhoc) {
      body += ",\"query\":" + nlohmann::json(text).dump();
      target += ":executeGraphql";
    } else {
      target += std::string("/connectors/c:") + (mutation ? "executeMutation" : "executeQuery");
    }
    http::testing::Reply r = Post(target, body + "}");
    Answer a;
    base::Result<base::Value> got = base::ParseJSON(r.body, {.numbers = base::JSONParseOptions::Numbers::kExact});
    if (!got.ok() || !got->is_object()) {
      a.errors = std::to_string(r.status) + " " + r.body;
      return a;
    }
    const base::Value* errors = got->object()->Find("errors");
    a.ok = r.status == 200 && (errors == nullptr || errors->is_null() || errors->list()->empty());
    a.errors = r.body;
    if (const base::Value* data = got->object()->Find("data")) a.data = *data;
    return a;
  }

  Answer CallGrpc(bool adhoc, const std::string& operation, const std::string& text, bool mutation,
                  const std::string& variables) const {
    google::protobuf::Struct vars;
    // A client's JSON through the Struct: every number a double.
    EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(variables, &vars).ok()) << variables;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    grpc::Status st;
    google::protobuf::Struct data;
    std::string errors;
    auto send = [&](auto& stub, auto method, auto req, auto resp) {
      req.set_operation_name(operation);
      *req.mutable_variables() = vars;
      st = ((*stub).*method)(&ctx, req, &resp);
      data = resp.data();
      for (const auto& e : resp.errors()) errors += e.message() + "\n";
    };
    const std::string connector = Resource() + "/connectors/c";
    if (adhoc) {
      v1::GraphqlRequest req;
      req.set_name(Resource());
      req.set_query(text);
      send(graphql_, &v1::GraphqlService::Stub::ExecuteGraphql, req, v1::GraphqlResponse());
    } else if (mutation) {
      v1::ExecuteMutationRequest req;
      req.set_name(connector);
      send(connector_, &v1::ConnectorService::Stub::ExecuteMutation, req, v1::ExecuteMutationResponse());
    } else {
      v1::ExecuteQueryRequest req;
      req.set_name(connector);
      send(connector_, &v1::ConnectorService::Stub::ExecuteQuery, req, v1::ExecuteQueryResponse());
    }
    Answer a;
    a.ok = st.ok() && errors.empty();
    a.errors = st.ok() ? errors : st.error_message() + "\n" + errors;
    a.data = base::FromProtoStruct(data);
    return a;
  }

  const testutil::DevProcess& dev_;
  std::string id_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<v1::ConnectorService::Stub> connector_;
  std::unique_ptr<v1::GraphqlService::Stub> graphql_;
};

class VariablesE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rows_ = new std::vector<Row>(LoadRows(TESSARO_SOURCE_DIR "/tests/variables/cases.json"));
    const std::string node = NODE_PROGRAM;
    if (node.empty() || node.ends_with("NOTFOUND") || !fs::exists(TESSARO_SOURCE_DIR "/tests/node_modules/graphql")) {
      return;
    }
    testutil::RunResult r = testutil::Run({"/usr/bin/timeout", "60", node, TESSARO_SOURCE_DIR "/tests/variables/oracle.mjs",
                                           TESSARO_SOURCE_DIR "/tests/variables/cases.json"});
    if (r.status != 0) {
      oracle_failure_ = new std::string(r.out + r.err);
      return;
    }
    oracle_ = new nlohmann::json(nlohmann::json::parse(r.out));
  }

  void SetUp() override {
    if (oracle_failure_ != nullptr) FAIL() << "the reference failed: " << *oracle_failure_;
    if (oracle_ == nullptr) GTEST_SKIP() << "node or the npm graphql package is missing (run scripts/bootstrap)";
    ASSERT_EQ(oracle_->size(), rows_->size());
    dev_ = std::make_unique<testutil::DevProcess>(TESSARO_BIN, std::vector<std::string>{});
    ASSERT_TRUE(dev_->Started()) << dev_->Log();
  }

  // What a path must answer for row `i`.
  Expect Expected(size_t i, const Path& path) const {
    const Row& row = (*rows_)[i];
    const nlohmann::json& ref = (*oracle_)[i];
    Expect e;
    e.accepted = ref["accepted"];
    if (e.accepted) e.value = ref.contains("value") ? Exact(ref["value"].dump()) : base::Value();
    // Where HTTP/JSON keeps a number the reference rounds first, the
    // reference must answer otherwise (else the row says nothing).
    if (!row.unlike.empty() && !path.grpc) {
      EXPECT_NE(e.accepted, row.want != "refused") << "the reference agrees with the row marked unlike it";
    }
    if (row.want && (!path.grpc || row.unlike.empty())) {
      if (*row.want == "refused") {
        e.accepted = false;
      } else {
        EXPECT_TRUE(e.accepted) << row.type << " " << row.value.value_or("") << ": the reference refuses the wrappers";
        e.value = Exact(*row.want);
      }
    }
    // gRPC: a number of magnitude 2^53 or more is a double that stands for
    // several integers, which no Int64 may take.
    if (path.grpc && HoldsInt64(row.type) && row.value && HasWideNumber(Exact(*row.value))) {
      e.accepted = false;
    }
    return e;
  }

  // Runs every row on the service `id` (set up with `connection_string`,
  // in memory when empty) through every path.
  void RunTable(const std::string& id, const std::string& connection_string) {
    nlohmann::json files = nlohmann::json::array();
    std::string operations = ReadText() + "\n";
    std::set<std::string> names;
    for (const Row& row : *rows_) {
      if (names.insert(OperationOf(row.type)).second) operations += OperationText(row.type) + "\n";
    }
    nlohmann::json setup = {{"serviceId", id},
                            {"schema", {{"files", {{{"path", "schema.gql"}, {"content", kSchema}}}}}},
                            {"connectors", {{"c", {{"files", {{{"path", "ops.gql"}, {"content", operations}}}}}}}}};
    if (!connection_string.empty()) setup["connectionString"] = connection_string;
    Service svc(*dev_, id);
    http::testing::Reply r = svc.Post("/setupSchema", setup.dump());
    ASSERT_EQ(r.status, 200) << r.body << dev_->Log();
    if (connection_string.empty()) {
      ASSERT_EQ(svc.Post("/emulator/configure", R"({"useDummy":true})").status, 200);
    }
    Answer keys = svc.Call({false, true}, "", kKeyRows, true, "{}");
    ASSERT_TRUE(keys.ok) << keys.errors;

    const std::vector<Path> paths = {{false, false}, {false, true}, {true, false}, {true, true}};
    int checked = 0;
    for (size_t i = 0; i < rows_->size(); ++i) {
      const Row& row = (*rows_)[i];
      for (const Path& path : paths) {
        const std::string tag = id + "-" + std::to_string(i) + "-" + path.Name();
        SCOPED_TRACE(row.type + " " + row.value.value_or("(not given)") + " over " + path.Name());
        Expect want = Expected(i, path);
        const bool key_case = ColumnOf(row.type).empty();
        std::string variables = key_case ? "{" : "{\"tag\":" + nlohmann::json(tag).dump();
        if (row.value) variables += std::string(key_case ? "" : ",") + "\"v\":" + *row.value;
        variables += "}";
        const std::string op = OperationOf(row.type);
        Answer wrote = svc.Call(path, op, OperationText(row.type), !key_case, variables);
        ++checked;
        if (!want.accepted) {
          EXPECT_FALSE(wrote.ok) << "accepted, the reference refuses";
          if (!row.error.empty()) {
            EXPECT_THAT(wrote.errors, HasSubstr(row.error));
          }
          if (path.grpc && HoldsInt64(row.type) && row.value && HasWideNumber(Exact(*row.value))) {
            EXPECT_THAT(wrote.errors, HasSubstr("send Int64 values as strings"));
          }
        } else {
          EXPECT_TRUE(wrote.ok) << "refused: " << wrote.errors;
        }
        if (key_case) {
          // The row the key names, as the row's "want" says.
          if (want.accepted && wrote.ok) {
            std::string field = OperationOf(row.type).substr(6);
            field[0] = static_cast<char>(std::tolower(field[0]));
            const base::Value* found = wrote.data.is_object() ? wrote.data.object()->Find(field) : nullptr;
            ASSERT_NE(found, nullptr) << wrote.errors;
            EXPECT_TRUE(Same(*found, want.value, true)) << *base::ToJSON(*found);
          }
          continue;
        }
        // Read back the same way; a refused value left no row.
        Answer read = svc.Call(path, "Get", ReadText(), false, "{\"tag\":" + nlohmann::json(tag).dump() + "}");
        ASSERT_TRUE(read.ok) << read.errors;
        const base::Value* holders = read.data.object()->Find("holders");
        ASSERT_TRUE(holders != nullptr && holders->is_list()) << read.errors;
        if (!want.accepted) {
          EXPECT_TRUE(holders->list()->empty()) << "stored: " << *base::ToJSON(*holders);
          continue;
        }
        ASSERT_EQ(holders->list()->size(), 1u);
        const base::Value* got = (*holders->list())[0].object()->Find(ColumnOf(row.type));
        ASSERT_NE(got, nullptr);
        // Typed numbers come back as doubles whatever the protocol; numbers
        // inside Any as written over HTTP/JSON.
        EXPECT_TRUE(Same(*got, want.value, path.grpc || ColumnOf(row.type) != "a"))
            << "read back " << *base::ToJSON(*got) << ", want " << *base::ToJSON(want.value);
      }
    }
    EXPECT_EQ(checked, static_cast<int>(rows_->size() * paths.size()));
  }

  static std::vector<Row>* rows_;
  static nlohmann::json* oracle_;
  static std::string* oracle_failure_;
  std::unique_ptr<testutil::DevProcess> dev_;
};

std::vector<Row>* VariablesE2eTest::rows_ = nullptr;
nlohmann::json* VariablesE2eTest::oracle_ = nullptr;
std::string* VariablesE2eTest::oracle_failure_ = nullptr;

TEST_F(VariablesE2eTest, InMemory) { RunTable("vmem", ""); }

TEST_F(VariablesE2eTest, OnPostgres) {
  auto db = testutil::ScratchDB::Create();
  if (!db) GTEST_SKIP() << "no PostgreSQL server";
  RunTable("vpg", db->conninfo());
}

}  // namespace
