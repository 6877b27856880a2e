/*
 * Copies GraphQL operations written inline in a web application's TypeScript into .gql files of a
 * connector. CollectConnector reads the project and starts one Watcher per JavaScript library that
 * names its application. Each collection walks the application folder, extracts the literals of
 * each source file into a collector and flushes that at the end, so an error during the walk
 * returns before the flush. With watching on, the same collection is repeated from a detached
 * thread.
 */
#include "emulator/cli/watch/app/app.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <glog/logging.h>
#include <re2/re2.h>

#include "emulator/cli/config/config.h"
#include "emulator/cli/watch/watch.h"
#include "emulator/collector/collector.h"
#include "lib/base/format.h"
#include "lib/base/path.h"

namespace tessaro::appwatch {
namespace {

namespace fs = std::filesystem;

// "graphql", any white space, then the shortest text up to the next
// back-quote (line breaks included); no word boundary before "graphql", and
// placeholders stay part of the body.
const RE2& Pattern() {
  // Created on first use and not deleted, so detached threads can still use it while the process
  // shuts down.
  static const RE2* re = new RE2("graphql\\s*`((?s).*?)`");
  return *re;
}

base::Result<std::string> ReadFile(const fs::path& path) {
  std::error_code ec;
  // On Linux fopen can open a folder for reading and the failure would show up only at the read,
  // so folders are turned away first with a clearer message.
  if (fs::is_directory(path, ec)) return base::Errorf("read %s: is a directory", path.string());
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return base::Errorf("open %s: %s", path.string(), std::strerror(errno));
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // fread returns 0 both at the end of the file and on an error; ferror tells them apart and has
  // to be asked before fclose.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return base::Errorf("read %s: input/output error", path.string());
  return out;
}

}  // namespace

std::string extractGraphQLInTS(std::string_view text) {
  std::string out;
  // FindAndConsume moves `in` past each match, so the loop goes on behind the last closing
  // back-quote: "graphql`a` graphql`b`" gives "ab". An unclosed literal does not match and ends
  // the loop.
  re2::StringPiece in(text.data(), text.size());
  re2::StringPiece body;
  while (RE2::FindAndConsume(&in, Pattern(), &body)) out.append(body.data(), body.size());
  return out;
}

base::Error Watcher::collectGraphql() {
  // Held for the walk and the flush, so two collections of one watcher cannot interleave.
  absl::MutexLock lock(&mu_);
  collector::Collector root;
  collector::Collector& out = root.Child(name_, output_dir_);
  // Folders before their contents, entries in name order; links to folders
  // are not entered.
  std::function<base::Error(const fs::path&)> walk = [&](const fs::path& dir) -> base::Error {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    if (ec) return base::Errorf("open %s: %s", dir.string(), ec.message());
    // Directory iteration has no defined order. Sorting puts a.ts before a.tsx, which share the
    // output a.gql, so the same one wins on each run.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const fs::directory_entry& entry : entries) {
      base::Error skip = watch::SkipFolders(&entry, {});
      if (base::Is(skip, watch::ErrSkipDir())) continue;
      if (skip) return skip;
      const std::string path = entry.path().string();
      base::Result<std::string> rel = base::path::Rel(app_dir_, path);
      if (!rel.ok()) {
        return base::Errorf("could not get relative path of %#q to app dir %#q: %w", path, app_dir_, rel.error());
      }
      const std::string ext = collector::Ext(*rel);
      if (ext == ".ts" || ext == ".tsx") {
        base::Result<std::string> text = ReadFile(entry.path());
        if (!text.ok()) return base::Errorf("could not read file %#q: %v", path, text.error());
        std::string gql = extractGraphQLInTS(*text);
        if (!gql.empty()) {
          // For src/pages/home.tsx the four characters of ".tsx" are cut, giving
          // src/pages/home.gql in the folder src/pages. A file at the top, such as x.ts, has no
          // slash and uses ".".
          const std::string file = rel->substr(0, rel->size() - ext.size()) + ".gql";
          const size_t slash = file.rfind('/');
          out.MkdirAll(slash == std::string::npos ? "." : file.substr(0, slash));
          out.WriteFile(file, std::move(gql));
        }
      }
      std::error_code tec;
      if (entry.is_directory(tec) && !entry.is_symlink(tec)) BASE_RETURN_IF_ERROR(walk(entry.path()));
    }
    return base::Error();
  };
  base::Error err;
  std::error_code ec;
  if (!fs::is_directory(app_dir_, ec)) {
    // `ec` is unset when the path exists but is something other than a folder, hence the fixed
    // text.
    err = base::Errorf("lstat %s: %s", app_dir_, ec ? ec.message() : "not a directory");
  } else {
    err = walk(app_dir_);
  }
  if (err) return base::Errorf("collectGraphql failed to walk the app dir %#q: %v", app_dir_, err);
  if (base::Error ferr = root.Flush()) return base::Errorf("collectGraphql failed to flush collected .gql files: %v", ferr);
  return base::Error();
}

void Watcher::start(bool watch) {
  if (base::Error err = collectGraphql()) {
    LOG(ERROR) << base::Sprintf("App watcher failed to collect GraphQL: %v", err);
    return;
  }
  if (!watch) return;
  // The detached thread keeps `this`, so a watcher started with `watch` must outlive it.
  std::thread([this] {
    watch::Dir(app_dir_, [this] {
      // A failure here is only logged; the loop stays alive and the next change or tick tries
      // again.
      if (base::Error err = collectGraphql()) LOG(ERROR) << base::Sprintf("App watcher failed to collect GraphQL: %v", err);
    });
  }).detach();
}

void CollectConnector(std::string_view project_dir, bool watch) {
  const char* flag = std::getenv(kWatchAppDir);
  // Checked before the project is loaded, so without the variable a broken configuration is not
  // even reported.
  if (flag == nullptr || *flag == '\0') return;
  base::Result<config::Config> cfg = config::Load(project_dir);
  if (!cfg.ok()) {
    LOG(ERROR) << base::Sprintf("App watcher could not load config from %q: %v", project_dir, cfg.error());
    return;
  }
  for (const config::Connector& conn : cfg->Connectors) {
    if (!conn.Generate) continue;
    for (const config::SDKOptions& options : conn.Generate->JavascriptSdk) {
      if (options.PackageJSONDir.empty()) continue;
      // packageJsonDir is relative to the connector's folder: with connector folder `conn`,
      // "../web" means `web` beside it.
      const std::string connector_dir = base::path::Join(cfg->Path, conn.Source);
      // Watching ones run until the process ends, so they are never freed.
      auto* w = new Watcher(base::Sprintf("connector %q javascript app inlined GraphQL", conn.ConnectorID),
                            base::path::Join(connector_dir, options.PackageJSONDir),
                            base::path::Join(connector_dir, "__app__"));
      w->start(watch);
      if (!watch) delete w;
    }
  }
}

}  // namespace tessaro::appwatch
