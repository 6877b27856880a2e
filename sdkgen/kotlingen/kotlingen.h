#pragma once

// The Kotlin client-library generator: one connector's model becomes one
// Kotlin source package in the folder tree of its package name.
//
//   kotlingen::Generator g;
//   BASE_ASSIGN_OR_RETURN(auto prepared, g.Prepare(info, config));  // suffix com/example/movies
//   g.SetCollector(&node);
//   BASE_RETURN_IF_ERROR(g.GenerateCode(info, config));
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

class Generator final : public sdkmodel::CodeGenerator, public sdkmodel::Collector {
 public:
  // Writes every file of the package through the collector.
  base::Error GenerateCode(sdkmodel::ConnectorInfo& info, const sdkmodel::GeneratorConfig& config) override;
  // Needs a package of dotted Kotlin identifiers; the suffix is the package
  // as folders (com.example.movies → com/example/movies).
  base::Result<sdkmodel::PrepareResult> Prepare(sdkmodel::ConnectorInfo& info,
                                                const sdkmodel::GeneratorConfig& config) override;
  void SetCollector(sdkmodel::Collector* collector) override { collector_ = collector; }

  // Passed on to the collector.
  void MkdirAll(std::string folder) override;
  void WriteFile(std::string path, std::string content) override;

 private:
  sdkmodel::Collector* collector_ = nullptr;
};

}  // namespace tessaro::kotlingen
