/*
 * Checks how engine results and errors become protobuf messages, gRPC statuses and JSON text, and
 * how request extensions become the caller's identity. Most tests build a result with Err and
 * base::ParseJSON, convert it, and compare with a message parsed from protobuf text. FromResult is
 * the reference form: the largest test sends the same results through FromResultJSON and
 * FromResultWire too and demands the same answers. Failures come back as a grpc::Status while data
 * and errors go to a Response, so the tests look at both.
 */
#include "emulator/server/converters/converters.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "core/ev/ev.h"
#include "core/ev/exts/exts.h"
#include "google/rpc/status.pb.h"
#include "lib/base/value_json.h"
#include "lib/http/json.h"

namespace tessaro::converters {
namespace {

using google::protobuf::util::MessageDifferencer;
using grpc::StatusCode;

// A parse failure is recorded without ending the test, so the partly filled message is still
// returned and the caller's comparison goes on. Empty text is valid and gives a message with no
// field set.
template <class M>
M FromText(const std::string& text) {
  M m;
  if (!google::protobuf::TextFormat::ParseFromString(text, &m)) ADD_FAILURE() << "bad text: " << text;
  return m;
}

// Compares field by field, not by serialized bytes. A submessage present on one side alone is a
// difference, so a wanted text without `extensions` also demands that the converter sets none.
template <class M>
void ExpectProto(const M& got, const std::string& want) {
  EXPECT_TRUE(MessageDifferencer::Equals(got, FromText<M>(want)))
      << "got:  " << got.ShortDebugString() << "\nwant: " << want;
}

// Without extensions the pointer stays null, so these errors also run the converters over a
// missing map, not an empty one.
graphql::GQLErrorPtr Err(std::string message, graphql::Extensions ext = {}) {
  auto e = std::make_shared<graphql::GQLError>(std::move(message));
  if (!ext.empty()) e->extensions = std::make_shared<graphql::Extensions>(std::move(ext));
  return e;
}

TEST(ConvertersTest, FromError) {
  auto three_locations = Err("bad");
  three_locations->locations = {{3, 7}, {5, 1}, {9, 2}};
  auto path = Err("at path");
  path->path = {std::string("users"), 2, std::string("name")};
  // Extension values are matched by their C++ type, not by what they could be converted to. In the
  // case with `code` 5 the number equals NOT_FOUND, but it is an int and not a StatusCode, so it
  // is ignored, and with nothing else usable the message gets no extensions at all.
  const struct {
    std::string name;
    graphql::GQLErrorPtr err;
    std::string want;
  } cases[] = {
      {"only the first location is kept", three_locations, R"(message: "bad" locations { line: 3 column: 7 })"},
      {"indexes stay numbers", path,
       R"(message: "at path" path { values { string_value: "users" } values { number_value: 2 }
                                    values { string_value: "name" } })"},
      {"extensions the wire does not know leave none",
       Err("tagged", {{"errTag", ev::ErrorTag::BREAKING},
                      {"modelLocation", std::make_shared<ev::ModelLocation>(ev::ModelLocation{.Object = "User"})}}),
       R"(message: "tagged")"},
      {"an unknown warning level is 0 and alone leaves no extensions",
       Err("odd level", {{"warningLevel", static_cast<ev::WarningLevel>(17)}}), R"(message: "odd level")"},
      {"an unknown warning level beside a file",
       Err("odd level", {{"warningLevel", static_cast<ev::WarningLevel>(17)}, {"file", std::string("a.gql")}}),
       R"(message: "odd level" extensions { file: "a.gql" warning_level: WARNING_LEVEL_UNKNOWN })"},
      {"values of another kind are ignored",
       Err("untyped", {{"code", 5}, {"file", 3}, {"warningLevel", std::string("LOG_ONLY")}}), R"(message: "untyped")"},
      {"every known extension",
       Err("full", {{"file", std::string("schema/schema.gql")},
                    {"code", StatusCode::NOT_FOUND},
                    {"debugDetails", std::string("relation missing")},
                    {"resource", std::string("projects/p")},
                    {"warningLevel", ev::WarningLevel::REQUIRE_FORCE},
                    {"workarounds", std::vector<ev::Workaround>{{"drop it", "unused", "@col"}, {"keep", "", ""}}},
                    {"argInfo", std::string("ignored")}}),
       R"(message: "full" extensions {
            file: "schema/schema.gql" code: NOT_FOUND debug_details: "relation missing" resource: "projects/p"
            warning_level: REQUIRE_FORCE
            workarounds { description: "drop it" reason: "unused" replace: "@col" }
            workarounds { description: "keep" } })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectProto(FromError(*c.err), c.want);
  }
}

