/*
 * Checks how a row of optional texts is converted into typed destinations, which messages a failed
 * Scan gives, and when an iteration error shows. Each test builds a MemRows from a column count
 * and literal rows, then calls Next before scanning, as a row must be current first.
 */
#include "sql/schema/querier.h"

#include "gtest/gtest.h"

namespace tessaro::sqlschema {
namespace {

// Appends "!" so that the expected "x!" can come only from ScanValue, not from a plain text copy.
class Upper final : public Scanner {
 public:
  base::Error ScanValue(std::optional<std::string_view> v) override {
    if (!v) return base::New("null");
    got = std::string(*v) + "!";
    return {};
  }
  std::string got;
};

TEST(RowsScanTest, ConvertsTextForms) {
  MemRows rows(7, {{"name", std::nullopt, "42", std::nullopt, "t", "false", "x"}});
  ASSERT_TRUE(rows.Next());
  std::string s;
  // Starts with a value so the later check proves that NULL clears the destination.
  std::optional<std::string> os = "stale";
  int64_t n = 0;
  std::optional<int64_t> on = 3;
  bool b = false;
  std::optional<bool> ob;
  Upper u;
  ASSERT_FALSE(rows.Scan(&s, &os, &n, &on, &b, &ob, &u));
  EXPECT_EQ(s, "name");
  EXPECT_FALSE(os.has_value());
  EXPECT_EQ(n, 42);
  EXPECT_FALSE(on.has_value());
  EXPECT_TRUE(b);
  EXPECT_EQ(ob, false);
  EXPECT_EQ(u.got, "x!");
  EXPECT_FALSE(rows.Next());
}

TEST(RowsScanTest, Errors) {
  MemRows rows(2, {{std::nullopt, "x"}});
  ASSERT_TRUE(rows.Next());
  std::string s;
  int64_t n;
  // Both columns would fail here; the message names column 0, so conversion stops at the first
  // failure.
  EXPECT_EQ(rows.Scan(&s, &n).Message(), "scan column 0: converting NULL to string is unsupported");
  std::optional<std::string> os;
  EXPECT_EQ(rows.Scan(&os, &n).Message(), "scan column 1: cannot read \"x\" as an integer");
  EXPECT_EQ(rows.Scan(&os).Message(), "scan: expected 2 destinations, got 1");
}

TEST(RowsScanTest, IterationErrorAfterLastRow) {
  base::Error boom = base::New("boom");
  MemRows rows(1, {{"a"}}, boom);
  ASSERT_TRUE(rows.Next());
  // The error stays hidden while a row is current and appears once Next returns false.
  EXPECT_FALSE(rows.Err());
  EXPECT_FALSE(rows.Next());
  EXPECT_EQ(rows.Err(), boom);
  EXPECT_FALSE(rows.Close());
  EXPECT_TRUE(rows.closed());
}

}  // namespace
}  // namespace tessaro::sqlschema
