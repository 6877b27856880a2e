/*
 * Checks which connector and service resource names are accepted and that a refused name is
 * repeated in full in the error.
 */
#include "emulator/server/resource/resource.h"

#include <gtest/gtest.h>

namespace tessaro::resource {
namespace {

TEST(ResourceTest, ConnectorNames) {
  auto ok = ParseConnector("projects/p-1/locations/us central/services/s.x/connectors/c");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  // Dashes, spaces and dots belong to the id; the slash alone divides.
  EXPECT_EQ(*ok, (ConnectorName{{"p-1", "us central", "s.x"}, "c"}));

  for (const char* bad : {
           "projects//locations/l/services/s/connectors/c",   // empty project
           "projects/p/locations/l/services/s/connectors/",   // empty connector
           "projects/p/locations/l/services/s",                // a service name
           "projects/p/locations/l/services/s/connectors/c/x",
           "/projects/p/locations/l/services/s/connectors/c",
           "projects/p/locations/l/services/s/connector/c",
           "",
       }) {
    // The name ending in c/x has 9 parts instead of 8. The one with "connector" has the right
    // count and fails on the word.
    auto r = ParseConnector(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), std::string("invalid Connector resource name ") + bad);
  }
}

TEST(ResourceTest, ServiceNames) {
  // A line break inside an id is kept like any other character.
  auto ok = ParseService("projects/p/locations/l/services/s\n1");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (ServiceName{"p", "l", "s\n1"}));

  for (const char* bad : {"projects/p/locations//services/s", "projects/p/locations/l/services/s/",
                          "projects/p/locations/l/services/s/connectors/c", "services/s"}) {
    // A connector name has 8 parts where a service name needs 6, so it is not cut down to its
    // service.
    auto r = ParseService(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), std::string("invalid service resource name ") + bad);
  }
}

}  // namespace
}  // namespace tessaro::resource
