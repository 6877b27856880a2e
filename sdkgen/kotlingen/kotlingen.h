#pragma once

// The Kotlin client-library generator: one connector's model becomes one
// Kotlin source package in the folder tree of its package name.
//
//   kotlingen::Generator g;
//   BASE_RETURN_IF_ERROR(g.Generate(info, config, sink));  // subfolder com/example/movies
//
// Files, in the order written: MoviesConnector.kt (the connector interface,
// its instances and implementation), one file per operation
// (GetMovieQuery.kt, in the order of the connector's properties),
// MoviesConnectorKeys.kt, MoviesConnectorEnums.kt, EnumValue.kt and
// EnumValueSerializer.kt (only when a response or key class wraps an enum),
// and README.md (package documentation with samples).
//
// Everything that can fail (the date class, an unsupported type, an empty
// response, names that collide or make no Kotlin identifier) fails before
// the first file is handed over; printing itself cannot fail.

#include <string>

#include "lib/base/error.h"
#include "lib/base/result.h"
#include "sdkgen/model/model.h"

namespace tessaro::kotlingen {

class Generator final : public sdkmodel::CodeGenerator {
 public:
  // Needs a package of dotted Kotlin identifiers; the package as folders
  // (com.example.movies → com/example/movies) is the run's subfolder, where
  // every file of the package goes.
  base::Error Generate(const sdkmodel::ConnectorInfo& info, const sdkmodel::GeneratorConfig& config,
                       sdkmodel::Sink& sink) override;
};

}  // namespace tessaro::kotlingen
