/*
 * Checks the conversion of protobuf messages to and from JSON, and of plain values to JSON,
 * largely by doing the work twice and comparing. EncodeJson and DecodeJson run beside
 * internal::RuntimeEncodeJson and internal::RuntimeDecodeJson on the same input, and both have to
 * agree on success and result, down to the error text when decoding. Values written by
 * AppendValueJson are compared with the same data carried as a Struct. Other tests pin exact
 * output or fragments of error texts. Mangled inputs come from generators with fixed seeds, so a
 * failing body turns up again on the next run.
 */
#include "lib/http/json.h"

#include <cmath>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "lib/base/value_json.h"
#include "lib/http/testdata/echo.pb.h"

namespace http {
namespace {

using tessaro::httptest::Scalars;
using tessaro::httptest::SayRequest;
using tessaro::httptest::SayResponse;

// An object with its keys sorted at every depth, as a Struct gives them.
base::Value Sorted(const base::Value& v) {
  // A list keeps its order; it is rebuilt only because objects inside it may need sorting.
  if (v.is_list()) {
    base::List out;
    for (const base::Value& e : *v.list()) out.push_back(Sorted(e));
    return base::Value(std::move(out));
  }
  if (!v.is_object()) return v;
  base::Object out;
  // An Object keeps the order in which keys are set, so setting them in sorted order is what sorts
  // the copy. Find cannot miss here, as the keys come from the same object.
  for (const std::string& k : v.object()->SortedKeys()) out.Set(k, Sorted(*v.object()->Find(k)));
  return base::Value(std::move(out));
}

// The variables read straight into values are what the Struct the message
// path decodes gives, but for numbers, which keep every digit, whichever way
// the body goes; errors are the same.
TEST(JsonTest, StructFieldAsValuesMatchesTheStructPath) {
  // The descriptor names the field to divert; it is looked up by its name in the proto, not by its
  // JSON name.
  const auto* field = SayRequest::descriptor()->FindFieldByName("variables");
  const std::string bodies[] = {
      R"({"name":"n","variables":{"b":1,"a":[true,null,"x",{"z":2.5,"y":-3}],"c":{}}})",
      R"({"variables":{}})",
      R"({"name":"n"})",
      "",
      R"({"variables":{"big":12345678901234567890,"n":[9007199254740993,-0,0.1,1e300]}})",
      // Only the runtime decides these: its values, numbers read again.
      R"({"variables":{"s":"\u00e9","n":"1"}})",
      R"({"name":"\u00e9","variables":{"big":9007199254740993,"l":[{"x":12345678901234567890.5}],"tiny":1e-400}})",
      R"({"variables":{"o":{"k":1,"k":2}}})",
      R"({"variables":null})",
      // Failures.
      R"({"variables":[1]})",
      R"({"variables":{"x":1,"x":2}})",
      R"({"variables":{"a":1})",
      R"({"variables":{"a":1e400}})",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    SayRequest want;
    // The plain message path sets the standard: its error, or its Struct, is what the diverted
    // decode is held to.
    base::Error want_err = DecodeJson(body, &want);
    SayRequest got;
    std::optional<base::Object> values;
    base::Error err = DecodeJson(body, &got, field, &values);
    // An assertion that stops the test, since the checks below read results that mean nothing once
    // one path failed and the other did not.
    ASSERT_EQ(err.Message(), want_err.Message());
    if (want_err) continue;
    EXPECT_EQ(got.name(), want.name());
    // The diverted field must land in values alone, not in the message as well.
    EXPECT_FALSE(got.has_variables());
    // The optional keeps an absent field apart from an empty one: {"variables":{}} has to give an
    // object without keys, while {"name":"n"} has to give no object at all.
    ASSERT_EQ(values.has_value(), want.has_variables());
    if (!values) continue;
    // Parsed with exact numbers because the Struct cannot serve as the reference for them:
    // 9007199254740993 is 2^53 + 1, which a double rounds to 9007199254740992.
    base::Value exact = *base::ParseJSON(body, {.numbers = base::JSONParseOptions::Numbers::kExact});
    base::Value expected = Sorted(*exact.object()->Find("variables"));
    // Keys in the same (sorted) order, numbers as written.
    EXPECT_EQ(*base::ToJSON(base::Value(*values)), *base::ToJSON(expected));
    // Equal text does not prove equal values, so the values are compared too.
    EXPECT_TRUE(base::DeepEqual(base::Value(*values), expected));
  }
}

// Runs one body at a time into a fresh message. Empty and blank bodies decode to an empty message,
// either spelling of a field name is taken, and a second value or a repeated field is refused,
// even when the repeat uses the other spelling.
TEST(JsonTest, DecodesOneValue) {
  // The error is a fragment to look for, not the whole text. Where it gives an offset, that counts
  // bytes from 0: {"operationName":"Q"} fills 0 to 20, the space is at 21, and so the "t" of
  // "trailing" is at 22.
  struct Case {
    std::string body;
    std::string error;  // empty: decodes
    std::string name, operation;
  } cases[] = {
      {"", "", "", ""},
      {"  \n ", "", "", ""},
      {R"({"name":"n","operationName":"Q"})", "", "n", "Q"},
      {R"({"operation_name":"Q"})", "", "", "Q"},
      {"{\"operationName\":\"Q\"} \r\n\t", "", "", "Q"},
      {R"({"operationName":"Q"} trailing text [)", "invalid character \"t\" at offset 22 after top-level value", "", ""},
      {R"({"operationName":"Q"}{"name":"x"})", "after top-level value", "", ""},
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
      // Stops the test when a bad body decodes, as there would be no message to search.
      ASSERT_TRUE(err) << c.body;
      EXPECT_NE(err.Message().find(c.error), std::string::npos) << c.body << ": " << err.Message();
    }
  }
}

// The brackets are balanced and the body is otherwise well formed, so its depth, 200 lists inside
// two objects, is the only ground for refusing it.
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
  // The unmangled body has to decode first; otherwise the loop below would be mangling something
  // already broken and would prove little.
  ASSERT_FALSE(DecodeJson(good, &req));
  EXPECT_EQ(req.variables().fields().at("a").list_value().values(2).string_value(), "x\u00e9\U0001F600");
  uint32_t seed = 1;
  // A linear congruential step on an unsigned 32-bit number, which wraps by definition, so the
  // sequence is the same on each platform and run.
  auto next = [&seed] { return seed = seed * 1103515245 + 12345; };
  for (int i = 0; i < 5000; ++i) {
    std::string body = good;
    switch (next() % 3) {
      // The new length is between 0 and size - 1, so this cuts at least one byte and may leave the
      // body empty.
      case 0: body.resize(next() % body.size()); break;
      // The byte comes from bits 8 to 15, because the low bits of such a generator repeat after
      // very few steps; the lowest merely alternates.
      case 1: body[next() % body.size()] = static_cast<char>(next() >> 8); break;
      // Inserts one of the eight characters that give JSON its structure, before an existing byte
      // and so never at the very end.
      default: body.insert(next() % body.size(), 1, "{}[]\",:\\"[next() % 8]);
    }
    SayRequest out;
    base::Error err = DecodeJson(body, &out);
    if (err) {
      // A mangled body may still be valid, for instance when only a letter inside a string
      // changed, so success is accepted and only an error without text fails the test.
      EXPECT_FALSE(err.Message().empty()) << body;
    }
  }
}

