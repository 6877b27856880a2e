/*
 * Tests the directive map: which directives it reports as misplaced, how it drops repeated
 * entries, how messages compare and what its typed readers return. The cases fill a DMap through
 * Set with messages built by Msg. Reporting tests pass in a Reports collector and compare the
 * gathered texts. The last test covers misuse that ends the process.
 */
#include "core/schema/directive/dmap/dmap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessaro::dmap {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace proto = directive::proto;

// The function from reporter() captures this, so a Reports must stay in place and outlive each
// reporter taken from it.
struct Reports {
  std::vector<graphql::GQLErrorPtr> errs;
  ev::Reporter reporter() {
    return [this](std::vector<ev::ErrorOption> options) { errs.push_back(ev::BuildError(std::move(options))); };
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& e : errs) out.push_back(e->message);
    return out;
  }
};

template <class M>
MessagePtr Msg(void (*fill)(M&) = nullptr) {
  auto m = std::make_shared<M>();
  if (fill) fill(*m);
  return m;
}

// Each name gets the same empty Embed message, even where that does not suit the name, so the
// results depend on names alone.
DMap WithNames(std::initializer_list<const char*> names) {
  DMap dm;
  for (const char* n : names) dm.Set(n, Msg<proto::Embed>());
  return dm;
}

TEST(DMapTest, ExpectOnly) {
  struct Case {
    DMap dm;
    std::vector<std::string_view> allowed;
    std::vector<std::string> want;
  };
  const std::vector<std::string_view> on_selection = {"check", "retired", "redact"};
  // Reports come in name order, not in the order of setting: default is set before col, yet col is
  // reported first. A name in allowed, such as check, yields nothing, while include next to it is
  // still reported.
  const Case cases[] = {
      {DMap(), {}, {}},
      {WithNames({"check", "retired"}), on_selection, {}},
      {WithNames({"include", "check"}), on_selection, {"On @include: Directive is not yet supported"}},
      {WithNames({"default", "col"}), {}, {"On @col: Unexpected directive", "On @default: Unexpected directive"}},
      {WithNames({"searchable", "skip"}),
       {},
       {"On @searchable: Full-text search is only supported on String fields",
        "On @skip: Directive is not yet supported"}},
  };
  for (const Case& c : cases) {
    Reports reports;
    c.dm.ExpectOnly(reports.reporter(), c.allowed);
    EXPECT_EQ(reports.Messages(), c.want);
  }
  Reports reports;
  WithNames({"include"}).ExpectOnly(reports.reporter(), {"check"});
  EXPECT_THAT(reports.Messages(), ElementsAre("On @include: Directive is not yet supported"));
}

TEST(DMapTest, ExpectOnlyCustomMessage) {
  // A name in this map has its text replaced; skip and auth are not in it and keep their general
  // texts.
  const std::map<std::string, std::string, std::less<>> on_non_null = {
      {"retired", "Directive is not supported on non-null variables"}};
  Reports reports;
  WithNames({"skip", "retired", "auth"}).ExpectOnlyCustomMessage(reports.reporter(), on_non_null, {});
  EXPECT_THAT(reports.Messages(), ElementsAre("On @auth: Unexpected directive", "On @retired: Directive is not "
                                              "supported on non-null variables",
                                              "On @skip: Directive is not yet supported"));
}

TEST(DMapTest, RemoveDuplicates) {
  DMap dm;
  auto a = Msg<proto::Index>(+[](proto::Index& m) { m.add_fields("a"); });
  auto b = Msg<proto::Index>(+[](proto::Index& m) { m.add_fields("b"); });
  // a2 has the same content as a but is another object. The expected list compares pointers, so it
  // also proves that the first of two equal messages stays.
  auto a2 = Msg<proto::Index>(+[](proto::Index& m) { m.add_fields("a"); });
  dm.Set("index", MessageList{a, b, a2});
  dm.RemoveDuplicates("index");
  EXPECT_THAT(dm.GetRepeatable("index"), ElementsAre(a, b));

  // On an absent name the call leaves an empty list behind, so Has is true afterwards.
  dm.RemoveDuplicates("unique");
  EXPECT_TRUE(dm.Has("unique"));
  EXPECT_THAT(dm.GetRepeatable("unique"), IsEmpty());
}

TEST(DMapTest, Equal) {
  auto ttl = Msg<proto::Cache>(+[](proto::Cache& m) { m.mutable_ttl(); });
  EXPECT_TRUE(Equal(*ttl, proto::Cache()));  // an empty message field counts as unset
  EXPECT_FALSE(Equal(proto::Col(), proto::Table()));
  auto col = Msg<proto::Col>(+[](proto::Col& m) { m.set_size(1); });
  EXPECT_FALSE(Equal(*col, proto::Col()));
}

TEST(DMapTest, Accessors) {
  DMap empty;
  EXPECT_THAT(empty.GetRepeatable("index"), IsEmpty());
  EXPECT_THAT(empty.Checks(), IsEmpty());
  EXPECT_FALSE(empty.Retired());
  EXPECT_FALSE(empty.Redact());
  EXPECT_EQ(empty.Get<proto::Col>("col"), nullptr);

  DMap dm;
  auto check = Msg<proto::Check>(+[](proto::Check& m) { m.set_expr("x"); });
  dm.Set("check", MessageList{check});
  dm.Set("retired", Msg<proto::Retired>());
  dm.Set("redact", Msg<proto::Redact>());
  dm.Set("col", Msg<proto::Col>());
  EXPECT_EQ(dm.Checks().at(0)->expr(), "x");
  EXPECT_TRUE(dm.Retired());
  EXPECT_TRUE(dm.Redact());
  EXPECT_NE(dm.Get<proto::Col>("col"), nullptr);
  EXPECT_EQ(dm.Get<proto::Table>("col"), nullptr);  // another type
  EXPECT_EQ(dm.Get<proto::Check>("check"), nullptr);  // a list

  // Copies share the map.
  DMap copy = dm;
  // Four entries were set; removing col through the copy leaves three in dm, and removing an
  // absent name changes nothing.
  copy.Remove("col");
  copy.Remove("absent");
  EXPECT_FALSE(dm.Has("col"));
  EXPECT_EQ(dm.size(), 3u);
}

TEST(DMapTest, BrokenInvariants) {
  DMap dm;
  dm.Set("col", Msg<proto::Col>(+[](proto::Col& m) { m.set_name("c"); }));
  // EXPECT_EXIT runs the statement in a child process, so dm stays usable here for the next
  // checks. The expected text is a regular expression, hence the escaped star.
  EXPECT_EXIT(dm.GetRepeatable("col"), ::testing::ExitedWithCode(2),
              "directive @col must be repeatable to use GetRepeatable, but got \\*proto.Col name: \"c\"");
  EXPECT_EXIT(dm.RemoveDuplicates("col"), ::testing::ExitedWithCode(2), "must be repeatable");
  dm.Set("check", Msg<proto::Check>());
  EXPECT_EXIT(dm.Checks(), ::testing::ExitedWithCode(2), "@check must hold a list");
  dm.Set("check", MessageList{Msg<proto::Col>()});
  EXPECT_EXIT(dm.Checks(), ::testing::ExitedWithCode(2), "@check must hold Check messages");
}

}  // namespace
}  // namespace tessaro::dmap
