// The opaque literal encoding: every kind comes back exactly, and bytes it did
// not write are refused with an error.

#include "core/plan/step/graph/opaque.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <random>

#include "core/operation/node/value/builtin.h"

namespace tessaro::stepgraph::opaque {
namespace {

// DeepEqual, except that NaNs with the same bits are equal.
bool Same(const base::Value& a, const base::Value& b) {
  // Comparing the bytes also tells -0.0 from 0.0, which == takes as equal, so a lost sign bit
  // fails the test. Only a float at the top level gets this treatment; one inside a list or object
  // goes through DeepEqual.
  if (a.is_float() && b.is_float()) {
    double x = a.float_value(), y = b.float_value();
    return std::memcmp(&x, &y, sizeof x) == 0;
  }
  return base::DeepEqual(a, b);
}

TEST(OpaqueTest, EveryKindRoundTrips) {
  // The keys go in out of alphabetical order on purpose: the check at the end of this test depends
  // on "z" being set before "a".
  auto obj = std::make_shared<base::Object>();
  obj->Set("z", base::Value::Int(1));
  obj->Set("a", base::Value::Int64(2));
  // A quarter of a nanosecond is the finest step absl::Time holds, and the whole seconds are
  // negative, so rounding to nanoseconds or mishandling times before 1970 would show. The offset
  // is -18000 seconds.
  base::Timestamp fine{absl::FromUnixSeconds(-1) + absl::Nanoseconds(1) / 4, -5 * 3600};
  // The cases lean to the edges of each kind: the integer limits, negative zero, NaN, an embedded
  // zero byte (hence the explicit string lengths), an infinite time, a negative year, an empty
  // list inside a list.
  std::vector<base::Value> cases = {
      base::Value(),
      base::Value(true),
      base::Value(false),
      base::Value::Int(std::numeric_limits<int32_t>::min()),
      base::Value::Int64(std::numeric_limits<int64_t>::max()),
      base::Value::Int64(std::numeric_limits<int64_t>::min()),
      base::Value(-0.0),
      base::Value(std::numeric_limits<double>::quiet_NaN()),
      base::Value(-std::numeric_limits<double>::infinity()),
      base::Value(std::string("a\0\xff", 3)),
      base::Value::Bytes(std::string("\x00\x01", 2)),
      base::Value(fine),
      base::Value(base::Timestamp{absl::InfiniteFuture(), 0}),
      base::Value(base::Date{-44, 3, 15}),
      base::Value(*base::UUID::Parse("123e4567-e89b-12d3-a456-426614174000")),
      base::Value(base::CalendarDuration{-1, 2, -3, 4}),
      base::Value(base::EnumText{value::kDirectionKind, "DESC"}),
      base::Value(base::List{base::Value::Int(1), base::Value(base::List{}), base::Value()}),
      base::Value(obj),
      base::Value::Vector({1.5, -2}),
      base::Value::Remove(),
  };
  for (const base::Value& v : cases) {
    SCOPED_TRACE(base::Sprintf("%#v", v));
    base::Result<std::string> bytes = Encode(v);
    // The assertion has to come before the dereference below, since a failed Result holds no bytes
    // to decode.
    ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
    base::Result<base::Value> back = Decode(*bytes);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_TRUE(Same(v, *back)) << base::Sprintf("%#v", *back);
  }
  // Object keys keep their order.
  base::Result<base::Value> back = Decode(*Encode(base::Value(obj)));
  // "z" sorts after "a", so an encoding that sorted its keys would put "a" in front here.
  EXPECT_EQ(back->object()->entries().front().first, "z");
}

TEST(OpaqueTest, EnumKindsMustBeKnown) {
  // Registration is process-wide, so each run of this test needs a kind of its own.
  static std::deque<std::string> kinds;
  // The enum text refers to a kind with static storage, and a deque keeps its elements in place
  // when it grows, so kinds from earlier repeats stay valid. Repeated runs in one process use
  // enum.Unheard0, then enum.Unheard1, and so on.
  kinds.push_back("enum.Unheard" + std::to_string(kinds.size()));
  base::Value odd(base::EnumText{kinds.back(), "X"});
  // The odd value sits inside a list, so the refusal has to come from a nested element and not
  // just from the top level.
  base::Result<std::string> bytes = Encode(base::Value(base::List{odd}));
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().Message(), "enum kind " + kinds.back() + " is not registered");
  // Register gets the list and not the bare value, which shows that it looks for kinds inside
  // containers too.
  Register(base::Value(base::List{odd}));
  bytes = Encode(odd);
  ASSERT_TRUE(bytes.ok());
  EXPECT_TRUE(base::DeepEqual(*Decode(*bytes), odd));
}

TEST(OpaqueTest, ForeignBytesAreRefused) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  std::string deep;  // lists of one element, nested
  // Each pair opens one more list, giving 1002 openings and no innermost value. The expected
  // message is about depth and not truncation, so the limit must apply on the way down, before the
  // input runs out.
  for (int i = 0; i < kMaxDepth + 2; ++i) deep += "\x0d\x01";
  // Literals with the s suffix keep their zero bytes; a plain literal would end at the first one
  // when converted to std::string. The wanted text is only a substring of the message.
  std::vector<Case> cases = {
      {"empty", "", "truncated value"},
      {"unknown tag", "\x63", "unknown value tag 99"},
      {"trailing bytes", "\x00\x00"s, "bytes after the value"},
      {"count beyond the input", "\x0d\xff\xff\xff\xff\x0f", "truncated value"},
      {"vector beyond the input", "\x0f\x02\x00", "truncated value"},
      {"int out of range", "\x03\xfe\xff\xff\xff\x1f", "out of range"},
      {"varint too long", "\x04\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f", "varint overflows 64 bits"},
      {"nesting", deep, "values nested deeper than 1000"},
      {"sub-second ticks out of range", "\x08\x00\x00\xff\xff\xff\xff\x0f\x00"s, "out of range"},
      {"unknown time form", "\x08\x07", "unknown time form 7"},
      {"duplicate key", "\x0e\x02\x01k\x00\x01k\x00"s, "object key \"k\" appears twice"},
      {"unknown enum kind", "\x0c\x04nope\x01x", "enum kind nope is not registered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<base::Value> v = Decode(c.bytes);
    ASSERT_FALSE(v.ok());
    EXPECT_THAT(v.error().Message(), ::testing::HasSubstr(c.want));
  }

  // Every proper prefix of a valid encoding fails cleanly.
  auto obj = std::make_shared<base::Object>();
  obj->Set("k", base::Value(base::List{base::Value("text"), base::Value::Vector({1, 2})}));
  obj->Set("t", base::Value(base::Timestamp{absl::FromUnixSeconds(99), 60}));
  std::string whole = *Encode(base::Value(obj));
  // The loop stops short of whole.size(), the one length that must decode.
  for (size_t n = 0; n < whole.size(); ++n) {
    EXPECT_FALSE(Decode(std::string_view(whole).substr(0, n)).ok()) << n;
  }
  // Nor does random noise crash or hang the reader.
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string noise(rng() % 24, '\0');
    // Values 0 to 19 cover the known tags used in the table above, so much of the noise gets past
    // the first byte and into the readers of the single kinds. Some of it may decode by chance, so
    // the result is not checked.
    for (char& ch : noise) ch = static_cast<char>(rng() % 20);
    (void)Decode(noise);
  }
}

TEST(OpaqueTest, WritingRefusesWhatReadingWould) {
  base::Value v = base::Value(base::List{});
  // The innermost empty list plus 1001 wrappings makes 1002 nested lists, the same depth as the
  // nesting case for Decode. Encode must refuse it with the same message, or a plan could be
  // written that cannot be read back.
  for (int i = 0; i < kMaxDepth + 1; ++i) v = base::Value(base::List{v});
  base::Result<std::string> bytes = Encode(v);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().Message(), "values nested deeper than 1000");
}

}  // namespace
}  // namespace tessaro::stepgraph::opaque