// Pins the text for a message with nothing set and for one with most fields set, including the
// order of the fields.
TEST(JsonTest, PrintsEveryField) {
  SayResponse resp;
  // Unset fields are printed too: null for a message, [] for a repeated field, {} for a map and
  // the name of the zero value for an enum. The field left is missing here because it is printed
  // only once it is set.
  EXPECT_EQ(*EncodeJson(resp),
            R"({"data":null,"items":[],"mode":"MODE_UNSPECIFIED","inner":null,"byKey":{},"text":""})");

  (*resp.mutable_data()->mutable_fields())["n"].set_number_value(1);
  (*resp.mutable_data()->mutable_fields())["s"].set_null_value({});
  // This item sets neither path nor extensions, so both print as null, unlike those of the next
  // item.
  resp.add_items()->set_message("boom");
  auto* item = resp.add_items();
  item->mutable_path()->add_values()->set_string_value("users");
  item->mutable_path()->add_values()->set_number_value(2);
  // Calling the mutable accessor is enough to make the message present, so it prints as {"a":""}
  // rather than null.
  item->mutable_extensions();
  resp.set_mode(tessaro::httptest::LOUD);
  (*resp.mutable_by_key())["k"];
  resp.set_left("l");
  EXPECT_EQ(*EncodeJson(resp),
            R"({"data":{"n":1,"s":null},"items":[{"message":"boom","path":null,"extensions":null},)"
            R"({"message":"","path":["users",2],"extensions":{"a":""}}],"mode":"LOUD","inner":null,)"
            R"("byKey":{"k":{"a":""}},"text":"","left":"l"})");
}

