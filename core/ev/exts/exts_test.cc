#include "core/ev/exts/exts.h"

#include <gtest/gtest.h>

namespace tessaro::exts {
namespace {

TEST(ExtsTest, ReadingCreatesTheMap) {
  graphql::GQLError err("m");
  ASSERT_EQ(err.extensions, nullptr);
  EXPECT_EQ(File.Get(err), std::nullopt);
  ASSERT_NE(err.extensions, nullptr);
  EXPECT_TRUE(err.extensions->empty());
}

TEST(ExtsTest, ValuesOfAnotherTypeReadAsAbsent) {
  graphql::GQLError err("m");
  // A status code stored as a plain integer is not a status code.
  Extensions(err)["code"] = 9;
  EXPECT_EQ(Code.Get(err), std::nullopt);
  Code.Set(err, grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(Code.Get(err), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(static_cast<int>(*Code.Get(err)), 9);

  // GetOrDefault replaces the value of another type and returns the default.
  Extensions(err)["file"] = 5;
  EXPECT_EQ(File.GetOrDefault(err, "a.gql"), "a.gql");
  EXPECT_EQ(File.Get(err), "a.gql");
  EXPECT_EQ(File.GetOrDefault(err, "b.gql"), "a.gql");

  // GetAndDelete removes the key also when its value had another type.
  Extensions(err)["debugDetails"] = 1.5;
  EXPECT_EQ(DebugDetails.GetAndDelete(err), std::nullopt);
  EXPECT_EQ(err.extensions->count("debugDetails"), 0u);
  DebugDetails.Set(err, "detail");
  EXPECT_EQ(DebugDetails.GetAndDelete(err), "detail");
  EXPECT_EQ(DebugDetails.Get(err), std::nullopt);
}

}  // namespace
}  // namespace tessaro::exts
