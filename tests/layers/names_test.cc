/*
 * Pins down what CheckNames reports and what it passes over, using sources held in raw strings,
 * then runs it over the product files of the tree. Texts turns each finding into one string, so a
 * whole result is compared at once, order included. The tree test takes its paths and contents
 * from the helpers in layers.h and narrows them with IsProductSource, so it too must run from the
 * source root.
 */
#include "tests/layers/names.h"

#include <utility>

#include <gtest/gtest.h>

#include "tests/layers/layers.h"

namespace tessaro::layers {
namespace {

std::vector<std::string> Texts(std::string_view content) {
  std::vector<std::string> out;
  for (const auto& p : CheckNames(content)) out.push_back(std::to_string(p.line) + ": " + p.text);
  return out;
}

TEST(NamesTest, FlagsLowerCaseTypesAndCaseOnlyMethodPairs) {
  constexpr std::string_view kBad = R"(
struct entry { int a; };
class [[nodiscard]] ABSL_LOCKABLE checker final : public Base<int> {
 public:
  void Execute(int x = 1);
  std::vector<int> execute() const;
  enum class kind : int { kA };
};
union slot {};
using level = int;
typedef int (*callback)(int);
typedef unsigned long word;
void F() { struct local {}; }
)";
  EXPECT_EQ(Texts(kBad), (std::vector<std::string>{
                             "2: struct `entry` starts in lower case",
                             "3: class `checker` starts in lower case",
                             "7: enum `kind` starts in lower case",
                             "6: methods `Execute` (line 5) and `execute` of one class differ only by case",
                             "9: union `slot` starts in lower case",
                             "10: type alias `level` starts in lower case",
                             "11: typedef `callback` starts in lower case",
                             "12: typedef `word` starts in lower case",
                             "13: struct `local` starts in lower case",
                         }));
  EXPECT_EQ(CheckNames(kBad)[3].name, "Execute/execute");
}

TEST(NamesTest, LeavesLegitimateShapesAlone) {
  // In `data_{1} {}` the first brace follows a name and is skipped as an initializer, while the
  // second follows a brace and opens the constructor's body. `stat` and `sockaddr_in` pass because
  // neither `{` nor `:` comes after the name, and `hash` because specializations are exempt.
  constexpr std::string_view kGood = R"(
#define DECLARE(name) struct name {};
#include <vector>
namespace fs = std::filesystem;
namespace a::internal { using std::vector; }
struct stat;
template <typename T, class U = int, template <class> class W>
class Box : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  using Base::Base;
  using value_type = T;
  using iterator = T*;
  Box() : size_(0), data_{1} {}
  Box(int size) : size_(size) { struct Point { int x; }; }
  int size() const { return size_; }
  int Size() const;
  int size_;
  int x_ ABSL_GUARDED_BY(mu_) = compute(1);
  bool operator()(int) const;
  operator bool() const;
  void Run();
  void Run(int);
  ~Box();
  struct Inner { void Execute(); };
  void execute();
  static Box List(int n);
  const int& list() const;
  const Box& box() const;
};
int Get(struct stat* s, struct sockaddr_in addr);
template <> struct hash<Box<int>> { size_t operator()(const Box<int>&) const; };
const char* text = "struct lower {}; class x {";
const char* raw = R"x(struct lower {})x";
char c = '{';
// struct lower {};
/* class lower { */
enum class Kind : uint8_t { kA, kB };
using Name = std::string;
using namespace std;
)";
  // `size`/`Size` is a method pair and the one finding; `Execute` and
  // `execute` live in different classes, a static factory and a constructor
  // may sit beside an accessor.
  EXPECT_EQ(Texts(kGood), (std::vector<std::string>{
                              "17: methods `size` (line 16) and `Size` of one class differ only by case",
                          }));
}

TEST(NamesTest, ProductSources) {
  // The optest header is excluded by the ending of its folder's name, the checker test by the
  // ending of its file name.
  for (auto [path, product] : std::initializer_list<std::pair<std::string_view, bool>>{
           {"core/auth/checker/checker.h", true},
           {"core/auth/checker/checker_test.cc", false},
           {"core/operation/optest/optest.h", false},
           {"tests/e2e/e2e.cc", false},
           {"bench/peers/peers.cc", false},
           {"lib/http/testdata/x.cc", false},
           {"core/docgen/docgen.cc", true},
           {"lib/base/format.md", false},
       }) {
    EXPECT_EQ(IsProductSource(path), product) << path;
  }
}

// The tests run from the source root.
TEST(NamesTest, EveryProductSourceOfTheTree) {
  int files = 0;
  for (const auto& path : TreeSources()) {
    if (!IsProductSource(path)) continue;
    ++files;
    // The findings own their strings, so they stay valid after the temporary file content they
    // were scanned from is gone.
    for (const auto& p : CheckNames(ReadSource(path))) ADD_FAILURE() << path << ":" << p.line << ": " << p.text;
  }
  EXPECT_GT(files, 100) << "not run from the source root?";
}

}  // namespace
}  // namespace tessaro::layers