// The engine's enum and the wire's enum are separate types, so a value mapped to the wrong
// neighbour would still compile. The table pins the pairs one by one.
TEST(ConvertersTest, WarningLevelsByNumber) {
  const std::pair<ev::WarningLevel, wire::WarningLevel> cases[] = {
      {ev::WarningLevel::LOG_ONLY, wire::LOG_ONLY},
      {ev::WarningLevel::INTERACTIVE_ACK, wire::INTERACTIVE_ACK},
      {ev::WarningLevel::REQUIRE_ACK, wire::REQUIRE_ACK},
      {ev::WarningLevel::REQUIRE_FORCE, wire::REQUIRE_FORCE},
  };
  for (const auto& [level, want] : cases) {
    // An error converted without extensions would read here as the default message, with the
    // unknown level, and so fail the comparison.
    EXPECT_EQ(FromError(*Err("w", {{"warningLevel", level}})).extensions().warning_level(), want);
  }
}

TEST(ConvertersTest, FromErrorsKeepsOrder) {
  auto errs = FromErrors({Err("one"), Err("two"), Err("three")});
  // Ends the test on a wrong count, before the indexing below could run past the end.
  ASSERT_EQ(errs.size(), 3u);
  EXPECT_EQ(errs[0].message(), "one");
  EXPECT_EQ(errs[2].message(), "three");
}

