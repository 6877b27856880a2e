/*
 * Checks how errors are wrapped, searched, joined, printed and given codes, and how Result passes
 * a failure up. The cases share one sentinel, ErrMissing, and one typed error, KindError, so that
 * a match by identity and a match by type can be told apart in the same tree.
 */
#include "lib/base/error.h"

#include <gtest/gtest.h>

#include "lib/base/result.h"

namespace base {
namespace {

const Error& ErrMissing() {
  static const Error e = New("is missing");
  return e;
}

// Leaves Is at its default, so a KindError is matched by identity through Is and by its dynamic
// type through As.
class KindError : public ErrorBase {
 public:
  explicit KindError(int n) : n(n) {}
  std::string Message() const override { return "kind " + std::to_string(n); }
  std::string_view TypeName() const override { return "*pkg.KindError"; }
  int n;
};

TEST(ErrorTest, WrapIsAsJoin) {
  Error kind(std::make_shared<KindError>(7));
  Error wrapped = Errorf("field %q: %w", "a", ErrMissing());
  EXPECT_EQ(wrapped.Message(), "field \"a\": is missing");
  EXPECT_TRUE(Is(wrapped, ErrMissing()));
  EXPECT_FALSE(Is(New("is missing"), ErrMissing())) << "identity, not text, decides";

  // Two %w operands: both are causes; a %v operand is not.
  Error two = Errorf("%w: %w (%v)", kind, wrapped, New("other"));
  EXPECT_EQ(two.Message(), "kind 7: field \"a\": is missing (other)");
  EXPECT_TRUE(Is(two, ErrMissing()));
  ASSERT_NE(As<KindError>(two), nullptr);
  EXPECT_EQ(As<KindError>(two)->n, 7);
  EXPECT_EQ(two.Causes().size(), 2u);
  // Unwrap answers only for a single cause; with two it returns no error instead of picking one.
  EXPECT_TRUE(Unwrap(two).is_nil());
  EXPECT_EQ(Unwrap(wrapped), ErrMissing());

  // %w of a nil error or of a non-error wraps nothing.
  Error nil_wrap = Errorf("x %w", Error());
  EXPECT_EQ(nil_wrap.Message(), "x %!w(<nil>)");
  EXPECT_TRUE(nil_wrap.Causes().empty());
  EXPECT_EQ(Errorf("x %w", 5).Message(), "x %!w(int=5)");

  EXPECT_TRUE(Join({Error(), Error()}).is_nil());
  Error joined = Join({New("a"), Error(), wrapped});
  EXPECT_EQ(joined.Message(), "a\nfield \"a\": is missing");
  EXPECT_TRUE(Is(joined, ErrMissing()));

  EXPECT_EQ(Sprintf("%T %T %T", kind, wrapped, New("x")), "*pkg.KindError *fmt.wrapError *errors.errorString");
  EXPECT_EQ(Sprintf("%v|%q", ErrMissing(), ErrMissing()), "is missing|\"is missing\"");
}

TEST(ErrorTest, Codes) {
  Error e = Errorf("outer: %w", WithCode(7, New("denied")));
  EXPECT_EQ(CodeOf(e), 7);
  EXPECT_EQ(e.Message(), "outer: denied");
  EXPECT_FALSE(CodeOf(New("x")).has_value());
}

Result<int> Half(int n) {
  if (n % 2) return Errorf("%d is odd", n);
  return n / 2;
}

// A failure of the first Half returns from here at once. Quarter(6) passes that step with h = 3
// and fails in the second, hence "3 is odd".
Result<int> Quarter(int n) {
  BASE_ASSIGN_OR_RETURN(int h, Half(n));
  return Half(h);
}

TEST(ErrorTest, ResultMacros) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(6).error().Message(), "3 is odd");
  EXPECT_EQ(Quarter(6).value_or(-1), -1);
}

// The exit check runs the statement in a child process, so ending with status 2 does not stop the
// test run.
TEST(ErrorDeathTest, ValueOfErrorResultIsABrokenInvariant) {
  EXPECT_EXIT((void)*Half(3), ::testing::ExitedWithCode(2), "error result");
}

}  // namespace
}  // namespace base
