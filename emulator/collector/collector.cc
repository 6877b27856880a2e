#include "emulator/collector/collector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <glog/logging.h>

#include "lib/base/format.h"
#include "lib/base/path.h"

namespace tessaro::collector {
namespace {

namespace fs = std::filesystem;

base::Error SysError(std::string_view op, const std::string& path, int err) {
  return base::New(base::Sprintf("%s %s: %s", op, path, std::strerror(err)));
}

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return (fs::path(a) / b).lexically_normal().string();
}

// mkdir -p with the given mode for every folder it creates; the folders it
// created are appended to `made`, outermost first.
base::Error MakeDirs(const std::string& path, mode_t mode, std::vector<std::string>& made) {
  if (path.empty()) return base::Error();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Error();
    return SysError("mkdir", path, ENOTDIR);
  }
  fs::path parent = fs::path(path).parent_path();
  if (!parent.empty() && parent != fs::path(path)) {
    if (base::Error err = MakeDirs(parent.string(), mode, made)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    if (errno != EEXIST) return SysError("mkdir", path, errno);
  } else {
    made.push_back(path);
  }
  return base::Error();
}

// The folders of `rel` below `root` (which exists), made with 0755 where
// missing and appended to `made`. A link where one of them goes is refused,
// not followed: the files written there would land outside the folder.
base::Error MakeDirsBelow(const std::string& root, const fs::path& rel, std::vector<std::string>& made) {
  fs::path cur(root);
  for (const fs::path& part : rel.lexically_normal()) {
    if (part.empty() || part == ".") continue;
    cur /= part;
    struct stat st;
    if (::lstat(cur.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      if (S_ISLNK(st.st_mode)) {
        return base::New(base::Sprintf("%q is a link where a folder goes; links are not followed", cur.string()));
      }
      return SysError("mkdir", cur.string(), ENOTDIR);
    }
    if (errno != ENOENT) return SysError("mkdir", cur.string(), errno);
    if (::mkdir(cur.c_str(), 0755) != 0) return SysError("mkdir", cur.string(), errno);
    made.push_back(cur.string());
  }
  return base::Error();
}

// Creates `path`, which must not exist (a link there counts as existing),
// holding `content`; on failure nothing is left at `path`.
base::Error CreateWhole(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return SysError("open", path, errno);
  size_t done = 0;
  int err = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0) return base::Error();
  ::unlink(path.c_str());
  return SysError("write", path, err);
}

// A file written aside, a hidden file in the folder of the path it is to be
// renamed over.
struct Aside {
  std::string tmp;
  std::string path;
};

// Writes `content` aside for `path`. A folder at `path` is refused here, so
// that it stops the flush before anything is renamed.
base::Result<Aside> WriteAside(const std::string& path, const std::string& content) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return base::New(base::Sprintf("%q is a folder where a file goes", path));
  }
  static std::atomic<uint64_t> counter{0};
  const std::string dir = fs::path(path).parent_path().string();
  for (;;) {
    // Hidden, so that a search of the folder passes over it, and short, so
    // that any file name has one.
    const std::string tmp =
        JoinPath(dir, base::Sprintf(".tessaro-aside-%d-%d", static_cast<int>(::getpid()), counter++));
    if (::lstat(tmp.c_str(), &st) == 0) continue;  // left by a run that was killed
    BASE_RETURN_IF_ERROR(CreateWhole(tmp, content));
    return Aside{tmp, path};
  }
}

base::Error RenameAside(const Aside& a) {
  if (::rename(a.tmp.c_str(), a.path.c_str()) == 0) return base::Error();
  int err = errno;
  ::unlink(a.tmp.c_str());
  return SysError("rename", a.path, err);
}

// The whole content of `path`, not following a link; false with errno set
// when it cannot be read.
bool ReadNoFollow(const std::string& path, std::string* text) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      errno = err;
      return false;
    }
    if (n == 0) break;
    text->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

// Calls `line` with each line of `text`, trailing blanks and a carriage
// return cut off, until it returns true; whether one did.
template <class F>
bool AnyLine(std::string_view text, F line) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view l = text.substr(start, end - start);
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r')) l.remove_suffix(1);
    if (line(l)) return true;
    start = end + 1;
  }
  return false;
}

enum class Marked { kMissing, kYes, kNo };

