/*
 * Checks flag parsing, its error and usage text, and the conversion of durations from and to text.
 * The flag cases build a Fixture, hand Parse a list of arguments or ask for the flag listing, and
 * then compare the bound fields, the left-over arguments, the returned Error or the text captured
 * in a string stream. Messages are compared literally, so a change of wording fails here.
 */
#include "lib/base/flag.h"

#include <gtest/gtest.h>

#include <sstream>

namespace base {
namespace {

// The flag set keeps pointers to the stream and the fields, so they must live as long as fs is
// used. Each scenario takes a new Fixture to start again from the defaults.
struct Fixture {
  std::ostringstream out;
  FlagSet fs{"cmd", FlagSet::ErrorHandling::kContinueOnError};
  bool b = false;
  int n = 0;
  std::string s;
  absl::Duration d;
  Fixture() {
    fs.SetOutput(&out);
    fs.BoolVar(&b, "b", false, "a boolean");
    fs.IntVar(&n, "n", 3, "a `count` of things");
    fs.StringVar(&s, "name", "x", "the name");
    fs.DurationVar(&d, "wait", absl::Seconds(10), "how long\nto wait");
  }
};

TEST(FlagTest, Syntax) {
  Fixture f;
  // The 0x prefix is honoured, so n becomes 16. "rest" stops the parsing, so the later -n 5 stays
  // an argument instead of overwriting n.
  ASSERT_TRUE(f.fs.Parse({"-b", "--n=0x10", "-name", "y", "--wait=1m30s", "rest", "-n", "5"}).is_nil());
  EXPECT_TRUE(f.b);
  EXPECT_EQ(f.n, 16);
  EXPECT_EQ(f.s, "y");
  EXPECT_EQ(f.d, absl::Seconds(90));
  EXPECT_EQ(f.fs.Args(), (std::vector<std::string>{"rest", "-n", "5"}));
  EXPECT_EQ(f.fs.NFlag(), 4u);

  Fixture g;
  ASSERT_TRUE(g.fs.Parse({"-b=false", "--", "-n"}).is_nil());
  EXPECT_FALSE(g.b);
  EXPECT_EQ(g.fs.Args(), (std::vector<std::string>{"-n"}));
  EXPECT_EQ(g.n, 3);
}

TEST(FlagTest, ErrorsPrintMessageAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{"-x"}, "flag provided but not defined: -x"},
           {{"-n"}, "flag needs an argument: -n"},
           {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
           {{"-n=99999999999"}, "invalid value \"99999999999\" for flag -n: value out of range"},
           {{"-b=maybe"}, "invalid boolean value \"maybe\" for -b: parse error"},
           {{"---b"}, "bad flag syntax: ---b"},
           {{"-=x"}, "bad flag syntax: -=x"},
           {{"-wait=5"}, "invalid value \"5\" for flag -wait: parse error"},
       }) {
    Fixture f;
    Error err = f.fs.Parse(c.args);
    ASSERT_TRUE(err) << c.message;
    EXPECT_EQ(err.Message(), c.message);
    // The 15 extra characters are one newline and the 14 of the usage heading; the flag listing
    // behind them is not compared.
    EXPECT_EQ(f.out.str().substr(0, c.message.size() + 15), c.message + "\nUsage of cmd:\n");
  }
  Fixture h;
  EXPECT_EQ(h.fs.Parse({"-help"}), ErrHelp());
  EXPECT_EQ(h.out.str().substr(0, 14), "Usage of cmd:\n");
}

TEST(FlagTest, PrintDefaults) {
  Fixture f;
  f.fs.PrintDefaults();
  // The backquoted word in the usage names the value, a line break in the usage is indented again,
  // and a default of false is left out.
  EXPECT_EQ(f.out.str(),
            "  -b\ta boolean\n"
            "  -n count\n    \ta count of things (default 3)\n"
            "  -name string\n    \tthe name (default \"x\")\n"
            "  -wait duration\n    \thow long\n    \tto wait (default 10s)\n");
}

TEST(FlagTest, GoDurations) {
  struct Case {
    const char* in;
    const char* out;  // FormatGoDuration of the parsed value; null: error
  };
  for (const Case& c : std::vector<Case>{
           {"0", "0s"},
           {"1h2m3.5s", "1h2m3.5s"},
           {"-1.5h", "-1h30m0s"},
           {"300ms", "300ms"},
           {"1.5us", "1.5\xC2\xB5s"},
           {"90s", "1m30s"},
           {"100ns", "100ns"},
           {"1", nullptr},
           {"", nullptr},
           {"1d", nullptr},
           {".s", nullptr},
       }) {
    auto d = ParseGoDuration(c.in);
    if (!c.out) {
      EXPECT_FALSE(d.ok()) << c.in;
      continue;
    }
    ASSERT_TRUE(d.ok()) << c.in << ": " << d.error().Message();
    EXPECT_EQ(FormatGoDuration(*d), c.out);
  }
  EXPECT_EQ(ParseGoDuration("1").error().Message(), "time: missing unit in duration \"1\"");
  EXPECT_EQ(ParseGoDuration("1d").error().Message(), "time: unknown unit \"d\" in duration \"1d\"");
}

}  // namespace
}  // namespace base
