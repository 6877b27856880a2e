#pragma once

// The `sdk` subcommands that take a connector's sources from the hosted
// service instead of a project folder: a one-connector project is made from
// the flags, its schema and connector sources are downloaded (pull::Sources)
// and the one library of the chosen platform is generated from them.
//
//   tessaro sdk connector -app_dir . -project_id p -location_id l -service_id s -connector_id c -platform javascript
//   tessaro sdk pull -project_id p -location_id l -service_id s -connector_id c -platform kotlin -output_dir out
//
// The project has no folder, so relative output folders are taken from the
// current working folder. Empty or malformed ids fail before any request.

#include <any>
#include <string>
#include <vector>

#include "emulator/cli/config/config.h"
#include "lib/base/subcommands.h"

namespace tessaro::sdk {

// What both subcommands take from their flags.
struct RemoteFlags {
  std::string projectID;
  std::string locationID;
  std::string serviceID;
  std::string connectorID;
  std::string platform;
  config::SDKOptions options;
};

class ConnectorSubCmd : public base::Command {
 public:
  std::string Name() const override { return "connector"; }
  std::string Synopsis() const override {
    return "Define an Corvane Tessaro Connector and generates SDKs based on gql sources in an app folder.";
  }
  std::string Usage() const override { return "Usage: " + Name() + " [args]\n" + Synopsis() + "\n"; }
  void SetFlags(base::FlagSet& f) override;
  base::ExitStatus Execute(base::CommandContext& ctx, base::FlagSet& f, const std::vector<std::any>& extra) override;

 private:
  base::Error Run() const;

  // Required, but not read: the sources come from the hosted service.
  std::string appDir_;
  RemoteFlags flags_;
};

class PullSubCmd : public base::Command {
 public:
  std::string Name() const override { return "pull"; }
  std::string Synopsis() const override { return "Download SDKs from a deployed Corvane Tessaro Connector."; }
  std::string Usage() const override { return "Usage: " + Name() + " [args]\n" + Synopsis() + "\n"; }
  void SetFlags(base::FlagSet& f) override;
  base::ExitStatus Execute(base::CommandContext& ctx, base::FlagSet& f, const std::vector<std::any>& extra) override;

 private:
  base::Error Run() const;

  RemoteFlags flags_;
};

}  // namespace tessaro::sdk
