/*
 * Follows the text form of one GraphQL error as its location, path and file are filled in step by
 * step, then checks the list form built from it.
 */
#include "lib/graphql/error.h"

#include <gtest/gtest.h>

namespace graphql {
namespace {

TEST(GQLErrorTest, TextForm) {
  auto e = std::make_shared<GQLError>("bad value");
  EXPECT_EQ(e->Message(), "input: bad value");
  e->locations.push_back({3, 7});
  e->path = {std::string("where"), std::string("id"), 0, std::string("eq")};
  EXPECT_EQ(e->Message(), "input:3:7: where.id[0].eq bad value");
  e->MutableExtensions()["file"] = std::string("schema/a.gql");
  EXPECT_EQ(e->Message(), "schema/a.gql:3:7: where.id[0].eq bad value");
  e->MutableExtensions()["file"] = 5;  // not text: ignored
  EXPECT_EQ(e->FileName(), "input");

  base::Error cause = base::New("is missing");
  e->cause = cause;
  base::Error list = ListAsError({e, std::make_shared<GQLError>("other")});
  EXPECT_EQ(list.Message(), "input:3:7: where.id[0].eq bad value\ninput: other\n");
  // The cause sits two levels down: the list's causes are its errors, and `cause` belongs to the
  // first.
  EXPECT_TRUE(base::Is(list, cause));
  EXPECT_TRUE(ListAsError({}).is_nil());
}

}  // namespace
}  // namespace graphql
