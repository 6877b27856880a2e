/*
 * Runs the case conversions over two tables, one checking both camel forms of the same input and
 * one checking snake case.
 */
#include "lib/base/strcase.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(StrcaseTest, Camel) {
  struct Case {
    const char* in;
    const char* upper;
    const char* lower;
  };
  // In a__b the delimiters vanish and b is raised once, giving AB. ID becomes Id because its D has
  // no lower-case letter after it.
  for (const Case& c : std::vector<Case>{
           {"movie_id", "MovieId", "movieId"},
           {"getUserByID", "GetUserById", "getUserById"},
           {"SQLTable", "SqlTable", "sqlTable"},
           {"user2Name", "User2name", "user2name"},
           {"  list-movies now\t", "ListMoviesNow", "listMoviesNow"},
           {"a__b", "AB", "aB"},
           {"", "", ""},
           {"ID", "Id", "id"},
           {"Search_QueryFormat", "SearchQueryFormat", "searchQueryFormat"},
       }) {
    EXPECT_EQ(ToCamelCase(c.in), c.upper) << c.in;
    EXPECT_EQ(ToLowerCamelCase(c.in), c.lower) << c.in;
  }
}

TEST(StrcaseTest, Snake) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The Enum row mixes blanks, a dash and a double underscore to show runs merging into one
  // underscore.
  for (const Case& c : std::vector<Case>{
           {"OrderStatus", "order_status"},
           {"SQLQuery", "sql_query"},
           {"Version2Type", "version2type"},
           {" my - Enum__X ", "my_enum_x"},
           {"already_snake", "already_snake"},
           {"ABC", "abc"},
       }) {
    EXPECT_EQ(ToSnakeCase(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace base
