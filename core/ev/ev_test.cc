/*
 * Exercises the diagnostics model from single options applied by hand up to finished messages.
 * Reporter tests push option lists through Then, Collect or TrackHasError into a local root that
 * builds each report at once, so they compare finished text. Error-value tests go through Annotate
 * or Deferred instead, where options stay pending until FinalErrors or SplitErrors runs them.
 * Errors are shared by pointer and edited in place, so statement order inside a test matters:
 * later expectations often read errors that earlier lines changed.
 */
#include "core/ev/ev.h"

#include <gtest/gtest.h>

#include "lib/base/value_json.h"

namespace tessaro::ev {
namespace {

using graphql::Location;

// An immediate root reporter: each report is finished at once.
struct Collected {
  ErrorList errs;
  Reporter reporter() {
    // The lambda captures `this`, so a Collected must stay in place and outlive every reporter
    // derived from it; the tests declare it first for that reason.
    return [this](std::vector<ErrorOption> opts) { errs.push_back(BuildError(std::move(opts))); };
  }
};

std::vector<std::string> Messages(const ErrorList& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e->message);
  return out;
}

TEST(ModelLocationTest, TextForm) {
  struct Case {
    ModelLocation loc;
    std::string want;
  };
  const Case cases[] = {
      {{.Object = "User", .Field = "email"}, "User.email"},
      {{.Field = "email"}, "email"},
      {{.Directive = "col", .DirectiveArgument = "name"}, "@col(name)"},
      {{.Object = "User",
        .Field = "posts",
        .Argument = "where",
        .Directive = "d",
        .DirectiveArgument = "x",
        .SuffixIndex = 2},
       "User.posts(where @d(x[2]))"},
      {{.Object = "User", .SuffixIndex = 1}, "User[1]"},
      {{.Object = "User", .SuffixIndex = 0}, "User"},
      // Without a directive argument the suffix is not printed.
      {{.Object = "User", .Directive = "d", .SuffixIndex = 3}, "User @d"},
      {{.Field = "f", .Argument = "a"}, "f(a)"},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.loc.String(), c.want);

  // `other` leaves Object empty and SuffixIndex 0, which count as not set, so "User" and 4 survive
  // while Field goes from "a" to "b". A merge can therefore replace a part but not clear one.
  ModelLocation loc{.Object = "User", .Field = "a", .SuffixIndex = 4};
  loc.Merge({.Field = "b", .Directive = "d"});
  EXPECT_EQ(loc, (ModelLocation{.Object = "User", .Field = "b", .Directive = "d", .SuffixIndex = 4}));
  // The text form Q".f is built first and then quoted as a whole, so the quote inside the object
  // name comes out escaped.
  EXPECT_EQ((ModelLocation{.Object = "Q\"", .Field = "f"}).JSON(), R"("Q\".f")");
}

TEST(OptionsTest, AtPutsThePositionFirst) {
  GQLError err("m");
  err.locations.push_back({9, 1});
  Position pos{3, 5, "s.gql"};
  At (&pos)(err);
  EXPECT_EQ(err.locations, (std::vector<Location>{{3, 5}, {9, 1}}));
  EXPECT_EQ(exts::File.Get(err), "s.gql");

  At(nullptr)(err);
  // A position without a source name still adds its location, taking the count from 2 to 3, but
  // must not wipe the "file" set earlier.
  Position unnamed{4, 4, ""};
  At (&unnamed)(err);
  EXPECT_EQ(err.locations.size(), 3u);
  EXPECT_EQ(exts::File.Get(err), "s.gql");
  File("")(err);
  EXPECT_EQ(exts::File.Get(err), "s.gql");
}

TEST(OptionsTest, WorkaroundsGivenLastComeFirst) {
  Workaround w0{"d0", "r0", "x0"}, w1{"d1", "r1", "x1"};
  // Options run left to right: w0 is stored, then w1 is put in front of it. Under nested reporters
  // this lists the innermost layer's fixes first.
  GQLErrorPtr err = BuildError({Workarounds({w0}), Workarounds({w1})});
  EXPECT_EQ(WorkaroundsExt.Get(*err), (std::vector<Workaround>{w1, w0}));
  EXPECT_EQ(*base::ToJSON(w1.ToValue()), R"({"description":"d1","reason":"r1","replaceWith":"x1"})");
}

TEST(ReporterTest, OuterLayersApplyFirst) {
  Collected root;
  Reporter r = Then(root.reporter(), {On({.Object = "X"})});
  r({On({.Field = "f"}), Message("bad")});
  ASSERT_EQ(root.errs.size(), 1u);
  // The two On options merge into one location, X and then f, so a single prefix is printed rather
  // than one for each layer.
  EXPECT_EQ(root.errs[0]->message, "On X.f: bad");

  // Then(Then(root, P), Q) called with R applies P, Q, R: appending options
  // read outermost first; setting options let the inner layer win.
  Reporter nested = Then(Then(root.reporter(), {Message("P"), Path({"p"}), Code(grpc::StatusCode::INTERNAL)}),
                         {Message("Q"), Path({"q"})});
  nested({Message("R"), Path({"r", 0}), Code(grpc::StatusCode::NOT_FOUND)});
  EXPECT_EQ(root.errs[1]->message, "PQR");
  EXPECT_EQ(root.errs[1]->path, (graphql::Path{"p", "q", "r", 0}));
  EXPECT_EQ(exts::Code.Get(*root.errs[1]), grpc::StatusCode::NOT_FOUND);

  // Collect puts its option after the reported ones.
  Reporter collect = Collect(root.reporter(), Code(grpc::StatusCode::INTERNAL));
  collect({Code(grpc::StatusCode::NOT_FOUND), Message("c")});
  // Setting a code overwrites the previous one, so running last lets Collect's INTERNAL beat the
  // reported NOT_FOUND. With Then the reported code would win.
  EXPECT_EQ(exts::Code.Get(*root.errs[2]), grpc::StatusCode::INTERNAL);
}

// Scopes share what they capture with their copies: a copy kept by a field
// outlives the scope it was made from and still reports through every layer.
TEST(ReporterTest, CopiesOutliveTheirScope) {
  Collected root;
  Reporter kept;
  {
    Reporter object = Then(root.reporter(), {On({.Object = "X"})});
    Reporter field = Then(object, {On({.Field = "f"})});
    kept = field;
  }
  // `object` and `field` are destroyed by now, so a layer holding its parent by reference would
  // dangle here. Calling two copies also shows that a report does not use up the preset options:
  // the second still gets its "On X.f" prefix.
  Reporter again = kept;
  kept({Message("bad")});
  again({Message("worse")});
  EXPECT_EQ(Messages(root.errs), (std::vector<std::string>{"On X.f: bad", "On X.f: worse"}));
}

TEST(ReporterTest, TrackHasErrorCountsWarningsToo) {
  Collected root;
  auto [flag, r] = TrackHasError(root.reporter());
  EXPECT_FALSE(flag->load());
  r({Level(WarningLevel::LOG_ONLY, ErrorTag::NAMING_LINTER), Message("w")});
  // A LOG_ONLY warning is enough, so a set flag means that something was reported, not that
  // compilation failed.
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(root.errs.size(), 1u);
}

TEST(FinalFormattingTest, PrefixesInOrder) {
  GQLErrorPtr err =
      BuildError({Message("msg"), ArgPath({"where", 0}), ArgType("[Int!]"), On({.Object = "User", .Field = "id"}),
                  Level(WarningLevel::REQUIRE_ACK, ErrorTag::BREAKING)});
  // The prefix order is fixed (tag, location, argument) and does not follow the option order:
  // Message was given first and Level last.
  EXPECT_EQ(err->message, "BREAKING: On User.id: (where[0]: [Int!]): msg");
  // Formatting consumes the prefix keys and keeps those for the wire.
  EXPECT_EQ(err->extensions->count("errTag"), 0u);
  EXPECT_EQ(err->extensions->count("modelLocation"), 0u);
  EXPECT_EQ(err->extensions->count("argInfo"), 0u);
  EXPECT_EQ(WarningLevelExt.Get(*err), WarningLevel::REQUIRE_ACK);

  // An argument path without a type prints "..." in the place of the type.
  EXPECT_EQ(BuildError({ArgPath({"a"}), Message("m")})->message, "(a: ...): m");

  // A key of the wrong type is removed without a prefix.
  GQLError odd("m");
  // Type checks are exact: "errTag" must hold an ErrorTag and "modelLocation" a shared_ptr, so
  // neither this text nor the plain struct below counts.
  exts::Extensions(odd)["errTag"] = std::string("NAMING_LINTER");
  exts::Extensions(odd)["modelLocation"] = ModelLocation{.Object = "X"};  // not by reference
  ErrorList out = FinalErrors(graphql::ListAsError({std::make_shared<GQLError>(odd)}));
  EXPECT_EQ(out[0]->message, "m");
  EXPECT_TRUE(out[0]->extensions->empty());
}

TEST(FinalFormattingTest, WarningsAndErrorsAreSplit) {
  ErrorList list = {Deferred({Level(WarningLevel::LOG_ONLY, ErrorTag::NAMING_LINTER), Message("msg")}),
                    Deferred({Message("plain")})};
  // A plain text under "warningLevel" does not make a warning.
  exts::Extensions(*list[1])["warningLevel"] = std::string("LOG_ONLY");
  auto [errors, warnings] = SplitErrors(list);
  EXPECT_EQ(Messages(errors), std::vector<std::string>{"plain"});
  EXPECT_EQ(Messages(warnings), std::vector<std::string>{"NAMING_LINTER: msg"});

  ErrorsAndWarnings ew;
  // AddErr returns a new value, so the result has to be assigned. Formatting keeps "warningLevel",
  // which is how the finished warning still lands in Warnings.
  ew = ew.AddErr(errors[0]).AddErr(warnings[0]);
  EXPECT_EQ(ew.Errors.size(), 1u);
  EXPECT_EQ(ew.Warnings.size(), 1u);
  // Each error ends with a newline and each heading begins with one, hence the blank line between
  // the lists.
  EXPECT_EQ(ew.Error(), "\nErrors: input: plain\n\nWarnings: input: NAMING_LINTER: msg\n");
  EXPECT_EQ(Messages(ew.Append(ew).ErrorWarnings()),
            (std::vector<std::string>{"plain", "plain", "NAMING_LINTER: msg", "NAMING_LINTER: msg"}));

  ErrorsAndWarnings only_errors{.Errors = {errors[0]}};
  EXPECT_EQ(only_errors.Error(), "\nErrors: input: plain\n");
  EXPECT_TRUE(only_errors.HasErrors());
  base::Error as_error = only_errors.AsError();
  EXPECT_EQ(as_error.Message(), "\nErrors: input: plain\n");
  // The lists compare pointers, so this checks that the error value carries the same error
  // objects, not equal copies.
  EXPECT_EQ(base::As<ErrorsAndWarningsError>(as_error)->value().Errors, only_errors.Errors);

  ErrorsAndWarnings empty;
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_EQ(empty.Error(), "");
  // An empty value has to become nil; a non-nil error with empty text would look like a failure to
  // callers.
  EXPECT_TRUE(empty.Unwrap().is_nil());
  EXPECT_TRUE(empty.AsError().is_nil());
}

TEST(ErrorValueTest, FromError) {
  EXPECT_TRUE(FromError(base::Error()).empty());

  base::Error plain = base::New("boom");
  ErrorList one = FromError(plain);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]->message, "boom");
  EXPECT_EQ(one[0]->cause, plain);
  EXPECT_EQ(exts::DebugDetails.Get(*one[0]), std::nullopt);

  // A list or a single GraphQL error is handed out as it is.
  auto g = std::make_shared<GQLError>("g");
  EXPECT_EQ(FromError(base::Error(g)), (ErrorList{g}));
  ErrorList list = {g, std::make_shared<GQLError>("h")};
  EXPECT_EQ(FromError(graphql::ListAsError(list)), list);
  // A wrapped list is any other error.
  ErrorList wrapped = FromError(base::Errorf("outer: %w", graphql::ListAsError(list)));
  ASSERT_EQ(wrapped.size(), 1u);
  // Wrapping loses the structure: two errors become one whose message is their joined text, and
  // the originals are reachable only through its cause.
  EXPECT_EQ(wrapped[0]->message, "outer: input: g\ninput: h\n");
}

