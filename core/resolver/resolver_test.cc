/*
 * Checks the default provider, which logs each Add at error level and leaves the result object
 * untouched, with Flush reporting no errors.
 */
#include "core/resolver/resolver.h"

#include <gtest/gtest.h>

#include "tests/testutil/log_capture.h"

namespace tessaro::resolver {
namespace {

TEST(LogOnlyProviderTest, LogsWhatWasAskedForAndResolvesNothing) {
  std::shared_ptr<Provider> provider = DefaultProviderFactory()();
  ASSERT_NE(provider, nullptr);
  EXPECT_NE(DefaultProviderFactory()(), provider) << "one provider per execution";
  EXPECT_TRUE(provider->Flush(request::Context()).empty());

  std::shared_ptr<Invoker> invoker = provider->NewInvoker("User", {{.Field = "score"}, {.Field = "rank"}});
  auto parent = std::make_shared<base::Object>(base::Object{{"id", base::Value("u1")}, {"age", base::Value::Int(3)}});
  // The result already holds a requested field, so both an overwrite and an added "rank" would
  // show in the checks below.
  auto result = std::make_shared<base::Object>(base::Object{{"score", base::Value::Int(1)}});

  testutil::LogCapture logs;
  invoker->Add(request::Context(), {"users", 0}, parent, result);
  // An empty path prints as nothing, which leaves two spaces after "at" in the expected text, and
  // a null parent prints as an empty map.
  invoker->Add(request::Context(), {}, nullptr, result);
  EXPECT_EQ(logs.messages(google::GLOG_ERROR),
            (std::vector<std::string>{"logOnly Resolver: User.score User.rank invoked at users[0] with parent "
                                      "map[age:3 id:u1]",
                                      "logOnly Resolver: User.score User.rank invoked at  with parent map[]"}));
  ASSERT_EQ(result->size(), 1u);
  EXPECT_EQ(result->Find("score")->int_value(), 1);
  EXPECT_TRUE(provider->Flush(request::Context()).empty());
}

}  // namespace
}  // namespace tessaro::resolver