// Whether the file holds `marker` as a whole line (trailing blanks and a
// carriage return aside). A link is not followed and, like a file that cannot
// be read, counts as unmarked: the safe reading keeps it.
Marked HasMarkerLine(const std::string& path, const std::string& marker) {
  std::string text;
  if (!ReadNoFollow(path, &text)) return errno == ENOENT ? Marked::kMissing : Marked::kNo;
  return AnyLine(text, [&](std::string_view l) { return l == marker; }) ? Marked::kYes : Marked::kNo;
}


}  // namespace

base::Error CheckNameLengths(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(start, end - start);
    if (name.size() > base::path::kMaxNameBytes) {
      return base::New(base::Sprintf("the name %q is %d bytes long, past the limit of %d bytes that a file or folder "
                                     "name has on every platform",
                                     name, name.size(), base::path::kMaxNameBytes));
    }
    start = end + 1;
  }
  return base::Error();
}

void FileSet::Add(const std::string& path, std::string name) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) ids_.emplace(std::make_pair(st.st_dev, st.st_ino), name);
  if (::lstat(path.c_str(), &st) == 0) ids_.emplace(std::make_pair(st.st_dev, st.st_ino), std::move(name));
}

const std::string* FileSet::Find(const std::string& path, bool* through_link) const {
  if (through_link != nullptr) *through_link = false;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return nullptr;
  auto it = ids_.find(std::make_pair(st.st_dev, st.st_ino));
  if (it != ids_.end()) return &it->second;
  // A link onto one: writing replaces the link, but an output configured
  // there is meant for the project's file, and saying so is the clear answer.
  if (!S_ISLNK(st.st_mode) || ::stat(path.c_str(), &st) != 0) return nullptr;
  it = ids_.find(std::make_pair(st.st_dev, st.st_ino));
  if (it == ids_.end()) return nullptr;
  if (through_link != nullptr) *through_link = true;
  return &it->second;
}

namespace {

// `path` absolute and in its shortest lexical form, without a trailing "/".
fs::path Normal(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(path), ec);
  if (ec) p = fs::path(path);
  p = p.lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

// What the link at `link` leads to, as an absolute path when its text is
// relative (to the link's folder).
std::string LinkTarget(const fs::path& link) {
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  if (ec) return "?";
  if (target.is_relative()) target = (link.parent_path() / target).lexically_normal();
  return target.string();
}

}  // namespace

