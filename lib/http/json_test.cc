#include "lib/http/json.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "lib/http/testdata/echo.pb.h"

namespace http {
namespace {

using tessaro::httptest::SayRequest;
using tessaro::httptest::SayResponse;

TEST(JsonTest, DecodesTheFirstValueOnly) {
  struct Case {
    std::string body;
    std::string error;  // empty: decodes
    std::string name, operation;
  } cases[] = {
      {"", "", "", ""},
      {"  \n ", "", "", ""},
      {R"({"name":"n","operationName":"Q"})", "", "n", "Q"},
      {R"({"operation_name":"Q"})", "", "", "Q"},
      {R"({"operationName":"Q"} trailing text [)", "", "", "Q"},
      {R"({"operationName":"Q"}{"name":"x"})", "", "", "Q"},
      {R"({"unknown":{"deep":[1,2]},"name":"n"})", "", "n", ""},
      {R"({"name":null})", "", "", ""},
      {"not json", "invalid character", "", ""},
      {R"({"name":"a","name":"b"})", "duplicate field \"name\"", "", ""},
      {R"({"operationName":"a","operation_name":"b"})", "duplicate field \"operation_name\"", "", ""},
      {R"({"variables":{"x":1,"x":2}})", "duplicate field \"x\"", "", ""},
      {R"({"choice":{"none":true,"claims":{}}})", "oneof", "", ""},
      {R"({"count":"many"})", "count", "", ""},
      {R"({"name":1})", "name", "", ""},
      {R"({"name":"n")", "unexpected end of JSON input", "", ""},
  };
  for (const Case& c : cases) {
    SayRequest req;
    base::Error err = DecodeJson(c.body, &req);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.body << ": " << err.Message();
      EXPECT_EQ(req.name(), c.name) << c.body;
      EXPECT_EQ(req.operation_name(), c.operation) << c.body;
    } else {
      ASSERT_TRUE(err) << c.body;
      EXPECT_NE(err.Message().find(c.error), std::string::npos) << c.body << ": " << err.Message();
    }
  }
}

TEST(JsonTest, RefusesDeepNesting) {
  std::string deep = R"({"variables":{"a":)" + std::string(200, '[') + std::string(200, ']') + "}}";
  SayRequest req;
  EXPECT_TRUE(DecodeJson(deep, &req));
}

// Cut and mangled bodies fail cleanly or decode; nothing else.
TEST(JsonTest, MangledBodies) {
  const std::string good =
      R"({"name":"n","operationName":"Q","variables":{"a":[1,2.5e3,"x\u00e9\ud83d\ude00",null,true,{"b":{}}]},)"
      R"("choice":{"claims":{"sub":"u"},"flag":true},"count":-3,"tags":["a"],"mode":"LOUD","inner":{"a":"x"}})";
  SayRequest req;
  ASSERT_FALSE(DecodeJson(good, &req));
  EXPECT_EQ(req.variables().fields().at("a").list_value().values(2).string_value(), "x\u00e9\U0001F600");
  uint32_t seed = 1;
  auto next = [&seed] { return seed = seed * 1103515245 + 12345; };
  for (int i = 0; i < 5000; ++i) {
    std::string body = good;
    switch (next() % 3) {
      case 0: body.resize(next() % body.size()); break;
      case 1: body[next() % body.size()] = static_cast<char>(next() >> 8); break;
      default: body.insert(next() % body.size(), 1, "{}[]\",:\\"[next() % 8]);
    }
    SayRequest out;
    base::Error err = DecodeJson(body, &out);
    if (err) EXPECT_FALSE(err.Message().empty()) << body;
  }
}

TEST(JsonTest, PrintsEveryField) {
  SayResponse resp;
  EXPECT_EQ(*EncodeJson(resp),
            R"({"data":null,"items":[],"mode":"MODE_UNSPECIFIED","inner":null,"byKey":{},"text":""})");

  (*resp.mutable_data()->mutable_fields())["n"].set_number_value(1);
  (*resp.mutable_data()->mutable_fields())["s"].set_null_value({});
  resp.add_items()->set_message("boom");
  auto* item = resp.add_items();
  item->mutable_path()->add_values()->set_string_value("users");
  item->mutable_path()->add_values()->set_number_value(2);
  item->mutable_extensions();
  resp.set_mode(tessaro::httptest::LOUD);
  (*resp.mutable_by_key())["k"];
  resp.set_left("l");
  EXPECT_EQ(*EncodeJson(resp),
            R"({"data":{"n":1,"s":null},"items":[{"message":"boom","path":null,"extensions":null},)"
            R"({"message":"","path":["users",2],"extensions":{"a":""}}],"mode":"LOUD","inner":null,)"
            R"("byKey":{"k":{"a":""}},"text":"","left":"l"})");
}

TEST(JsonTest, StatusWithDetails) {
  EXPECT_EQ(StatusJson(12, "Method Not Allowed"), R"({"code":12,"message":"Method Not Allowed","details":[]})");
  google::protobuf::Any detail;
  google::protobuf::Value v;
  v.set_string_value("x");
  detail.PackFrom(v);
  // google.rpc.Status {1 code, 2 message, 3 details}, written by hand.
  std::string any = detail.SerializeAsString();
  std::string status = std::string("\x08\x03\x12\x01m\x1a", 6) + static_cast<char>(any.size()) + any;
  EXPECT_EQ(StatusJson(3, "bad \"x\"\n", status),
            R"({"code":3,"message":"bad \"x\"\n","details":[{"@type":"type.googleapis.com/google.protobuf.Value","value":"x"}]})");
  EXPECT_EQ(QuoteJson("a\xff" "b\x01"), "\"a\xEF\xBF\xBD" "b\\u0001\"");
}

}  // namespace
}  // namespace http