// A failed status takes precedence over data: the result's data is dropped, and its errors travel
// in the status details instead of the Response.
TEST(ConvertersTest, StatusCarriesErrorsAsDetails) {
  result::Result res{.Status = result::Status{StatusCode::PERMISSION_DENIED, "unauthorized: no"},
                     .Errors = {Err("first", {{"code", StatusCode::PERMISSION_DENIED}}), Err("second")}};
  res.Data = std::make_shared<base::Object>(base::Object{{"ignored", base::Value(true)}});
  Response resp;
  grpc::Status st = FromResult(res, &resp);
  EXPECT_EQ(st.error_code(), StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(st.error_message(), "unauthorized: no");
  EXPECT_EQ(resp.data, nullptr);
  EXPECT_TRUE(resp.errors.empty());

  // By gRPC convention the binary details hold a serialized google.rpc.Status, which repeats the
  // code and message of the outer status. PERMISSION_DENIED is 7 there.
  google::rpc::Status rich;
  ASSERT_TRUE(rich.ParseFromString(st.error_details()));
  EXPECT_EQ(rich.code(), 7);
  EXPECT_EQ(rich.message(), "unauthorized: no");
  ASSERT_EQ(rich.details_size(), 2);
  const char* messages[] = {"first", "second"};
  for (int i = 0; i < 2; ++i) {
    // A client picks the message type for unpacking by the name after the last slash of the type
    // URL, so the full name is part of the contract with clients.
    EXPECT_EQ(rich.details(i).type_url(), "type.googleapis.com/halvorn.corvane.tessaro.http.GraphqlError");
    wire::GraphqlError e;
    ASSERT_TRUE(rich.details(i).UnpackTo(&e));
    EXPECT_EQ(e.message(), messages[i]);
  }
}

// With no errors to carry, the details stay an empty string; no google.rpc.Status is built merely
// to repeat the code and message.
TEST(ConvertersTest, StatusWithoutErrorsHasNoDetails) {
  Response resp;
  grpc::Status st = FromResult(result::Statusf(StatusCode::NOT_FOUND, "service %q not found", "s"), &resp);
  EXPECT_EQ(st.error_code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "service \"s\" not found");
  EXPECT_EQ(st.error_details(), "");
}

// A status that is set counts even when its code is OK: both the data and the errors are dropped.
// The results in the tests below leave the status unset, and there data and errors are kept.
TEST(ConvertersTest, OkStatusGivesEmptyResponse) {
  result::Result res{.Status = result::Status{StatusCode::OK, "fine"}, .Errors = {Err("dropped")}};
  res.Data = std::make_shared<base::Object>(base::Object{{"x", base::Value(1)}});
  Response resp;
  EXPECT_TRUE(FromResult(res, &resp).ok());
  EXPECT_EQ(resp.data, nullptr);
  EXPECT_TRUE(resp.errors.empty());
}

// Errors beside data are a partial success, so the call itself is OK. A JSON null becomes an
// explicit null_value, which keeps the `tags` key in the row, and the integer 1 becomes a double,
// the one number kind of a Struct.
TEST(ConvertersTest, DataAsStruct) {
  auto data = base::ParseJSON(R"({"users": [{"id": 1, "name": "Ann", "tags": null}], "count": 2.5, "ok": true})");
  ASSERT_TRUE(data.ok()) << data.error().Message();
  result::Result res{.Data = data->object(), .Errors = {Err("partial")}};
  Response resp;
  ASSERT_TRUE(FromResult(res, &resp).ok());
  ASSERT_NE(resp.data, nullptr);
  ExpectProto(*resp.data, R"(
    fields { key: "users" value { list_value { values { struct_value {
      fields { key: "id" value { number_value: 1 } }
      fields { key: "name" value { string_value: "Ann" } }
      fields { key: "tags" value { null_value: NULL_VALUE } } } } } } }
    fields { key: "count" value { number_value: 2.5 } }
    fields { key: "ok" value { bool_value: true } })");
  ASSERT_EQ(resp.errors.size(), 1u);

  wire::GraphqlResponse out;
  // MoveTo consumes the Response, so the checks on its parts come before this line.
  std::move(resp).MoveTo(&out);
  EXPECT_TRUE(out.has_data());
  EXPECT_EQ(out.errors_size(), 1);
}

// Null data with no status set is still a successful call. The data pointer stays null, so the
// reply can leave the field out instead of sending an empty Struct.
TEST(ConvertersTest, NoDataKeepsErrors) {
  result::Result res{.Errors = {Err("one"), Err("two")}};
  Response resp;
  ASSERT_TRUE(FromResult(res, &resp).ok());
  EXPECT_EQ(resp.data, nullptr);
  EXPECT_EQ(resp.errors.size(), 2u);
}

// The removal marker has no protobuf form, so the conversion fails after the result itself counted
// as a success. The cause is appended to a message naming the step, and no half-converted Struct
// is left in the Response.
TEST(ConvertersTest, DataThatIsNoStructFails) {
  result::Result res{.Data = std::make_shared<base::Object>(base::Object{{"gone", base::Value::Remove()}})};
  Response resp;
  grpc::Status st = FromResult(res, &resp);
  EXPECT_EQ(st.error_code(), StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(),
            "cannot convert the response data to a Struct message: "
            "cannot convert the removal marker to a protobuf value");
  EXPECT_EQ(resp.data, nullptr);
}

// The answers of the two transports over a table of exchanges: written
// straight to JSON for the gateway, the data reads the same as the JSON
// mapping of its Struct (here with keys already in byte order, so the texts
// are equal), and written straight to the Struct's encoding for gRPC, the
// message reads as the one with the Struct; what the direct forms cannot
// write goes the Struct's way.
TEST(ConvertersTest, JsonAnswersAreTheStructAnswers) {
  // Only for literals known to be valid JSON objects: the parse result is unwrapped without a
  // check.
  auto parse = [](const std::string& json) { return base::ParseJSON(json).value().object(); };
  auto with_code = Err("denied", {{"code", grpc::StatusCode::PERMISSION_DENIED}, {"file", std::string("q.gql")}});
  with_code->path = {std::string("movies"), 0, std::string("title")};
  with_code->locations = {{2, 3}};
  auto warn = Err("careful", {{"warningLevel", ev::WarningLevel::REQUIRE_ACK},
                              {"workarounds", std::vector<ev::Workaround>{{"d", "r", "w"}}},
                              {"debugDetails", std::string("SQL: <x>")}});
  struct Exchange {
    std::string name;
    result::Result res;
    bool direct;  // the data is written straight to JSON
  };
  std::vector<Exchange> table;
  // The table entry shares the data pointer, so a row can be edited through table.back() right
  // after it is added. The rows below use this to put in values that JSON text cannot express.
  auto add = [&](std::string name, std::shared_ptr<base::Object> data, graphql::ErrorList errs, bool direct) {
    result::Result r;
    r.Data = std::move(data);
    r.Errors = std::move(errs);
    table.push_back({std::move(name), std::move(r), direct});
  };
  // The texts hold characters on which JSON writers tend to differ: U+2028 and angle brackets,
  // which some escape, and a surrogate pair that is a single four-byte character in UTF-8.
  add("rows", parse(R"({"movies":[{"id":"0a1b","rating":4.5,"tags":["a","\u2028<b>"],"title":"Heat"},)"
                    R"({"id":"ff","rating":null,"tags":[],"title":"caf\u00e9 \ud83d\ude00"}]})"),
      {}, true);
  add("partial data and errors", parse(R"({"a":null,"b":{"n":-2147483648,"x":1e21}})"), {with_code, warn}, true);
  // An empty object is still data, so it must be written as such and not taken for a missing one.
  add("an empty object", std::make_shared<base::Object>(), {}, true);
  add("numbers beyond a double's integers", parse(R"({"big":1})"), {}, true);
  // This is 2^53 + 1, which a double cannot hold; it rounds to 9007199254740992. A Struct has only
  // doubles, so the direct JSON has to show the rounded number as well for the texts to be equal.
  table.back().res.Data->Set("big", base::Value::Int64(9007199254740993));
  // The flag is true although nothing is written, which is why the checks below combine it with a
  // test for non-null data.
  add("no data", nullptr, {with_code}, true);
  // The keys are parsed first so that they stand in byte order. Set then replaces the zeros with
  // kinds of value that JSON has no literal for.
  add("every kind",
      parse(R"({"at":0,"bytes":0,"date":0,"e":"","f":false,"i":0,"l":[null,[],{}],"long text":0,"n":null,"o":{},)"
            R"("t":true,"uuid":0,"vector":0})"),
      {}, true);
  table.back().res.Data->Set("at", base::Value(base::Timestamp{absl::FromUnixSeconds(1700000000), 3600}));
  // The length is given because the literal starts with a zero byte, at which a plain C string
  // would end and leave nothing.
  table.back().res.Data->Set("bytes", base::Value::Bytes(std::string("\x00\xff", 2)));
  table.back().res.Data->Set("date", base::Value(base::Date{2024, 2, 29}));
  // At 300 bytes the text needs a two-byte length in the Struct encoding, where anything up to 127
  // bytes would need one.
  table.back().res.Data->Set("long text", base::Value(std::string(300, 'x')));
  table.back().res.Data->Set("uuid", base::Value(base::UUID::Parse("0a1b2c3d-0000-4000-8000-00000000000f").value()));
  table.back().res.Data->Set("vector", base::Value::Vector({0.5, -1, 3e300}));
  add("a NaN takes the Struct's way", parse(R"({"f":1})"), {}, false);
  // JSON has no number for NaN. Both direct outputs must then stay unset and the Struct be filled
  // in the message instead.
  table.back().res.Data->Set("f", base::Value(std::nan("")));
  add("text that is not UTF-8 takes the Struct's way", parse(R"({"s":1})"), {}, false);
  // The byte 0xff occurs in no valid UTF-8 text, while protobuf string fields are meant to hold
  // UTF-8.
  table.back().res.Data->Set("s", base::Value("bad \xff"));
  add("the removal marker fails alike", parse(R"({"r":1})"), {}, false);
  table.back().res.Data->Set("r", base::Value::Remove());
  table.push_back({"a status", result::Statusf(grpc::StatusCode::NOT_FOUND, "no such connector"), false});
  // Errors are attached so that the status details compared below are not empty.
  table.back().res.Errors = {with_code};

  // Each exchange goes through the three converters in turn. They share the one const result, so
  // none may consume its data or errors.
  for (const Exchange& x : table) {
    SCOPED_TRACE(x.name);
    Response struct_parts;
    grpc::Status struct_status = FromResult(x.res, &struct_parts);
    wire::GraphqlResponse struct_msg;
    std::move(struct_parts).MoveTo(&struct_msg);

    Response json_parts;
    std::string data;
    grpc::Status json_status = FromResultJSON(x.res, &json_parts, &data);
    wire::GraphqlResponse json_msg;
    std::move(json_parts).MoveTo(&json_msg);

    // gRPC's answer: the data's Struct encoded straight from the result
    // after the rest of the message reads as the Struct answer.
    Response wire_parts;
    // Presence is told by the optional, not by the length: an empty Struct encodes to zero bytes,
    // yet it is data.
    std::optional<std::string> encoded;
    grpc::Status wire_status = FromResultWire(x.res, &wire_parts, &encoded);
    wire::GraphqlResponse wire_msg;
    std::move(wire_parts).MoveTo(&wire_msg);
    EXPECT_EQ(wire_status.error_code(), struct_status.error_code());
    EXPECT_EQ(wire_status.error_details(), struct_status.error_details());
    EXPECT_EQ(encoded.has_value(), x.direct && x.res.Data != nullptr);
    if (encoded) {
      EXPECT_FALSE(wire_msg.has_data());
      // The rest of the message is serialized first and the data appended behind it. Protobuf
      // parsers accept fields in any order, so field 1 may follow the errors.
      std::string wire_bytes = wire_msg.SerializeAsString();
      wire_bytes += '\x0a';  // data = 1, length-delimited
      // Writes the length as a varint, seven bits at a time with the lowest first, and the high
      // bit set while more follow. A length of 300 gives 0xac, then 0x02. The exit test comes
      // after the write, so a length of zero still yields its one byte.
      for (size_t n = encoded->size();; n >>= 7) {
        wire_bytes += static_cast<char>(n < 0x80 ? n : (n & 0x7f) | 0x80);
        if (n < 0x80) break;
      }
      wire_bytes += *encoded;
      ASSERT_TRUE(wire_msg.ParseFromString(wire_bytes));
    }
    // NaN differs from itself by default, which would fail the NaN row even for identical
    // messages. The differencer does not own the comparator, so the comparator is declared first
    // and outlives it.
    google::protobuf::util::DefaultFieldComparator nan_equal;
    nan_equal.set_treat_nan_as_equal(true);
    google::protobuf::util::MessageDifferencer same;
    same.set_field_comparator(&nan_equal);
    EXPECT_TRUE(same.Compare(wire_msg, struct_msg)) << wire_msg.DebugString() << "\nwant " << struct_msg.DebugString();

    EXPECT_EQ(json_status.error_code(), struct_status.error_code());
    EXPECT_EQ(json_status.error_message(), struct_status.error_message());
    EXPECT_EQ(json_status.error_details(), struct_status.error_details());
    EXPECT_EQ(!data.empty(), x.direct && x.res.Data != nullptr);
    // The data may stand in the message or in the text, but not in both, or the JSON answer would
    // carry the field twice.
    EXPECT_FALSE(json_msg.has_data() && !data.empty());
    http::JsonFields given;
    if (!data.empty()) given.emplace_back("data", data);
    base::Result<std::string> old_text = http::EncodeJson(struct_msg);
    base::Result<std::string> new_text = http::EncodeJson(json_msg, given);
    // Encoding may fail for data that JSON cannot express. The two ways then have to fail
    // together, and there are no texts to compare.
    ASSERT_EQ(new_text.ok(), old_text.ok());
    if (old_text.ok()) {
      EXPECT_EQ(*new_text, *old_text);
    }
  }

  // Keys come out in the result's order, which is the selection's.
  result::Result ordered;
  ordered.Data = parse(R"({"zeta":{"b":1,"a":2},"alpha":[]})");
  Response parts;
  std::string data;
  ASSERT_TRUE(FromResultJSON(ordered, &parts, &data).ok());
  EXPECT_EQ(data, R"({"zeta":{"b":1,"a":2},"alpha":[]})");
  std::optional<std::string> encoded;
  ASSERT_TRUE(FromResultWire(ordered, &parts, &encoded).ok());
  ASSERT_TRUE(encoded.has_value());
  EXPECT_LT(encoded->find("zeta"), encoded->find("alpha"));
  // Looks for whole key records, tag 0x0a and length 1 before the letter, because a bare "a" would
  // already match inside "zeta". The literals are split because a and b are hex digits and would
  // otherwise be read as part of the \x01 escape.
  EXPECT_LT(encoded->find("\x0a\x01"
                          "b"),
            encoded->find("\x0a\x01"
                          "a"));  // the keys' records
}

// Absent extensions and extensions without impersonation both mean the administrator. Once
// `impersonate` is present it has to name a kind, and an explicit false is told apart from a kind
// that was left out.
TEST(ConvertersTest, RequestExtensionsToAuth) {
  const std::string invalid = "rpc error: code = InvalidArgument desc = ";
  const struct {
    std::string name;
    std::optional<std::string> ext;  // text form; none for no extensions
    std::string auth;                // Auth::String() when it succeeds
    std::string error;
  } cases[] = {
      {"no extensions", std::nullopt, "admin", ""},
      {"no impersonation", "", "admin", ""},
      {"unauthenticated", "impersonate { unauthenticated: true }", "public", ""},
      {"unauthenticated false", "impersonate { unauthenticated: false }", "",
       invalid + "impersonate.unauthenticated should only be set to true but received false"},
      {"claims",
       R"(impersonate { auth_claims { fields { key: "sub" value { string_value: "u1" } } } })",
       R"(admin impersonating user of {"UID":"u1","Token":{"sub":"u1"}})", ""},
      {"empty claims", "impersonate { auth_claims {} }", "",
       invalid + "impersonate.authClaims is invalid: missing required 'sub' in the auth claims"},
      {"sub that is no text",
       R"(impersonate { auth_claims { fields { key: "sub" value { number_value: 1 } } } })", "",
       invalid + "impersonate.authClaims is invalid: missing required 'sub' in the auth claims"},
      {"no kind", "impersonate { include_debug_details: true }", "",
       invalid + "impersonate.kind must be set to `unauthenticated` or `auth_claims` but received <nil>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<wire::GraphqlRequestExtensions> ext;
    if (c.ext) ext = FromText<wire::GraphqlRequestExtensions>(*c.ext);
    // A null pointer stands for absent extensions, while the empty text of the second case gives a
    // pointer to an empty message.
    auto auth = RequestExtensionsToAuth(ext ? &*ext : nullptr);
    if (c.error.empty()) {
      ASSERT_TRUE(auth.ok()) << auth.error().Message();
      EXPECT_EQ(auth->String(), c.auth);
    } else {
      ASSERT_FALSE(auth.ok());
      EXPECT_EQ(auth.error().Message(), c.error);
      // The error's own text starts with the code in words, whereas a grpc::Status holds the code
      // separately. StatusOf must therefore cut the prefix, and putting it back has to give the
      // full text again.
      grpc::Status st = StatusOf(auth.error());
      EXPECT_EQ(st.error_code(), StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(invalid + st.error_message(), c.error);
    }
  }
}

// A default error means no error and maps to OK. An error that carries no gRPC code becomes
// UNKNOWN, with the text of the whole chain as its message.
TEST(ConvertersTest, StatusOfPlainError) {
  EXPECT_TRUE(StatusOf(base::Error()).ok());
  grpc::Status st = StatusOf(base::Errorf("wrapped: %w", base::New("cause")));
  EXPECT_EQ(st.error_code(), StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "wrapped: cause");
}

}  // namespace
}  // namespace tessaro::converters