base::Result<Place> Place::OfFolder(const std::string& path) {
  fs::path p = Normal(path);
  Place place;
  struct stat st;
  for (;;) {
    if (::stat(p.c_str(), &st) == 0) break;
    const int err = errno;
    struct stat own;
    if ((err == ENOENT || err == ELOOP) && ::lstat(p.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) {
      return base::New(base::Sprintf("%q is a link to %q, %s", p.string(), LinkTarget(p),
                                     err == ENOENT ? "which does not exist" : "which leads round a loop of links"));
    }
    // Missing (or not to be looked at: the write will say why): the place
    // is its folder's, the name below it.
    if (!p.has_relative_path()) return base::New(base::Sprintf("stat %s: %s", p.string(), std::strerror(err)));
    place.rest_.insert(place.rest_.begin(), p.filename().string());
    p = p.parent_path();
  }
  place.id_ = {st.st_dev, st.st_ino};
  std::error_code ec;
  fs::path real = fs::canonical(p, ec);
  if (ec) real = p;
  place.resolved_ = real.string();
  for (const std::string& name : place.rest_) place.resolved_ = (fs::path(place.resolved_) / name).string();
  while (real.has_relative_path()) {
    real = real.parent_path();
    if (::stat(real.c_str(), &st) == 0) place.above_.emplace_back(st.st_dev, st.st_ino);
  }
  return place;
}

base::Result<Place> Place::OfFile(const std::string& path) {
  const fs::path p = Normal(path);
  struct stat st;
  if (::lstat(p.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) return OfFolder(p.string());
  base::Result<Place> place = OfFolder(p.parent_path().string());
  if (!place.ok() || !p.has_relative_path()) return place;
  place->rest_.push_back(p.filename().string());
  place->resolved_ = (fs::path(place->resolved_) / p.filename()).string();
  return place;
}

bool Place::Within(const Place& outer) const {
  if (!outer.rest_.empty()) {
    // Below a place that does not exist yet: below its name, from the same
    // existing folder.
    return id_ == outer.id_ && rest_.size() > outer.rest_.size() &&
           std::equal(outer.rest_.begin(), outer.rest_.end(), rest_.begin());
  }
  if (id_ == outer.id_) return !rest_.empty();
  return std::find(above_.begin(), above_.end(), outer.id_) != above_.end();
}

std::string Ext(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? "" : std::string(last.substr(dot));
}

Collector& Collector::Child(std::string name, std::string output_path) {
  children_.push_back(std::make_unique<Collector>(std::move(name), std::move(output_path)));
  return *children_.back();
}

Collector& Collector::Adopt(std::unique_ptr<Collector> child) {
  children_.push_back(std::move(child));
  return *children_.back();
}

bool Collector::UserOwned(const std::string& rel) const {
  if (!marker_rule_ || Ext(rel) != marker_rule_->ext) return false;
  return HasMarkerLine(JoinPath(output_path_, rel), marker_rule_->marker) == Marked::kNo;
}

std::map<std::string, source::Sources> Collector::GeneratedOutputs() const {
  std::map<std::string, source::Sources> out;
  if (!files_.empty()) out[output_path_] = files_;
  for (const auto& child : children_) {
    for (auto& [path, files] : child->GeneratedOutputs()) out[path] = std::move(files);
  }
  return out;
}

bool Collector::KeepsList() const { return keep_unlisted_ && !files_.contains(""); }

void Collector::LoadList() {
  listed_.reset();
  if (!KeepsList()) return;
  const std::string path = JoinPath(output_path_, std::string(kListFile));
  std::string text;
  if (!ReadNoFollow(path, &text)) {
    // Unreadable (a link, a folder): judged as a folder without a list, which
    // keeps every file it cannot place; writing the new list reports it.
    if (errno != ENOENT) {
      LOG(WARNING) << base::Sprintf("%s cannot read its list of generated files %q: %s", name_, path,
                                    std::strerror(errno));
    }
    return;
  }
  listed_.emplace();
  AnyLine(text, [&](std::string_view l) {
    if (!l.empty() && !l.starts_with("#")) listed_->emplace(l);
    return false;
  });
}

std::string Collector::ListPath() const { return JoinPath(output_path_, std::string(kListFile)); }

std::string Collector::ListText(const std::set<std::string>& paths) {
  std::string text =
      "# The files tessaro generated into this folder. The next generation removes those it no longer\n"
      "# writes and keeps every file not listed here.\n";
  for (const std::string& p : paths) {
    // A path with a line break cannot be listed; left off, it counts as the
    // user's and is never removed.
    if (p.find_first_of("\r\n") == std::string::npos) text += p + "\n";
  }
  return text;
}

base::Result<std::vector<std::string>> Collector::traverseOutputDir(const std::string& sub) {
  LoadList();
  Found found;
  BASE_RETURN_IF_ERROR(Search(sub, found));
  std::vector<std::string> out;
  for (const std::string& rel : found.obsolete) out.push_back(JoinPath(output_path_, rel));
  return out;
}

bool Collector::Unchanged(const std::string& rel) const {
  std::string text;
  return ReadNoFollow(JoinPath(output_path_, rel), &text) && text == files_.at(rel);
}

base::Error Collector::CheckPaths() const {
  auto named = [&](const std::string& path, const base::Error& err) {
    return base::Errorf("%w\nin %q", err, path);
  };
  if (base::Error err = CheckNameLengths(output_path_)) return named(output_path_, err);
  for (const std::string& sub : mkdir_alls_) {
    if (base::Error err = CheckNameLengths(sub)) return named(JoinPath(output_path_, sub), err);
  }
  for (const auto& [rel, _] : files_) {
    const std::string full = JoinPath(output_path_, rel);
    if (base::Error err = CheckNameLengths(rel)) return named(full, err);
    bool link = false;
    const std::string* own = protected_ ? protected_->Find(full, &link) : nullptr;
    if (own != nullptr) {
      return base::New(base::Sprintf(
          "%q %s the project's own file %s, which it loads: generation never writes over it; choose another output",
          full, link ? "is a link to" : "is", *own));
    }
  }
  struct stat st;
  // A file (or a link to one) where the output folder, or a folder above the
  // output, goes: the nearest existing one must be a folder.
  const bool single = files_.contains("");
  for (fs::path dir = single ? fs::path(output_path_).parent_path() : fs::path(output_path_); !files_.empty();) {
    if (::stat(dir.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) break;
      return base::New(base::Sprintf("%q is a file: the output folder must name a folder, not a file", dir.string()));
    }
    if (errno != ENOENT && errno != ENOTDIR) break;
    if (!dir.has_relative_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  if (!single) return base::Error();
  // Nothing there is nothing to lose; a path that cannot be looked at fails
  // the write, which names it.
  if (::lstat(output_path_.c_str(), &st) != 0) return base::Error();
  if (S_ISDIR(st.st_mode)) {
    return base::New(base::Sprintf("%q is a folder: the output file must name a file, not a folder", output_path_));
  }
  if (!recognise_ || Unchanged("")) return base::Error();
  if (S_ISLNK(st.st_mode)) {
    // Never followed (nor read): the file would replace the link.
    return base::New(base::Sprintf("%q is a link to %q: the output file would replace the link, which this run did "
                                   "not make.\nRemove the link, or set the output to the file it leads to.",
                                   output_path_, LinkTarget(output_path_)));
  }
  std::string text;
  if (ReadNoFollow(output_path_, &text) && recognise_(text)) return base::Error();
  return base::New(base::Sprintf("file %q was not generated here, and this run would write over it.\n"
                                 "Move or rename it, or delete it if it is to be generated.",
                                 output_path_));
}

const base::Result<Collector::Found>& Collector::Search() {
  if (found_) return *found_;
  if (base::Error err = CheckPaths()) {
    found_.emplace(err);
    return *found_;
  }
  LoadList();
  Found found;
  base::Error err = Search("", found);
  for (const std::string& rel : found.obsolete) {
    if (err || protected_ == nullptr) break;
    const std::string full = JoinPath(output_path_, rel);
    bool link = false;
    if (const std::string* own = protected_->Find(full, &link)) {
      err = base::New(base::Sprintf("%q %s the project's own file %s, which it loads: generation never removes it",
                                    full, link ? "is a link to" : "is", *own));
    }
  }
  if (err) {
    found_.emplace(err);
  } else {
    found_.emplace(std::move(found));
  }
  return *found_;
}

base::Error Collector::Search(const std::string& sub, Found& found) {
  if (!relevant_exts_) {
    relevant_exts_.emplace();
    for (const auto& [path, _] : files_) relevant_exts_->insert(Ext(path));
  }
  const std::string dir = JoinPath(output_path_, sub);
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) {
    VLOG(3) << base::Sprintf("traverseOutputDir skipped because it cannot read output directory %q: %v", dir,
                             ec.message());
    return base::Error();
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    const std::string rel = sub.empty() ? name : (fs::path(sub) / name).string();
    if (name.starts_with(".")) {
      VLOG(4) << base::Sprintf("%s: traverseOutputDir ignored hidden file: %q", name_, rel);
      continue;
    }
    if (name == "Package.resolved") {
      VLOG(4) << base::Sprintf("%s: traverseOutputDir ignored file: %q", name_, rel);
      continue;
    }
    // A link is never followed: one to a folder elsewhere would have its
    // files judged and removed as if they were ours.
    std::error_code type_ec;
    if (entry.is_directory(type_ec) && !entry.is_symlink(type_ec)) {
      if (name == "node_modules") {
        VLOG(4) << base::Sprintf("%s: traverseOutputDir ignored folder: %q", name_, rel);
        continue;
      }
      BASE_RETURN_IF_ERROR(Search(rel, found));
      continue;
    }
    const std::string full = JoinPath(output_path_, rel);
    const bool listed = listed_ && listed_->contains(rel);
    if (files_.contains(rel)) {
      // A file at one of the run's paths that is not on the list (a folder
      // without one lists none) may be the user's: writing over it would
      // lose it. (A marker rule has its own say: an unmarked file is kept,
      // not written; and a file that holds what the run writes loses
      // nothing.)
      if (KeepsList() && !listed && !HasMarkerRule(rel) && !Unchanged(rel)) {
        if (!listed_) {
          // Without a list nothing tells whether an earlier run wrote it (a
          // deleted list, a folder of an older version) or the user did.
          return base::New(base::Sprintf(
              "file %q is in the way: the folder has no list of the files generated into it (%s), so nothing "
              "tells whether it was generated here, and this run would write over it.\nOutput Directory: %s\n"
              "Delete it if an earlier generation left it; if it is yours, move or rename it.",
              rel, kListFile, output_path_));
        }
        return base::New(base::Sprintf(
            "file %q was not generated here, and this run would write over it.\nOutput Directory: %s\n"
            "Move or rename it, or delete it if it is to be generated.",
            rel, output_path_));
      }
      VLOG(4) << base::Sprintf("%s: traverseOutputDir ignored generated file: %q", name_, rel);
      continue;
    }
    if (listed) {
      if (UserOwned(rel)) {
        found.kept.push_back(base::Sprintf("%s kept %q: it has no generated-file marker", name_, full));
      } else {
        found.obsolete.push_back(rel);
      }
      continue;
    }
    // Once the folder has its list, whatever is not on it is the user's,
    // whatever its extension (a LICENSE, a pubspec.yaml).
    if (listed_) {
      found.kept.push_back(base::Sprintf("%s kept %q: %s", name_, full,
                                         UserOwned(rel) ? "it has no generated-file marker"
                                                        : "this generator did not write it"));
      continue;
    }
    if (!relevant_exts_->contains(Ext(rel))) {
      std::string exts;
      for (const auto& e : *relevant_exts_) exts += (exts.empty() ? "" : " ") + e;
      return base::New(base::Sprintf(
          "unexpected file %q.\nOutput Directory: %s\nExpect the output directory to contain only files with "
          "suffixes: %s\nPlease double check the output directory specified in connector.yaml!",
          rel, output_path_, exts));
    }
    if (UserOwned(rel)) {
      found.kept.push_back(base::Sprintf("%s kept %q: it has no generated-file marker", name_, full));
      continue;
    }
    if (KeepsList() && !HasMarkerRule(rel)) {
      found.kept.push_back(base::Sprintf(
          "%s kept %q: the folder has no list of the files generated into it yet (versions before this one kept "
          "none); delete the file if it is left over from an earlier generation",
          name_, full));
      continue;
    }
    found.obsolete.push_back(rel);
  }
  return base::Error();
}

base::Error Collector::Check() {
  std::vector<base::Error> errs;
  for (const auto& child : children_) {
    if (base::Error err = child->Check()) errs.push_back(err);
  }
  if (!files_.empty()) {
    const base::Result<Found>& found = Search();
    if (!found.ok()) errs.push_back(base::Errorf("%s failed to traverse the output directory: %w", name_, found.error()));
  }
  return base::Join(errs);
}

// What a node put aside before anything is renamed.
struct Collector::Staged {
  // The paths it writes (those the marker rule keeps aside).
  std::set<std::string> written;
  std::optional<Aside> list;
  std::vector<Aside> files;
};

base::Error Collector::Plan(std::vector<Collector*>& ready) {
  std::vector<base::Error> child_errs;
  for (const auto& child : children_) {
    if (base::Error err = child->Plan(ready)) child_errs.push_back(err);
  }
  if (!child_errs.empty()) return base::Join(child_errs);
  if (!files_.empty()) {
    const base::Result<Found>& found = Search();
    if (!found.ok()) return base::Errorf("%s failed to traverse the output directory: %w", name_, found.error());
  }
  ready.push_back(this);
  return base::Error();
}

base::Error Collector::Stage(Staged& staged, std::vector<std::string>& made) {
  if (files_.empty()) return base::Error();
  // The single-file form writes its file at the output path, so the folders
  // to make are those above it.
  const bool single = files_.contains("");
  const std::string dir = single ? fs::path(output_path_).parent_path().string() : output_path_;
  if (base::Error err = MakeDirs(dir, 0755, made)) {
    return base::Errorf("%s\nfailed to create output directory %s: %w", name_, dir, err);
  }
  for (const std::string& sub : mkdir_alls_) {
    if (base::Error err = MakeDirsBelow(output_path_, sub, made)) {
      return base::Errorf("%s\nfailed to create directory %s: %w", name_, sub, err);
    }
  }
  const Found& found = **found_;  // Plan searched
  for (const auto& [path, content] : files_) {
    if (!UserOwned(path)) staged.written.insert(path);
  }
  // The list names the files about to be removed too until they are gone,
  // so a flush cut short leaves nothing of ours unlisted.
  if (KeepsList()) {
    std::set<std::string> listed = staged.written;
    listed.insert(found.obsolete.begin(), found.obsolete.end());
    base::Result<Aside> aside = WriteAside(ListPath(), ListText(listed));
    if (!aside.ok()) return base::Errorf("%s\nfailed to write file %s: %w", name_, kListFile, aside.error());
    staged.list = std::move(*aside);
  }
  for (const std::string& path : staged.written) {
    if (!single) {
      if (base::Error err = MakeDirsBelow(output_path_, fs::path(path).parent_path(), made)) {
        return base::Errorf("%s\nfailed to write file %s: %w", name_, path, err);
      }
    }
    base::Result<Aside> aside = WriteAside(JoinPath(output_path_, path), files_.at(path));
    if (!aside.ok()) return base::Errorf("%s\nfailed to write file %s: %w", name_, path, aside.error());
    staged.files.push_back(std::move(*aside));
  }
  return base::Error();
}

base::Error Collector::Commit(Staged& staged) {
  if (files_.empty()) return base::Error();
  // The list first: from here on every file this run renames in is listed.
  auto rename = [&](Aside& a) {
    base::Error err = RenameAside(a);
    a.tmp.clear();
    return err;
  };
  if (staged.list) {
    if (base::Error err = rename(*staged.list)) {
      return base::Errorf("%s\nfailed to write file %s: %w", name_, kListFile, err);
    }
  }
  for (Aside& a : staged.files) {
    if (base::Error err = rename(a)) {
      return base::Errorf("%s\nfailed to write file %s: %w", name_, a.path, err);
    }
  }
  for (const auto& [path, content] : files_) {
    if (!staged.written.contains(path)) {
      LOG(INFO) << base::Sprintf("%s kept %q: its generated-file marker was removed, so it is not rewritten", name_,
                                 JoinPath(output_path_, path));
    }
  }
  LOG(INFO) << base::Sprintf("%s wrote into %q\nGenerated %s", name_, output_path_, source::Describe(files_));
  const Found& found = **found_;
  for (const std::string& line : found.kept) LOG(INFO) << line;
  for (const auto& rel : found.obsolete) {
    const std::string path = JoinPath(output_path_, rel);
    if (::unlink(path.c_str()) != 0) {
      return base::New(
          base::Sprintf("%s cannot delete obsolete file %q: %v", name_, path, SysError("remove", path, errno)));
    }
    LOG(INFO) << base::Sprintf("%s deleted obsolete file %q", name_, path);
  }
  if (KeepsList()) {
    base::Result<Aside> aside = WriteAside(ListPath(), ListText(staged.written));
    base::Error err = aside.ok() ? RenameAside(*aside) : aside.error();
    if (err) return base::Errorf("%s\nfailed to write file %s: %w", name_, kListFile, err);
  }
  return base::Error();
}

base::Error Collector::RunSteps(const std::set<const Collector*>& ready) {
  std::vector<base::Error> child_errs;
  for (const auto& child : children_) {
    if (base::Error err = child->RunSteps(ready)) child_errs.push_back(err);
  }
  if (!child_errs.empty()) return base::Join(child_errs);
  if (!ready.contains(this)) return base::Error();  // refused; its error is reported already
  std::vector<base::Error> errs;
  for (const auto& step : post_steps_) {
    if (base::Error err = step(output_path_)) errs.push_back(err);
  }
  if (errs.empty()) return base::Error();
  return base::Errorf("%s\n%w", name_, base::Join(errs));
}

base::Error Collector::Flush() {
  std::vector<Collector*> ready;
  base::Error refused = Plan(ready);
  std::vector<Staged> staged(ready.size());
  std::vector<std::string> made;
  auto discard = [&](bool folders) {
    for (Staged& s : staged) {
      if (s.list && !s.list->tmp.empty()) ::unlink(s.list->tmp.c_str());
      for (const Aside& a : s.files) {
        if (!a.tmp.empty()) ::unlink(a.tmp.c_str());
      }
    }
    if (!folders) return;
    for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
  };
  for (size_t i = 0; i < ready.size(); ++i) {
    if (base::Error err = ready[i]->Stage(staged[i], made)) {
      discard(/*folders=*/true);
      return base::Join({refused, base::Errorf("%w\nnothing was written: every folder is as it was", err)});
    }
  }
  for (size_t i = 0; i < ready.size(); ++i) {
    if (base::Error err = ready[i]->Commit(staged[i])) {
      discard(/*folders=*/false);
      return base::Join({refused, base::Errorf("%w\nwriting stopped there: the folders written before it hold the "
                                               "new files, the others are as they were",
                                               err)});
    }
  }
  return base::Join({refused, RunSteps(std::set<const Collector*>(ready.begin(), ready.end()))});
}

}  // namespace tessaro::collector