TEST(ErrorValueTest, DebugDetails) {
  base::Error cause = base::New("connection refused");
  base::Error dd = DebugErrorf("dial: %w", cause);
  EXPECT_EQ(dd.Message(), "");
  EXPECT_TRUE(base::Is(dd, cause));

  // `dd` has no text of its own, so the annotation supplies the whole message and the dial failure
  // shows up only in "debugDetails".
  ErrorList annotated = Annotate(dd, {Message("Failed to load")});
  ErrorList finished = FinalErrors(graphql::ListAsError(annotated));
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0]->message, "Failed to load");
  EXPECT_EQ(exts::DebugDetails.Get(*finished[0]), "dial: connection refused");
  EXPECT_TRUE(base::Is(graphql::ListAsError(finished), cause));

  // A plain error wrapping a debug-detail error keeps its own text.
  ErrorList outer = FinalErrors(base::Errorf("step failed%w", dd));
  // The %w adds nothing because the text of `dd` is empty; the detail is still found through the
  // cause chain.
  EXPECT_EQ(outer[0]->message, "step failed");
  EXPECT_EQ(exts::DebugDetails.Get(*outer[0]), "dial: connection refused");
}

TEST(ErrorValueTest, AnnotationsAddedLaterRunFirst) {
  ErrorList inner = Annotate(base::New("bad"), {Path({"a"})});
  // Path b is queued ahead of the pending Path a on the same error, so formatting appends b, then
  // a.
  ErrorList outer = Annotate(graphql::ListAsError(inner), {Path({"b"})});
  EXPECT_EQ(outer, inner);  // the same errors, annotated in place
  ErrorList finished = FinalErrors(outer);
  EXPECT_EQ(finished[0]->path, (graphql::Path{"b", "a"}));
  EXPECT_EQ(finished[0]->message, "bad");
  // The pending options are removed once run; left in place, a second formatting would append "a"
  // and "b" again.
  EXPECT_EQ(finished[0]->extensions->count("deferredOptions"), 0u);

  // Formatting again only applies what was added since.
  Annotate(graphql::ListAsError(finished), {Message("!"), On({.Object = "T"})});
  // "!" is appended to the finished "bad", and only then does the new location prefix go in front.
  EXPECT_EQ(FinalErrors(finished)[0]->message, "On T: bad!");

  EXPECT_TRUE(Annotate(base::Error(), {Message("x")}).empty());
}

