/*
 * Runs Pluralize over one table of words and expected plurals: irregular words, suffix rules,
 * camel case names and the case of the added letters, with the empty string expected to stay
 * empty.
 */
#include "lib/base/plural.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(PluralTest, Words) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The temporary vector lives until the loop ends, since a range-for binds it to a reference, and
  // its rows point at string literals.
  for (const Case& c : std::vector<Case>{
           // The table generated names are pinned to.
           {"movie", "movies"},
           {"summary", "summaries"},
           {"person", "people"},
           {"child", "children"},
           {"status", "statuses"},
           {"advice", "advice"},
           // Suffix rules.
           {"day", "days"},
           {"key", "keys"},
           {"soliloquy", "soliloquies"},
           {"analysis", "analyses"},
           {"box", "boxes"},
           {"church", "churches"},
           {"wish", "wishes"},
           {"class", "classes"},
           {"buzz", "buzzes"},
           {"photo", "photos"},
           {"roof", "roofs"},
           {"user", "users"},
           // Camel case: the last word decides.
           {"userProfile", "userProfiles"},
           {"salesPerson", "salesPeople"},
           {"movieActor", "movieActors"},
           {"userFeedback", "userFeedback"},
           {"human", "humans"},
           {"bookShelf", "bookShelves"},
           {"orderCategory", "orderCategories"},
           // Case of what is added.
           {"MOVIE", "MOVIES"},
           {"PERSON", "PEOPLE"},
           {"Person", "People"},
           {"x", "xes"},
           {"", ""},
       }) {
    // The input is streamed so that a failure names its row, and EXPECT_EQ lets the rows after it
    // still run.
    EXPECT_EQ(Pluralize(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace base
