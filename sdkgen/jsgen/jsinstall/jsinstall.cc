/*
 * Registers a freshly generated JavaScript package as a local dependency of an application by
 * running that application's own package manager. The closure from InstallPackage settles the
 * application folder and hands over to installPackage, which computes the relative path, picks a
 * manager by lockfile, and consults package.json before anything is run. That one relative path
 * serves both as the text compared with existing dependency entries and as the command argument,
 * so the command has to run inside the application folder. Problems along the way are logged and
 * end the attempt, while the closure still reports success to its caller.
 */
#include "sdkgen/jsgen/jsinstall/jsinstall.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <optional>

#include <glog/logging.h>
#include <nlohmann/json.hpp>

#include "lib/base/format.h"
#include "lib/base/path.h"
#include "lib/base/strings.h"

extern char** environ;

namespace tessaro::jsinstall {
namespace {

// Owns one descriptor and closes it on scope exit, so the early returns below need no cleanup.
// Copying is deleted because two owners would close the same number twice. A negative value, as
// left by a failed open, is held but never closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads from the current position to end of file and leaves closing to the caller. The path is
// used just for the error text.
base::Result<std::string> ReadAll(int fd, std::string_view path) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    // A signal can interrupt a read before any data arrives; that is retried, not reported as a
    // failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errorf("read %s: %s", path, std::strerror(errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// The content of `name` inside `dir`, opened so that no link leads out of
// `dir`; none when it is missing, not a regular file, or reached through a
// link that leaves the folder.
std::optional<std::string> ReadBeneath(const std::string& dir, const char* name) {
  Fd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return std::nullopt;
  // Zeroing matters: openat2 rejects a nonzero mode when no file is being created.
  struct open_how how = {};
  how.flags = O_RDONLY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, root.get(), name, &how, sizeof(how)));
  if (fd < 0 && errno == ENOSYS) {
    // Kernels without openat2: refuse every link rather than follow one.
    fd = ::openat(root.get(), name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  Fd file(fd);
  if (file.get() < 0) return std::nullopt;
  struct stat st;
  // The check looks at the opened descriptor, not the name, so the file examined is the one then
  // read. A directory called yarn.lock opens fine read-only but is turned away here.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  base::Result<std::string> data = ReadAll(file.get(), name);
  if (!data.ok()) return std::nullopt;
  return std::move(*data);
}

base::Result<std::string> ReadFile(const std::string& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return base::Errorf("open %s: %s", path, std::strerror(errno));
  return ReadAll(file.get(), path);
}

// The program `name` on PATH (Go's exec.LookPath for a bare name).
base::Result<std::string> LookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  for (std::string_view dir : base::Split(path ? path : "", ":")) {
    std::string candidate = base::path::Join(dir.empty() ? "." : dir, name);
    struct stat st;
    // The regular-file test is needed because directories usually carry the execute bit too and
    // would pass access().
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return base::Errorf("exec: %q: executable file not found in $PATH", name);
}

// Runs argv in `dir` with its output hidden and waits for it.
base::Error RunIn(const std::string& dir, const std::string& program, const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The folder change happens in the child alone; this process keeps its working directory.
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  // These pointers borrow from argv, which outlives the spawn. The list must end with a null
  // pointer.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number directly, so the message is built from rc and not from
  // errno.
  if (rc != 0) return base::Errorf("fork/exec %s: %s", program, std::strerror(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Errorf("wait %s: %s", program, std::strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return base::Error();
  if (WIFEXITED(status)) return base::Errorf("exit status %d", WEXITSTATUS(status));
  return base::Errorf("signal: %s", strsignal(WTERMSIG(status)));
}

// The dependency map under `key`: absent, or an object of texts.
bool ReadDeps(const nlohmann::json& manifest, const char* key, std::map<std::string, std::string>* out) {
  auto it = manifest.find(key);
  if (it == manifest.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  for (const auto& [name, version] : it->items()) {
    if (!version.is_string()) return false;
    (*out)[name] = version.get<std::string>();
  }
  return true;
}

}  // namespace

// Builds separate arguments with no shell involved, so a path containing spaces stays one
// argument. For "../generated/js", yarn gets "link:../generated/js", pnpm the bare path, and npm
// "file:../generated/js" with lifecycle scripts turned off.
std::vector<std::string> PackageManagerInfo::Command(std::string_view rel) const {
  const std::string r(rel);
  if (Name == "yarn") return {"yarn", "add", "link:" + r};
  if (Name == "pnpm") return {"pnpm", "link", r};
  return {"npm", "install", "--ignore-scripts", "file:" + r};
}

void PackageManagerInfo::install(const std::string& app_dir, std::string_view rel) const {
  std::vector<std::string> argv = Command(rel);
  base::Result<std::string> program = LookPath(argv[0]);
  // This joined line is for the log; the process is started from argv itself.
  std::string line = program.ok() ? *program : argv[0];
  for (size_t i = 1; i < argv.size(); ++i) line += " " + argv[i];
  LOG(INFO) << base::Sprintf("Running command: %s", line);
  base::Error err = program.ok() ? RunIn(app_dir, *program, argv) : program.error();
  if (err) LOG(ERROR) << base::Sprintf("Failed to install package: %v\n", err);
}

PackageManagerInfo getPackageManager(const std::string& app_dir) {
  // Order decides when several lockfiles exist: with both yarn.lock and package-lock.json present,
  // yarn is chosen. An empty lockfile still counts, since the test is whether content was
  // obtained, not whether it has length.
  for (const auto& [file, name] : {std::pair{"yarn.lock", "yarn"}, std::pair{"pnpm-lock.yaml", "pnpm"},
                                   std::pair{"package-lock.json", "npm"}}) {
    if (std::optional<std::string> data = ReadBeneath(app_dir, file)) return {name, std::move(*data)};
  }
  VLOG(3) << "No supported lockfile found. Defaulting to npm";
  return {"npm", ""};
}

bool shouldInstallPackage(const std::string& package, const std::string& app_dir, std::string_view rel) {
  const std::string clean = base::path::Clean(app_dir);
  // The setting may name the manifest itself: "web/package.json" is read as given, while "web"
  // becomes "web/package.json".
  const bool is_manifest = clean == "package.json" || clean.ends_with("/package.json");
  const std::string manifest_path = is_manifest ? app_dir : base::path::Join(app_dir, "package.json");
  base::Result<std::string> text = ReadFile(manifest_path);
  if (!text.ok()) {
    VLOG(3) << base::Sprintf("Unable to read %q due to %v", manifest_path, text.error());
    LOG(INFO) << base::Sprintf("Unable to find package.json. Skipping automatic installation of %s", package);
    return false;
  }
  nlohmann::json manifest = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  // Invalid JSON, and a manifest that is not an object (null included):
  // nothing to go by, so the application is left as it is.
  if (manifest.is_discarded() || !manifest.is_object()) return false;
  std::map<std::string, std::string> deps, dev_deps;
  // A malformed section in either place means no install, the same outcome as an unparsable
  // manifest.
  if (!ReadDeps(manifest, "dependencies", &deps) || !ReadDeps(manifest, "devDependencies", &dev_deps)) return false;
  if (!deps.contains(package)) return true;
  std::string slashed(rel);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  const std::string r(rel);
  // Both link: and file: forms are accepted whichever manager was detected, so a package added
  // through yarn is still recognised under npm. The slashed forms differ from the plain ones only
  // when the path has backslashes: "..\sdk" also matches "file:../sdk".
  for (const std::string& want : {"link:" + r, "link:" + slashed, "file:" + r, "file:" + slashed}) {
    if (deps[package] == want || (dev_deps.contains(package) && dev_deps[package] == want)) {
      LOG(INFO) << base::Sprintf("Package %s is already installed. Skipping installation", package);
      return false;
    }
  }
  return true;
}

void installPackage(const std::string& package, const std::string& app_dir, const std::string& generated_dir) {
  // From "/p/web" to "/p/generated/js" this gives "../generated/js". With no relative path there
  // is nothing to compare or install, so the step stops here.
  base::Result<std::string> rel = base::path::Rel(app_dir, generated_dir);
  if (!rel.ok()) {
    LOG(ERROR) << base::Sprintf("Failed to get relative path from app dir to generated SDK dir: %v", rel.error());
    return;
  }
  PackageManagerInfo manager = getPackageManager(app_dir);
  if (!shouldInstallPackage(package, app_dir, *rel)) return;
  manager.install(app_dir, *rel);
}

collector::PostStep InstallPackage(const config::SDKOptions& options, std::string connector_dir) {
  // Both values are captured by copy because the step may run after the arguments are gone.
  return [options, connector_dir = std::move(connector_dir)](const std::string& generated_dir) -> base::Error {
    if (options.PackageJSONDir.empty()) {
      LOG(INFO) << "generate.javascriptSdk.packageJsonDir is not specified, skipping automatic installation of JS "
                   "package";
      return base::Error();
    }
    // A relative setting is resolved against the connector folder, not the working directory:
    // "../web" with "/p/connector" gives "/p/web".
    const std::string app_dir = base::path::IsAbs(options.PackageJSONDir)
                                    ? options.PackageJSONDir
                                    : base::path::Join(connector_dir, options.PackageJSONDir);
    installPackage(options.Package, app_dir, generated_dir);
    return base::Error();
  };
}

}  // namespace tessaro::jsinstall