// The direct forms print what the runtime's utilities print.
TEST(JsonTest, DirectPrintingAgreesWithTheRuntime) {
  std::vector<std::string> texts = {"", "plain", "\"quoted\" \\ / <a href='x'>&amp;</a>", "tab\tnl\ncr\rbs\bff\f",
                                    "caf\u00e9 \U0001F600 \u2028\u2029 \u00ad\u200b\ufeff \U0001D173 \U000E0041",
                                    "bad \xff utf-8", "\xc3"};
  // Built byte by byte, since a NUL within a literal would end the string when converted from a C
  // string. It covers each control character along with the printable ones.
  std::string all_ascii;
  for (int c = 0; c < 0x80; ++c) all_ascii.push_back(static_cast<char>(c));
  texts.push_back(all_ascii);
  std::vector<double> numbers = {0, -0.0, 0.1, 0.3, 1.5, 3, -7, 999999999999999, -2147483648, 1e15, 1e16, 1e21,
                                 123456789012345678.0, 1e-7, 2.5e-300, 1.7976931348623157e308, NAN, INFINITY};
  std::vector<std::unique_ptr<google::protobuf::Message>> cases;
  // One message of each type with nothing set, to compare how defaults are printed.
  cases.push_back(std::make_unique<SayResponse>());
  cases.push_back(std::make_unique<SayRequest>());
  cases.push_back(std::make_unique<Scalars>());
  for (const std::string& t : texts) {
    auto resp = std::make_unique<SayResponse>();
    auto& f = *resp->mutable_data()->mutable_fields();
    f[t].set_string_value(t);
    // The same text goes through several places that print strings: a Struct key, a Struct value,
    // a list element, and plain fields at the top and in a repeated message.
    f["list"].mutable_list_value()->add_values()->set_string_value(t);
    resp->set_text(t);
    resp->add_items()->set_message(t);
    cases.push_back(std::move(resp));
    auto s = std::make_unique<Scalars>();
    s->set_b(t);
    s->set_opt(t);
    cases.push_back(std::move(s));
  }
  for (double d : numbers) {
    auto resp = std::make_unique<SayResponse>();
    (*resp->mutable_data()->mutable_fields())["n"].set_number_value(d);
    cases.push_back(std::move(resp));
    auto s = std::make_unique<Scalars>();
    s->set_d(d);
    s->add_ds(d);
    // The negated number covers signs the table lacks, such as negative infinity.
    s->add_ds(-d);
    s->set_f(static_cast<float>(d));
    cases.push_back(std::move(s));
  }
  {
    auto s = std::make_unique<Scalars>();
    s->set_i64(INT64_MIN);
    // Proto3 JSON writes 64-bit integers as quoted strings. This one would show a detour through a
    // double, which would turn 18446744073709551615 into 18446744073709551616.
    s->set_u64(UINT64_MAX);
    s->set_u32(UINT32_MAX);
    s->set_s32(-5);
    s->add_modes(tessaro::httptest::LOUD);
    s->add_modes(tessaro::httptest::MODE_UNSPECIFIED);
    // The cast stores the number whether or not the enum has a name for it; proto3 JSON prints a
    // value without a name as its number.
    s->add_modes(static_cast<tessaro::httptest::Mode>(7));
    s->mutable_empty();
    s->add_inners()->set_a("x");
    s->add_inners();
    s->set_flag(true);
    s->add_i64s(1);
    s->mutable_value()->set_null_value({});
    s->mutable_list();
    cases.push_back(std::move(s));
    auto v = std::make_unique<Scalars>();
    v->mutable_value();  // a Value without a kind
    cases.push_back(std::move(v));
  }
  {
    auto resp = std::make_unique<SayResponse>();
    auto& f = *resp->mutable_data()->mutable_fields();
    // Set out of order, with upper case, a key that is a prefix of another, and keys outside ASCII
    // or in need of escaping, so that both printers must agree on the order as well as the text.
    for (const char* k : {"b", "a", "B", "\u00e9", "aa", "<"}) f[k].set_bool_value(true);
    auto& nested = *f["z"].mutable_struct_value()->mutable_fields();
    nested["y"].mutable_list_value()->add_values()->mutable_struct_value();
    nested["x"].mutable_list_value();
    resp->mutable_inner()->set_a("i");
    resp->set_mode(tessaro::httptest::LOUD);
    resp->mutable_right();
    cases.push_back(std::move(resp));
    auto left = std::make_unique<SayResponse>();
    // Set, but to the empty string: this tells a test of presence from a test for a non-empty
    // value.
    left->set_left("");
    cases.push_back(std::move(left));
    auto req = std::make_unique<SayRequest>();
    req->mutable_choice()->set_none(false);
    req->mutable_choice()->set_flag(true);
    req->set_count(-1);
    req->add_tags("a");
    req->mutable_variables();
    cases.push_back(std::move(req));
    auto claims = std::make_unique<SayRequest>();
    claims->mutable_choice()->mutable_claims();
    cases.push_back(std::move(claims));
  }
  for (const auto& m : cases) {
    auto direct = EncodeJson(*m);
    auto runtime = internal::RuntimeEncodeJson(*m);
    // Refusing a message is a valid outcome as long as both refuse it; there is then no text to
    // compare.
    ASSERT_EQ(direct.ok(), runtime.ok()) << m->ShortDebugString();
    if (direct.ok()) {
      EXPECT_EQ(*direct, *runtime) << m->ShortDebugString();
    }
  }
}

