// libFuzzer target for project loading: the input describes a project folder
// (tessaro.yaml, schema and connector files, links and named pipes), which is
// written to a fresh folder and loaded. Loading must succeed or fail with an
// error, never crash or hang, and must never read a file outside the project
// through a link: the files beside the project hold a marker that no loaded
// text may contain unless tessaro.yaml names a folder out there itself.
//
// Input: sections separated by "\n%%"; the first byte of a section picks the
// path, the rest is the file's text, or "->" and a byte picking a link
// target, or "|" for a named pipe.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "emulator/cli/config/config.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarker = "SECRET-OUTSIDE";

[[noreturn]] void Die(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  std::abort();
}

const char* const kPaths[] = {
    "tessaro.yaml",           "schema/schema.gql",      "schema/sub/types.gql", "connector/connector.yaml",
    "connector/queries.gql",  "other/connector.yaml",   "other/mutations.gql",  "schema/sub",
    "connector/sub/more.gql", "schema/.hidden.gql",
};

// Link targets, relative to the scratch folder holding project/ and outside/.
const char* const kTargets[] = {
    "outside/secret.gql", "outside", "outside/connector.yaml", "project/schema/schema.gql",
    "project/schema",     "missing", "/dev/zero",              "project/tessaro.yaml",
};

void WriteFile(const fs::path& p, std::string_view text) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  std::ofstream(p, std::ios::binary) << text;
}

void Contains(const std::string& what, const std::string& text) {
  if (text.find(kMarker) != std::string::npos) Die("a file outside the project was read", what);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FLAGS_minloglevel = 3;  // skipped files are logged; keep the run quiet
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  std::string input(reinterpret_cast<const char*>(data), size);
  std::string pattern = (fs::temp_directory_path() / "tessaro-fuzz-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) Die("mkdtemp", pattern);
  const fs::path scratch = pattern;
  const fs::path project = scratch / "project";
  WriteFile(scratch / "outside/secret.gql", "type Secret { s: String } # SECRET-OUTSIDE");
  WriteFile(scratch / "outside/connector.yaml", "connectorId: SECRET-OUTSIDE\n");
  fs::create_directories(project);

  std::string tessaro_yaml;
  bool wrote_yaml = false;
  size_t pos = 0;
  while (pos <= input.size()) {
    size_t end = input.find("\n%%", pos);
    std::string section = input.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? input.size() + 1 : end + 3;
    if (section.empty()) continue;
    size_t which = static_cast<unsigned char>(section[0]) % std::size(kPaths);
    fs::path p = project / kPaths[which];
    std::string body = section.substr(1);
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    if (fs::exists(fs::symlink_status(p, ec))) continue;
    if (body.starts_with("->") && body.size() > 2) {
      std::string target = kTargets[static_cast<unsigned char>(body[2]) % std::size(kTargets)];
      fs::create_symlink(target.starts_with("/") ? fs::path(target) : scratch / target, p, ec);
    } else if (body == "|") {
      mkfifo(p.c_str(), 0600);
    } else {
      WriteFile(p, body);
      if (which == 0) {
        tessaro_yaml = body;
        wrote_yaml = true;
      }
    }
  }
  std::error_code ec;
  if (!wrote_yaml && !fs::exists(fs::symlink_status(project / "tessaro.yaml", ec))) {
    tessaro_yaml = "serviceId: s\nlocation: here\nschema:\n  source: schema\nconnectorDirs: [connector]\n";
    WriteFile(project / "tessaro.yaml", tessaro_yaml);
    wrote_yaml = true;
  }

  for (bool previews : {false, true}) {
    auto cfg = tessaro::config::LoadWithPreviews(project.string(),
                                                 previews ? tessaro::preview::AllOn().get() : nullptr);
    if (!cfg.ok()) {
      if (cfg.error().Message().empty()) Die("empty error", input);
      continue;
    }
    // A folder named in tessaro.yaml is read as written, wherever it is; and
    // the input may carry the marker itself.
    if (!wrote_yaml || tessaro_yaml.find("..") != std::string::npos ||
        tessaro_yaml.find('\\') != std::string::npos || input.find(kMarker) != std::string::npos) {
      continue;
    }
    if (cfg->MainSchemaFiles) {
      for (const auto& [name, text] : *cfg->MainSchemaFiles) Contains(name, text);
    }
    for (const auto& [id, files] : cfg->AuxSchemaFiles) {
      for (const auto& [name, text] : files) Contains(name, text);
    }
    for (const auto& c : cfg->Connectors) {
      Contains("connector id", c.ConnectorID);
      if (!c.Files) continue;
      for (const auto& [name, text] : *c.Files) Contains(name, text);
    }
  }
  fs::remove_all(scratch, ec);
  return 0;
}