TEST(ErrorValueTest, ReportingAnErrorMergesIt) {
  Collected root;
  Reporter r = Then(root.reporter(), {Path({"outer"}), Message("outer: ")});

  base::Error cause = base::New("is missing");
  auto src = std::make_shared<GQLError>("inner");
  src->path = {"inner"};
  src->locations = {{2, 2}};
  src->cause = cause;
  exts::Code.Set(*src, grpc::StatusCode::INVALID_ARGUMENT);
  ErrorList annotated = Annotate(base::Error(src), {Message(" (annotated)"), On({.Field = "f"})});

  Error(r, graphql::ListAsError(annotated));
  Error(r, base::Error());  // nothing to report
  ASSERT_EQ(root.errs.size(), 1u);
  GQLError& got = *root.errs[0];
  // The preset text comes first, then the message of `src`, then its pending annotation; the
  // location is prefixed at formatting, ahead of them all.
  EXPECT_EQ(got.message, "On f: outer: inner (annotated)");
  EXPECT_EQ(got.path, (graphql::Path{"outer", "inner"}));
  EXPECT_EQ(got.locations, (std::vector<Location>{{2, 2}}));
  EXPECT_EQ(exts::Code.Get(got), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_TRUE(base::Is(base::Error(root.errs[0]), cause));
}

TEST(ErrorValueTest, ModelLocationsAreSharedByReference) {
  auto src = std::make_shared<GQLError>("a");
  On({.Object = "X"})(*src);
  GQLError target("b");
  // Merging copies the reference: later edits through either are seen by both.
  Error(
      [&](std::vector<ErrorOption> opts) {
        // The options are applied without finishing the error, since formatting would consume the
        // "modelLocation" this test needs to edit afterwards.
        for (auto& o : opts) o(target);
      },
      base::Error(src));
  // On edits the stored location in place, so adding f through `target` also turns the location of
  // `src` from X into X.f.
  On({.Field = "f"})(target);
  EXPECT_EQ((*ModelLocationExt.Get(*src))->String(), "X.f");
}

}  // namespace
}  // namespace tessaro::ev