// A value's JSON is what its Struct form prints, keys in the value's own
// order; given fields land where the message's field would be, on both of
// the encoder's ways (SayRequest prints directly, SayResponse, which has a
// map, through the runtime).
TEST(JsonTest, ValueJsonIsTheStructFormInTheValuesOrder) {
  // Sets the entries in the order given, which the ordering check further down relies on.
  auto object = [](std::vector<std::pair<std::string, base::Value>> entries) {
    auto o = std::make_shared<base::Object>();
    for (auto& [k, v] : entries) o->Set(k, std::move(v));
    return base::Value(std::move(o));
  };
  auto list = [](std::vector<base::Value> items) {
    return base::Value(std::make_shared<base::List>(std::move(items)));
  };
  // Covers the kinds of value whose text has to match the Struct form. The bytes value states its
  // length, 4, because it starts with a NUL that would otherwise end it at once.
  std::vector<base::Value> values = {
      base::Value(),
      base::Value(true),
      base::Value(int32_t{-2147483648}),
      base::Value::Int64(9007199254740993),  // beyond a double's integers
      base::Value::Int64(INT64_MIN),
      base::Value(-0.0),
      base::Value(0.1),
      base::Value(1e21),
      base::Value(1e-7),
      base::Value(123456789012345678.0),
      base::Value("\"quoted\" \\ <a> caf\u00e9 \U0001F600 \u2028 \u00ad \x01"),
      base::Value::Vector({0.5, -3, 1e300}),
      base::Value(base::Date{2024, 2, 29}),
      base::Value(base::EnumText{"Tier", "GOLD"}),
      base::Value(base::EnumText{"Tier", "<caf\u00e9 & \"x\">"}),
      base::Value(base::EnumText{"Tier", "bad \xff"}),
      base::Value(*base::UUID::Parse("1b4e28ba-2fa1-11d2-883f-0016d3cca427")),
      base::Value(base::Timestamp{absl::FromUnixNanos(1700000000123456789), 3600}),
      base::Value(base::Timestamp{absl::FromUnixSeconds(-62135596800), 0}),
      base::Value::Bytes(std::string("\x00\xff<>", 4)),
      list({}),
      object({}),
      object({{"a", list({base::Value(1.5), base::Value(), object({{"<", base::Value("x")}, {"b", list({})}})})},
              {"\u00e9", base::Value(false)}}),
  };
  for (const base::Value& v : values) {
    SCOPED_TRACE(*base::ToJSON(v));
    // A Struct is an object at its top, so each value is wrapped under the key "v"; that lets
    // scalars and lists take the same route.
    base::Value wrapped = object({{"v", v}});
    base::Result<google::protobuf::Value> pv = base::ToProtoValue(wrapped);
    ASSERT_TRUE(pv.ok());
    std::string text;
    // Integers go through a double here as well, so 9007199254740993 is written as
    // 9007199254740992, just as the Struct prints it. Writing the exact digits would make the
    // comparisons below fail.
    ASSERT_TRUE(AppendValueJson(wrapped, &text));

    SayRequest direct;
    direct.set_name("n");
    JsonFields given = {{"variables", text}};
    // Copied before the field is filled in, so the two requests differ only in how variables
    // arrives: as finished JSON text or as a Struct.
    SayRequest with_struct = direct;
    *with_struct.mutable_variables() = pv->struct_value();
    EXPECT_EQ(*EncodeJson(direct, given), *EncodeJson(with_struct));

    SayResponse runtime;
    runtime.set_text("t");
    SayResponse runtime_struct = runtime;
    *runtime_struct.mutable_data() = pv->struct_value();
    EXPECT_EQ(*EncodeJson(runtime, {{"data", text}}), *EncodeJson(runtime_struct));
  }

  // Keys keep the value's order, which the Struct form sorts.
  std::string ordered;
  ASSERT_TRUE(AppendValueJson(object({{"zeta", base::Value(1)}, {"alpha", object({{"y", base::Value()}, {"x", base::Value("")}})}}), &ordered));
  EXPECT_EQ(ordered, R"({"zeta":1,"alpha":{"y":null,"x":""}})");

  // A number kept as text keeps its digits, which the Struct form cannot.
  std::string digits;
  // As doubles these would be 9007199254740992 and infinity, the second being beyond the largest
  // double, about 1.8e308.
  ASSERT_TRUE(AppendValueJson(list({base::Value(base::NumberText{"9007199254740993"}),
                                    base::Value(base::NumberText{"1e400"})}), &digits));
  EXPECT_EQ(digits, "[9007199254740993,1e400]");

  // What only the Struct form decides is left to it.
  for (const base::Value& v : {base::Value(std::nan("")), base::Value(-INFINITY), base::Value("bad \xff"),
                               object({{"bad \xc3", base::Value(1)}}), base::Value::Remove(),
                               list({base::Value(1), base::Value(INFINITY)})}) {
    std::string out;
    // Only the return value is checked, because a refusal can leave partial text behind: for the
    // list of 1 and infinity, "[1," is already written when the second number fails. A caller has
    // to discard the output on false.
    EXPECT_FALSE(AppendValueJson(v, &out));
  }
}

