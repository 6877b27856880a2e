/*
 * Checks how a user is made from auth claims, how an Auth reads as text and in log lines, and how
 * contexts derive from one another. Claims are written as JSON, parsed by one helper and handed to
 * UserFromToken; the users that come back are then placed in Auth values whose texts are compared
 * in full. The context tests build chains of derived contexts and check that a new entry hides the
 * older one only in the context that received it.
 */
#include "core/engineapi/request/request.h"

#include <gtest/gtest.h>

#include "core/engineapi/request/context.h"
#include "lib/base/value_json.h"
#include "tests/testutil/log_capture.h"

namespace tessaro::request {
namespace {

// ASSERT macros return without a value, so a helper that returns the claims has to use EXPECT.
std::shared_ptr<const base::Object> Claims(std::string_view json) {
  base::Result<base::Value> v = base::ParseJSON(json);
  EXPECT_TRUE(v.ok()) << v.error().Message();
  return v->object();
}

TEST(UserTest, FromToken) {
  struct Case {
    std::string claims;
    std::string uid;
    bool err;
  };
  const Case cases[] = {
      {R"({"sub":"u1","email":"a@b.c"})", "u1", false},
      {R"({"email":"a@b.c"})", "", true},
      {R"({"sub":42})", "", true},
      {R"({"sub":""})", "", true},
  };
  for (const Case& c : cases) {
    auto claims = Claims(c.claims);
    auto [user, err] = UserFromToken(claims);
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->UID, c.uid) << c.claims;
    EXPECT_EQ(user->Token, claims) << "claims are shared, not copied";
    EXPECT_EQ(err.Message(), c.err ? "missing required 'sub' in the auth claims" : "<nil>") << c.claims;
    // Check must agree with UserFromToken: a user whose `sub` was missing, a number or empty is
    // returned with an empty UID and is rejected here too.
    EXPECT_EQ(Check(user.get()).is_nil(), !c.err);
  }
  // No user at all passes Check, while null claims are an error that still comes with a user
  // object.
  EXPECT_TRUE(Check(nullptr).is_nil());
  auto [none, err] = UserFromToken(nullptr);
  EXPECT_EQ(none->UID, "");
  EXPECT_FALSE(err.is_nil());
}

TEST(UserTest, SignInProvider) {
  // Only a string at corvane.sign_in_provider counts; a wrong type at either level reads as the
  // empty text, not as an error.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"sub":"u","corvane":{"sign_in_provider":"anonymous"}})", "anonymous"},
      {R"({"sub":"u","corvane":"anonymous"})", ""},
      {R"({"sub":"u","corvane":{"sign_in_provider":1}})", ""},
      {R"({"sub":"u"})", ""},
  };
  for (const auto& [claims, want] : cases) {
    EXPECT_EQ(UserFromToken(Claims(claims)).first->SignInProvider(), want) << claims;
  }
}

TEST(AuthTest, Texts) {
  auto [user, err] = UserFromToken(Claims(R"({"sub":"u1","name":"<Ann>","admin":true})"));
  // Keys come out sorted (admin, name, sub) whatever their order in the claims, and the angle
  // brackets come out as escapes.
  const std::string json = R"({"UID":"u1","Token":{"admin":true,"name":"\u003cAnn\u003e","sub":"u1"}})";
  EXPECT_EQ(user->String(), json);

  EXPECT_EQ(PublicAuth().String(), "public");
  EXPECT_EQ(AdminAuth().String(), "admin");
  EXPECT_EQ((Auth{.Admin = true, .User = user}).String(), "admin impersonating user of " + json);
  EXPECT_EQ((Auth{.User = user}).String(), "user of " + json);
  EXPECT_EQ((Auth{.User = user}).UID(), "u1");
  EXPECT_EQ(AdminAuth().UID(), "");

  EXPECT_TRUE(AdminAuth().IsAdministrator());
  // Admin together with a user means impersonation, which does not count as being administrator.
  EXPECT_FALSE((Auth{.Admin = true, .User = user}).IsAdministrator());
  EXPECT_FALSE(PublicAuth().IsAdministrator());
}

TEST(AuthTest, LogLinesCarryClaimsOnlyAtHighVerbosity) {
  auto [user, err] = UserFromToken(Claims(R"({"sub":"u1","email":"ann@example.com"})"));
  Auth auth{.Admin = true, .User = user};
  // This runs before the verbosity is raised, so the line has the uid but not the email.
  EXPECT_EQ(auth.LogString(), "admin impersonating user of uid \"u1\"");
  EXPECT_EQ(AdminAuth().LogString(), "admin");
  testutil::ScopedVerbosity v(kClaimsVerbosity);
  EXPECT_EQ(auth.LogString(), auth.String());
}

TEST(ContextTest, DerivedContextsShadowAndLeaveTheOuterAlone) {
  Context empty;
  EXPECT_EQ(empty.Stats(), nullptr);
  auto stats = std::make_shared<stats::ExecutionStats>();
  Context with = empty.WithStats(stats);
  EXPECT_EQ(with.Stats(), stats.get());
  EXPECT_EQ(empty.Stats(), nullptr);
  Context copy = with;
  auto other = std::make_shared<stats::ExecutionStats>();
  EXPECT_EQ(copy.WithStats(other).Stats(), other.get());
  EXPECT_EQ(copy.Stats(), stats.get());
}

TEST(ContextTest, KeysOfOneTypeStayApart) {
  // The int keys are initialized alike, so nothing but their being separate objects distinguishes
  // them here.
  static constexpr ContextKey<int> kA;
  static constexpr ContextKey<int> kB;
  static constexpr ContextKey<const std::string> kText;
  Context base = Context().With(kA, std::make_shared<int>(1));
  Context both = base.With(kB, std::make_shared<int>(2)).With(kText, std::make_shared<const std::string>("t"));
  EXPECT_EQ(*both.Get(kA), 1);
  EXPECT_EQ(*both.Get(kB), 2);
  EXPECT_EQ(*both.Get(kText), "t");
  EXPECT_EQ(base.Get(kB), nullptr);
  Context shadowed = both.With(kA, std::make_shared<int>(3));
  EXPECT_EQ(*shadowed.Get(kA), 3);
  EXPECT_EQ(*both.Get(kA), 1);
  // State behind an entry is shared by every context derived from it.
  *shadowed.Get(kB) = 5;
  // Shadowing kA left the kB entry shared, so the 5 written through `shadowed` is read back
  // through `both`.
  EXPECT_EQ(*base.With(kB, both.GetShared(kB)).Get(kB), 5);
}

}  // namespace
}  // namespace tessaro::request
