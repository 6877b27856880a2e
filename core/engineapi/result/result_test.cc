/*
 * Checks the canned results, the two ways a failure text reaches a Result, and the conversion
 * between results and errors. Several tests look at the canned result again after deriving from
 * it, because a change there would show up in later requests. The expected messages also pin the
 * finishing done by the ev library, such as the "On T: " prefix and the "debugDetails" entry.
 */
#include "core/engineapi/result/result.h"

#include <gtest/gtest.h>

#include "core/ev/ev.h"
#include "core/ev/exts/exts.h"

namespace tessaro::result {
namespace {

using grpc::StatusCode;

TEST(ResultTest, CannedResults) {
  const struct {
    const Result& result;
    StatusCode code;
    std::string message;
  } cases[] = {
      {InvalidCredentials(), StatusCode::UNAUTHENTICATED, "unauthenticated: invalid Corvane Auth Credentials"},
      {Unauthenticated(), StatusCode::UNAUTHENTICATED, "unauthenticated: this operation requires a signed-in user"},
      {Unauthorized(), StatusCode::PERMISSION_DENIED, "unauthorized: you are not authorized to perform this operation"},
      {InternalError(), StatusCode::INTERNAL, "internal error: unexpected internal error has occurred"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.result.Status.has_value());
    EXPECT_EQ(c.result.Status->code, c.code);
    EXPECT_EQ(c.result.Status->message, c.message);
    EXPECT_EQ(c.result.Data, nullptr);
    EXPECT_TRUE(c.result.Errors.empty());
  }
  // Equal addresses show that calls hand out one shared object.
  EXPECT_EQ(&InternalError(), &InternalError());
}

TEST(ResultTest, Statusf) {
  Result notFound = Statusf(StatusCode::NOT_FOUND, "operation %q not found", "getUser");
  // Compares code and message together; %q puts the quotes around getUser.
  EXPECT_EQ(notFound.Status, (Status{StatusCode::NOT_FOUND, "operation \"getUser\" not found"}));
  EXPECT_TRUE(notFound.Errors.empty());

  // Internal failures always answer with the canned status; the text becomes
  // a detail.
  Result internal = Statusf(StatusCode::INTERNAL, "unsupported method %q", "Bogus");
  EXPECT_EQ(internal.Status, InternalError().Status);
  ASSERT_EQ(internal.Errors.size(), 1u);
  EXPECT_EQ(internal.Errors[0]->message, "unsupported method \"Bogus\"");
  EXPECT_EQ(exts::Code.Get(*internal.Errors[0]), StatusCode::INTERNAL);
  // Without an underlying error there is no text to store as debug detail.
  EXPECT_EQ(exts::DebugDetails.Get(*internal.Errors[0]), std::nullopt);
  // The detail went to a copy; the shared result still has no errors.
  EXPECT_TRUE(InternalError().Errors.empty());
}

TEST(ResultTest, WithDetails) {
  base::Error cause = base::New("relation \"users\" does not exist");
  Result loaded = InternalError().WithDetails(cause, "Failed to load execution plan");
  EXPECT_EQ(loaded.Status, InternalError().Status);
  ASSERT_EQ(loaded.Errors.size(), 1u);
  graphql::GQLError& e = *loaded.Errors[0];
  // The cause's text stays out of the message and is found only in "debugDetails".
  EXPECT_EQ(e.message, "Failed to load execution plan");
  EXPECT_EQ(exts::Code.Get(e), StatusCode::INTERNAL);
  EXPECT_EQ(exts::DebugDetails.Get(e), "relation \"users\" does not exist");
  // The added error keeps the cause in its chain, so callers can still test for it.
  EXPECT_TRUE(base::Is(base::Error(loaded.Errors[0]), cause));
  EXPECT_TRUE(InternalError().Errors.empty());

  // Without a status the code is OK; the receiver keeps its own errors.
  auto data = std::make_shared<base::Object>(base::Object{{"a", base::Value::Int(1)}});
  Result ran{.Data = data, .Errors = {std::make_shared<graphql::GQLError>("first")}};
  ran.FeatureCounters.Inc({.Feature = "root.get"}, 1);
  Result more = ran.WithDetails(base::Error(), "second %d", 2);
  EXPECT_EQ(ran.Errors.size(), 1u);
  ASSERT_EQ(more.Errors.size(), 2u);
  // Pointer comparison: the earlier error is carried over as the same object, ahead of the new
  // one.
  EXPECT_EQ(more.Errors[0], ran.Errors[0]);
  EXPECT_EQ(more.Errors[1]->message, "second 2");
  EXPECT_EQ(exts::Code.Get(*more.Errors[1]), StatusCode::OK);
  EXPECT_EQ(more.Data, data);
  EXPECT_EQ(more.FeatureCounters, ran.FeatureCounters);
  EXPECT_FALSE(more.Status.has_value());
}

TEST(ResultTest, AsError) {
  Result withErrors{.Errors = {std::make_shared<graphql::GQLError>("bad")}};
  base::Error err = withErrors.AsError();
  ASSERT_NE(graphql::AsErrorList(err), nullptr);
  EXPECT_EQ(*graphql::AsErrorList(err), withErrors.Errors);

  // An OK status is still a status, so AsError answers with none and the listed error does not
  // count.
  Result ok{.Status = Status{}, .Errors = withErrors.Errors};
  EXPECT_TRUE(ok.AsError().is_nil());
  EXPECT_TRUE(Result().AsError().is_nil());

  base::Error denied = Unauthorized().AsError();
  EXPECT_EQ(denied.Message(),
            "rpc error: code = PermissionDenied desc = unauthorized: you are not authorized to perform this operation");
  // 7 is the number of PERMISSION_DENIED, which base::CodeOf gets from StatusError::Code.
  EXPECT_EQ(base::CodeOf(denied), 7);
  EXPECT_EQ(base::As<StatusError>(denied)->status(), *Unauthorized().Status);
  // 42 lies beyond the table of names, so the number is printed instead.
  EXPECT_EQ(CodeName(static_cast<StatusCode>(42)), "Code(42)");
}

TEST(ResultTest, ErrorsFinishesTheErrors) {
  // The location is only queued by Annotate; Errors finishes the error, which turns "boom" into
  // "On T: boom".
  Result r = Errors(graphql::ListAsError(ev::Annotate(base::New("boom"), {ev::On({.Object = "T"})})));
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_EQ(r.Errors[0]->message, "On T: boom");
  EXPECT_FALSE(r.Status.has_value());
  // An absent error converts to an empty list, not to a list with an empty error.
  EXPECT_TRUE(Errors(base::Error()).Errors.empty());
}

}  // namespace
}  // namespace tessaro::result