// The direct forms decode what the runtime's utilities decode, and leave the
// rest (and its error texts) to them.
TEST(JsonTest, DirectDecodingAgreesWithTheRuntime) {
  std::vector<std::string> bodies = {
      R"({"name":"n","operationName":"Q","variables":{"a":[1,2.5e3,"x\u00e9\ud83d\ude00",null,true,{"b":{}}]},)"
      R"("choice":{"claims":{"sub":"u"},"flag":true},"count":-3,"tags":["a"],"mode":"LOUD","inner":{"a":"x"}})",
      R"({"name":"a\"b\\c\/d\b\f\n\r\t","tags":["x","y"],"count":2147483647,"mode":"MODE_UNSPECIFIED"})",
      R"({"count":2147483648})", R"({"count":-2147483649})", R"({"count":1.0})", R"({"count":1e2})",
      R"({"count":"5"})", R"({"count":null})", R"({"tags":null})", R"({"tags":[null]})", R"({"tags":"x"})",
      R"({"mode":1})", R"({"mode":"loud"})", R"({"mode":"NOPE"})", R"({"inner":null})", R"({"inner":[]})",
      R"({"variables":[]})", R"({"variables":{"n":12345678901234567890}})", R"({"variables":{"n":1e400}})",
      R"({"variables":{"n":-0,"m":0.1,"k":123456789012345}})", R"({"variables":null})",
      R"({"choice":{"none":true}})", R"({"choice":{"none":true,"claims":{}}})", R"({"choice":{"claims":null}})",
      "{\"name\":\"caf\xc3\xa9\"}", "{\"name\":\"\xff\"}", R"({"name":"\u0041"})", "[1]", "1", "\"x\"", "null",
      R"({"unknown":{"deep":[1,{"x":null}]},"name":"n"})",
      R"({"i64":"-9223372036854775808","u64":18446744073709551615,"b":"aGk=","d":0.5,"f":1.5})",
      R"({"i64":123,"u64":"7","u32":4294967295,"s32":-5,"modes":["LOUD"],"ds":[1,2.5],"opt":"o","empty":{}})",
      R"({"i64s":[1,-2],"inners":[{"a":"x"},{}],"flag":true,"value":{"a":[null]},"list":[1,"x"]})",
      R"({"value":null})", R"({"value":"s"})", R"({"u32":-1})", R"({"u64":-1})", R"({"flag":"true"})",
      R"({"empty":{"x":1}})", R"({"d":"Infinity"})", R"({"d":"1.5"})", R"({"opt":null})",
  };
  // And mangled forms of the first.
  uint32_t seed = 7;
  // The same generator as in MangledBodies, but with another seed.
  auto next = [&seed] { return seed = seed * 1103515245 + 12345; };
  for (int i = 0; i < 3000; ++i) {
    // A copy, because bodies grows inside this loop while its first element remains the source.
    std::string body = bodies[0];
    // Makes one to three edits, since k starts between 0 and 2 and the loop includes 0. The body
    // is far longer than three bytes, so the erasures cannot empty it and the remainders below
    // never divide by zero.
    for (int k = next() % 3; k >= 0; --k) {
      if (next() % 2) {
        body[next() % body.size()] = "{}[]\",:\\0-.eE \xc3\xff"[next() % 15];
      } else {
        body.erase(next() % body.size(), 1);
      }
    }
    bodies.push_back(body);
  }
  for (const std::string& body : bodies) {
    // The unary plus turns each lambda into a plain function pointer. Without it the two would
    // have different types and could not share one initializer list.
    for (auto make : {+[]() -> std::unique_ptr<google::protobuf::Message> { return std::make_unique<SayRequest>(); },
                      +[]() -> std::unique_ptr<google::protobuf::Message> { return std::make_unique<Scalars>(); }}) {
      auto direct = make();
      auto runtime = make();
      base::Error derr = DecodeJson(body, direct.get());
      base::Error rerr = internal::RuntimeDecodeJson(body, runtime.get());
      // Stops the test at the first disagreement; after it neither the error texts nor the
      // messages could be compared sensibly.
      ASSERT_EQ(static_cast<bool>(derr), static_cast<bool>(rerr)) << body << " " << direct->GetTypeName();
      if (derr) {
        // After a failure only the texts are compared, not whatever the messages were left
        // holding.
        EXPECT_EQ(derr.Message(), rerr.Message()) << body;
      } else {
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*direct, *runtime))
            << body << "\n" << direct->ShortDebugString() << "\n" << runtime->ShortDebugString();
      }
    }
  }
}

