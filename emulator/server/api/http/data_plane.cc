#include "emulator/server/api/http/data_plane.h"

#include "emulator/server/api/http/graphql_error.pb.h"
#include "emulator/server/api/http/incompatible_sql_schema_error.pb.h"

namespace tessaro::apihttp {

void RegisterDescriptors() {
  // Reading a descriptor pulls its file (and the files it imports) into the
  // generated pool.
  (void)wire::GraphqlError::descriptor();
  (void)wire::GraphqlRequest::descriptor();
  (void)wire::ExecuteQueryRequest::descriptor();
  (void)wire::IncompatibleSqlSchemaError::descriptor();
}

}  // namespace tessaro::apihttp
