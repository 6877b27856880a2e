#pragma once

// Installing a generated JavaScript package into the application that uses
// it: after the library's folder is written, the package manager that the
// application's lock file shows (yarn.lock, then pnpm-lock.yaml, then
// package-lock.json; npm without one) adds the package from its folder,
// unless package.json already links it there.
//
//   npm install --ignore-scripts file:<rel>   pnpm link <rel>   yarn add link:<rel>
//
// with <rel> the generated folder relative to the application folder. The
// manager runs from an argument vector (never a shell) in the application
// folder with its output hidden; npm runs no install scripts, so
// regenerating a library never runs code of the application's other
// dependencies. A lock file is read only when it lies inside the application
// folder (no link leads out of it). The step reports only through the log
// and never fails the flush.

#include <string>
#include <string_view>
#include <vector>

#include "emulator/cli/config/config.h"
#include "emulator/collector/collector.h"

namespace tessaro::jsinstall {

struct PackageManagerInfo {
  // "yarn", "pnpm" or "npm".
  std::string Name;
  // The lock file that chose the manager; empty for the default.
  std::string lockfiledata;

  // The argument vector that adds the package at `rel`.
  std::vector<std::string> Command(std::string_view rel) const;
  // Runs Command in `app_dir`; failures are logged.
  void install(const std::string& app_dir, std::string_view rel) const;
};

// The post step of one JavaScript library: installs options.Package into
// the application of options.PackageJSONDir (relative to `connector_dir`
// unless absolute); without packageJsonDir it only logs that it skips.
collector::PostStep InstallPackage(const config::SDKOptions& options, std::string connector_dir);

void installPackage(const std::string& package, const std::string& app_dir, const std::string& generated_dir);
PackageManagerInfo getPackageManager(const std::string& app_dir);
// Whether package.json lacks the package as a link to or file of `rel`.
bool shouldInstallPackage(const std::string& package, const std::string& app_dir, std::string_view rel);

}  // namespace tessaro::jsinstall