// Checks the JSON of a status, with and without serialized details, and how strings are quoted.
TEST(JsonTest, StatusWithDetails) {
  EXPECT_EQ(StatusJson(12, "Method Not Allowed"), R"({"code":12,"message":"Method Not Allowed","details":[]})");
  google::protobuf::Any detail;
  google::protobuf::Value v;
  v.set_string_value("x");
  // Packing also stores the type URL, which comes back as "@type" in the expected text.
  detail.PackFrom(v);
  // google.rpc.Status {1 code, 2 message, 3 details}, written by hand.
  std::string any = detail.SerializeAsString();
  // The literal's length, 6, is given explicitly. The size of the Any follows as a single byte,
  // which is a valid varint only below 128; here it is 48, and a larger detail would need a longer
  // encoding.
  std::string status = std::string("\x08\x03\x12\x01m\x1a", 6) + static_cast<char>(any.size()) + any;
  // The "m" inside the serialized status does not show up: the message printed is the argument,
  // and only the details are taken from the bytes.
  EXPECT_EQ(StatusJson(3, "bad \"x\"\n", status),
            R"({"code":3,"message":"bad \"x\"\n","details":[{"@type":"type.googleapis.com/google.protobuf.Value","value":"x"}]})");
  // The literals are split because "\xffb" would be read as one hex escape. The invalid byte
  // becomes U+FFFD, three bytes in UTF-8, and the control byte becomes an escape.
  EXPECT_EQ(QuoteJson("a\xff" "b\x01"), "\"a\xEF\xBF\xBD" "b\\u0001\"");
}

}  // namespace
}  // namespace http
