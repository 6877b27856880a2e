/*
 * Exercises how an input map turns raw arguments into typed values, and pins the exact text and
 * order of the messages it reports. Tests build a map through the fixture, read keys from it, and
 * compare the outcome with what the collector gathered. A key such as x can also be supplied
 * through siblings such as x_expr, x_time or x_update, so much of the checking is about which one
 * wins. Reads take keys out of the map's Args while the map remembers them as read. Check then
 * reports the keys that are left, so it has to run after the reads.
 */
#include "core/schema/model/template/input/input.h"

#include <gtest/gtest.h>

#include "core/operation/node/data/data.h"
#include "core/operation/node/value/sql.h"
#include "core/schema/model/template/servervalue/servervalue.h"
#include "core/schema/model/template/templatetest/templatetest.h"
#include "core/schema/model/template/transform/transform.h"

namespace tessaro::input {
namespace {

using servervalue::ExprServerValue;
using servervalue::RelativeTimeServerValue;
using template_::Raw;
using templatetest::Collector;

// An Int that lists the three templates it can serve. A template missing from this list, like the
// embedding one in the last test, leads to a failed read that keeps its key in the map.
std::shared_ptr<const templatetest::Scalar> Param() {
  return templatetest::Scalar::Make("Int",
                                    {ExprServerValue(), RelativeTimeServerValue(), transform::UpdateTransform()});
}

// Holds the same three templates as Param, so with that parameter they contribute the siblings
// _expr, _time and _update next to the plain key.
template_::TypePtr ColumnVariants() {
  return template_::Variants::Make({ExprServerValue(), RelativeTimeServerValue(), transform::UpdateTransform()});
}

Raw List(Raw::List items) { return Raw(std::move(items)); }
Raw Obj(Raw::Map fields) { return Raw(std::move(fields)); }

// Joins a collector with maps that report to it under the path "data", hence the "(data" prefix in
// the messages. Separate cases use separate fixtures so that messages do not carry over.
struct Fixture {
  Collector c;
  Map Over(Raw::Map args) { return Map(std::move(args), Param(), {}, ev::Then(c.Reporter(), {ev::ArgPath({"data"})})); }
};

// Keeps three outcomes apart: no result at all, a result that is the null value, and a printed
// value such as "1 (Int)".
std::string Text(const std::optional<value::ValuePtr>& v) {
  if (!v) return "not found";
  return *v == value::Null() ? "null" : base::Sprintf("%v", *v);
}

TEST(InputMapTest, AlternativesCompeteAndTheFirstWins) {
  struct Case {
    Raw::Map args;
    std::string want_value;
    std::vector<std::string> want_messages;
  };
  // With x and x_expr both given, the plain x wins and the clash is reported. In the second case
  // x_expr wins over x_time although x_time is written first, which matches the order in
  // ColumnVariants.
  const Case cases[] = {
      {{{"x", Raw(1)}, {"x_expr", Raw("1")}}, "1 (Int)", {"(data: ...): only one of (x, x_expr) may be set"}},
      {{{"x_time", Raw("now")}, {"x_expr", Raw("a")}},
       "_expr:a (Int)",
       {"(data: ...): only one of (x_expr, x_time) may be set"}},
      {{{"x_expr", Raw("a")}}, "_expr:a (Int)", {}},
      // A failed parse gives the null value; the key was found.
      {{{"x", Raw("a")}}, "null", {"(data.x: Int): unexpected value: a with type: string"}},
      {{{"x_expr", Raw(3)}}, "null", {"(data.x_expr: Int_Expr): Int_Expr expect string, but is int64 3"}},
      {{}, "not found", {}},
  };
  for (const Case& tc : cases) {
    Fixture f;
    Map m = f.Over(tc.args);
    std::optional<value::ValuePtr> v = m.AsValue("x", *ColumnVariants());
    EXPECT_EQ(Text(v), tc.want_value);
    EXPECT_EQ(f.c.Messages(), tc.want_messages) << tc.want_value;
    // The losing sibling is taken out too, so a clash is not followed by an unknown key message
    // for the same input.
    EXPECT_TRUE(m.Args.empty());
  }
}

TEST(InputMapTest, NullCountsAsReadAndSet) {
  Fixture f;
  // Both keys are present with a null value, which differs from being absent: the read below
  // succeeds and yields the null value.
  Map m = f.Over({{"x", Raw()}, {"flag", Raw()}});
  std::optional<KeyValue> x = m.AsValueE("x", *ColumnVariants());
  ASSERT_TRUE(x);
  EXPECT_EQ(x->Value, value::Null());
  // The KeyValue keeps the path and type of its key, so an error found after the read is still
  // reported as "(data.x: Int)".
  x->AddErr({ev::Message("later")});
  EXPECT_FALSE(m.AsTrue("flag"));
  EXPECT_TRUE(m.WasRead("x"));
  EXPECT_TRUE(m.WasRead("flag"));
  // The first read took the key.
  EXPECT_FALSE(m.AsValueE("x", *ColumnVariants()));
  EXPECT_EQ(f.c.Messages(), (std::vector<std::string>{"(data.x: Int): later",
                                                      "(data.flag: Boolean): expect only true, but got <nil>"}));
}

TEST(InputMapTest, UpdateSiblingDecoratesTheKey) {
  {
    Fixture f;
    Map m = f.Over({{"x", Raw(1)}, {"x_update", List({Obj({{"inc", Raw(2)}})})}});
    std::optional<std::any> got = m.As("x", *ColumnVariants());
    ASSERT_TRUE(got);
    // Once a sibling update joins in, the result is no longer a typed value but an Update: the 1
    // from x becomes its Set, and inc adds one transform.
    auto update = std::any_cast<std::shared_ptr<data::Update>>(*got);
    EXPECT_EQ(base::Sprintf("%v", update->Set), "1 (Int)");
    EXPECT_EQ(update->Transforms.size(), 1u);
    EXPECT_TRUE(f.c.Messages().empty());
  }
  {
    // Given alone, the update is the result, which is not a typed value.
    Fixture f;
    Map m = f.Over({{"x_update", List({Obj({{"inc", Raw(2)}})})}});
    EXPECT_FALSE(m.AsValue("x", *ColumnVariants()));
    // Reading is recorded under the requested name, even though only x_update was in the map.
    EXPECT_TRUE(m.WasRead("x"));
    EXPECT_EQ(f.c.Messages(),
              std::vector<std::string>{"(data.x_update: [Int_Update!]): expected value.Value but was *data.Update "
                                       "&{<nil> 1 transforms} (raw: [map[inc:2]])"});
  }
  {
    // An update that sets a value cannot decorate one: the key's value stays.
    Fixture f;
    // x already supplies the set value 1, so the 2 from x_update is a second one. The clash is
    // reported against x_update.
    Map m = f.Over({{"x", Raw(1)}, {"x_update", List({Obj({{"set", Raw(2)}})})}});
    EXPECT_EQ(Text(m.AsValue("x", *ColumnVariants())), "1 (Int)");
    EXPECT_EQ(f.c.Messages(),
              std::vector<std::string>{"(data.x_update: [Int_Update!]): failed to transform 1 (Int): duplicate set"});
  }
}

TEST(InputMapTest, NonNullDemandsTheKeyOrASibling) {
  struct Case {
    template_::TypePtr t;
    std::string want;
  };
  auto uuid = templatetest::Scalar::Make("UUID", {ExprServerValue()});
  // The message names the plain key, followed by the siblings its variants would accept. Self has
  // no siblings, so only id is named.
  const Case cases[] = {
      {template_::NonNull::Make(servervalue::ServerValueVariants()), "(data: ...): one of (id, id_expr) must be set"},
      {template_::NonNull::Make(template_::Self()), "(data: ...): one of (id) must be set"},
      {template_::NonNull::Make(ColumnVariants()), "(data: ...): one of (id, id_expr, id_time, id_update) must be set"},
  };
  for (const Case& tc : cases) {
    Fixture f;
    Map m = f.Over({});
    m.Param = uuid;
    // The last case expects id_time and id_update as well, and uuid lists only the expression
    // template, so this case needs the fuller parameter.
    if (tc.t == cases[2].t) m.Param = Param();
    EXPECT_FALSE(m.As("id", *tc.t));
    EXPECT_EQ(f.c.Messages(), std::vector<std::string>{tc.want});
  }
  Fixture f;
  Map m = f.Over({{"id_expr", Raw("x")}});
  m.Param = uuid;
  EXPECT_TRUE(m.As("id", *template_::NonNull::Make(servervalue::ServerValueVariants())));
  // Required names id while the request gave id_expr. The read through the sibling counts as id
  // being set, so nothing is reported.
  m.Check({Required{"id"}});
  EXPECT_TRUE(f.c.Messages().empty());
}

TEST(InputMapTest, LiteralReads) {
  Fixture f;
  // A typed value holding true, not a raw literal. AsTrue refuses it below even though its text is
  // "true (Int)".
  value::ValuePtr var = Param()->Literal(base::Value(true));
  Map m = f.Over({{"a", Raw(true)}, {"b", Raw(false)}, {"c", Raw(var)}, {"s", Raw("txt")}, {"t", Raw(1)}});
  EXPECT_TRUE(m.AsTrue("a"));
  EXPECT_FALSE(m.AsTrue("b"));
  EXPECT_FALSE(m.AsTrue("c"));
  EXPECT_FALSE(m.AsTrue("missing"));
  EXPECT_EQ(m.AsStringLiteral("s"), "txt");
  // A wrong type and a missing key both come back as the empty string. Only the wrong type leaves
  // a message, so the result alone does not tell them apart.
  EXPECT_EQ(m.AsStringLiteral("t"), "");
  EXPECT_EQ(m.AsStringLiteral("missing"), "");
  EXPECT_FALSE(m.WasRead("missing"));
  EXPECT_EQ(f.c.Messages(), (std::vector<std::string>{
                                "(data.b: Boolean): expect only true, but got false",
                                "(data.c: Boolean): expect only true, but got true (Int)",
                                "(data.t: String): expect only string literal, but got 1",
                            }));
}

TEST(InputMapTest, NestedMapsAreCheckedByTheirCaller) {
  Fixture f;
  Map m = f.Over({{"inc", Obj({{"days", Raw(1)}, {"weeks", Raw(2)}})}, {"dec", Raw(1)}});
  // The nested map shares the parameter and extends the path, so its own complaints start with
  // "(data.inc".
  std::optional<Map> inc = m.Nested("inc");
  ASSERT_TRUE(inc);
  EXPECT_EQ(inc->Param, m.Param);
  EXPECT_EQ(Text(inc->AsValue("days", *template_::Self())), "1 (Int)");
  // The refused key is still taken: the Check on m below does not list dec as unknown.
  EXPECT_FALSE(m.Nested("dec"));
  EXPECT_FALSE(NewMap(Raw(), Param(), {}, f.c.Reporter()));
  // Checking the outer map says nothing about weeks. That message comes from the inner map's own
  // Check, which the caller must run.
  m.Check();
  inc->Check();
  EXPECT_EQ(f.c.Messages(), (std::vector<std::string>{
                                "(data.dec: ...): expected an input object (map[string]interface {}) but was int64 1",
                                "expected an input object (map[string]interface {}) but was <nil> <nil>",
                                "(data.inc: ...): unknown key weeks",
                            }));
}

TEST(InputMapTest, CheckReportsUnknownKeysThenConstraints) {
  Fixture f;
  // The unread keys are given as b, a, x but reported in alphabetical order, so the result does
  // not depend on how the input was written.
  Map m = f.Over({{"b", Raw(1)}, {"a", Raw(1)}, {"id", Raw(1)}, {"key", Raw(1)}, {"x", Raw(2)}});
  m.As("id", *template_::Self());
  m.As("key", *template_::Self());
  // No Def for the parameter: the key is not taken.
  EXPECT_FALSE(m.As("x", *servervalue::EmbedServerValue()));
  // Only id and key count as set here. The first two group constraints therefore fail, each naming
  // the offenders in its own order, (id, key) and then (key, id). Neither first nor last is set,
  // which fails the next one, and a lone id satisfies the final AtMostOneOf.
  m.Check({NonEmpty{}, Required{"first"}, ExactlyOneOf{{"id", "key", "first"}}, AtMostOneOf{{"first", "key", "id"}},
           ExactlyOneOf{{"first", "last"}}, AtMostOneOf{{"id"}}});
  EXPECT_EQ(f.c.Messages(), (std::vector<std::string>{
                                "(data: ...): unknown key a",
                                "(data: ...): unknown key b",
                                "(data: ...): unknown key x",
                                "(data.first: ...): missing required key",
                                "(data: ...): only one of (id, key) can be set",
                                "(data: ...): only one of (key, id) can be set",
                                "(data: ...): one of (first, last) must be set",
                            }));

  Fixture empty;
  Map none = empty.Over({});
  none.Check({NonEmpty{}});
  EXPECT_EQ(empty.c.Messages(), std::vector<std::string>{"(data: ...): must not be empty"});
}

}  // namespace
}  // namespace tessaro::input
