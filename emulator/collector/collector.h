#pragma once

// The only way generated output reaches the disk. A command run builds a tree
// of collectors, one node per output folder holding the files to write there,
// the sub-folders to create and the steps to run afterwards; generators fill
// their node and never touch the file system, and the owner of the tree
// flushes it once.
//
// Flushing writes every file aside (a hidden file in the folder of its path)
// and renames it over its path, so a link in the way is replaced, never
// followed; a folder or a link where a folder of ours goes is refused. The
// files of all folders of the tree are written aside first and renamed only
// once every one of them was written, so a failure while writing leaves every
// folder as it was (a failure among the renames stops them: the folders
// renamed before it hold the new files, its own holds some of each, and its
// list names both, so nothing of ours is left unlisted).
//
// A flush also removes the files that an earlier run generated into the same
// folder and this run no longer does: by default every file whose extension
// is one of this run's extensions. Without a list (below), a file with any
// other extension is foreign and stops the node (nothing of it is written),
// so a wrongly configured output folder never loses hand-written files.
// Hidden entries, "node_modules" folders and "Package.resolved" entries are
// left alone at every depth, and links are never followed: a link is judged
// (and removed) as a file, so nothing outside the output folder is touched.
//
// A node may keep a list of the files it wrote in its folder (KeepUnlisted;
// the file kListFile, hidden, rewritten by every flush). Then only listed
// files are ever removed as obsolete, whatever their extension; a file that
// is not listed is the user's, whatever its extension, and is kept, with an
// info line; and an unlisted file at a path this run writes stops the node, since
// writing over it would lose it. A folder that has no list yet (new, or
// written by a version that kept none) is judged without one: files of the
// run's extensions that the run does not write are kept and named in the log
// (the marker rule below still decides for its extension), and a file at
// one of the run's paths stops the node as it does beside a list: nothing
// tells that it is ours. From that flush on the folder has its list.
//
// A node may name a marker line for one extension (KeepUnmarked): a file of
// that extension without the line is the user's, so it is neither deleted as
// obsolete nor overwritten by a file of the same path; an info line names it.
// On a node that keeps a list, the marker only keeps files: the list decides
// what is removed.
//
// A node holding a single file (stored under the empty path) writes it at
// its output path, creating the missing folders above it. A folder there is
// refused. Given a recogniser (KeepUnrecognised), a file already there is
// written over only when the recogniser takes its content for one the
// generator wrote, or it holds exactly what this run writes; any other stops
// the node.
//
// Whatever keeps a list, a file at a path the run writes that is not listed
// (a folder without a list lists none) stops the node, unless the marker rule
// speaks for it or it holds exactly what this run writes: a user's
// package.json or README.md is never written over, not even by the first run
// into a folder.
//
// Every name a node would make (each element of its output path, of its
// files' paths and of its folders) must fit base::path::kMaxNameBytes, or the node is
// refused by its search, before anything of any node is written.
//
// Files a node must never write over nor remove (the project's own files) are
// given by identity (Protect); a file the node would write or remove that is
// one of them stops the node.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/engineapi/source/source.h"
#include "lib/base/error.h"
#include "lib/base/result.h"

namespace tessaro::collector {

// The list of the files a node that keeps one wrote into its folder: a
// comment line, then one path a line, relative to the folder.
inline constexpr std::string_view kListFile = ".tessaro-generated";

// The suffix of the path's last element from its last "." on ("index.d.ts"
// has ".ts"); empty when that element has none.
std::string Ext(std::string_view path);

// Runs after a node's files are written, given its output path.
using PostStep = std::function<base::Error(const std::string& output_path)>;

// Whether a name longer than base::path::kMaxNameBytes is among the elements
// of `path`; the error names it and the limit.
base::Error CheckNameLengths(std::string_view path);

// Files known by identity (device and inode), so that another spelling of
// their path, through `..` or a link to their folder, is still recognised.
class FileSet {
 public:
  // Adds the file at `path` (what a link there leads to, and the link
  // itself), named `name` in messages; a path that does not exist is left
  // out.
  void Add(const std::string& path, std::string name);
  // The name of the file at `path` when it is one of the set, or when `path`
  // is a link that leads to one (then `*through_link` is set, when given);
  // null otherwise.
  const std::string* Find(const std::string& path, bool* through_link = nullptr) const;

 private:
  std::map<std::pair<uint64_t, uint64_t>, std::string> ids_;
};

// Where a path leads, by identity: the nearest of the path and its folders
// that exists, known by device and inode (with the folders it lies in), then
// the names below it that do not exist yet. Two spellings of one place (a
// link to a folder, `..`, another mount of it) give equal places, so outputs
// are compared as the disk sees them, not as they are written.
class Place {
 public:
  // The place of the folder `path`, following links as the kernel does when
  // something is written below it. A link on the way that leads nowhere (to
  // a missing file, or round in a loop) is refused, naming the link: nothing
  // can be written through it.
  static base::Result<Place> OfFolder(const std::string& path);
  // The place of the file `path`: a link there is the file (writing replaces
  // it, never follows it), so only its folder is followed.
  static base::Result<Place> OfFile(const std::string& path);

  // The path exists (no name is left below its nearest existing part).
  bool Exists() const { return rest_.empty(); }
  // The same place.
  bool operator==(const Place& other) const { return id_ == other.id_ && rest_ == other.rest_; }
  // This place lies below `outer` (not at it).
  bool Within(const Place& outer) const;
  // The path with the links of its existing part resolved, for messages.
  const std::string& Resolved() const { return resolved_; }

 private:
  using Id = std::pair<uint64_t, uint64_t>;
  Id id_{};
  // The folders the existing part lies in, nearest first, up to the root.
  std::vector<Id> above_;
  std::vector<std::string> rest_;
  std::string resolved_;
};

class Collector final {
 public:
  // The root of a tree: no name, no output path, no files.
  Collector() = default;
  Collector(std::string name, std::string output_path)
      : name_(std::move(name)), output_path_(std::move(output_path)) {}
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  const std::string& name() const { return name_; }
  const std::string& output_path() const { return output_path_; }
  const source::Sources& files() const { return files_; }
  const std::vector<std::unique_ptr<Collector>>& children() const { return children_; }

  // A new node appended to the children; owned by this node.
  Collector& Child(std::string name, std::string output_path);
  // Appends a node built on its own (filled first, kept only if it came out
  // whole); owned by this node.
  Collector& Adopt(std::unique_ptr<Collector> child);
  // A folder to create below the output path (duplicates kept).
  void MkdirAll(std::string folder) { mkdir_alls_.push_back(std::move(folder)); }
  // Stores `content` under `path` (relative to the output path; the empty
  // path is the output path itself, a single file); a later write replaces it.
  void WriteFile(std::string path, std::string content) { files_[std::move(path)] = std::move(content); }
  // Takes back a file stored before: this run no longer writes it (a listed
  // one on disk is then obsolete).
  void Forget(const std::string& path) { files_.erase(path); }
  // The marker rule (above) for files ending in `ext`.
  void KeepUnmarked(std::string ext, std::string marker) {
    marker_rule_ = MarkerRule{std::move(ext), std::move(marker)};
  }
  // The folder keeps its list of written files (above). A single-file node
  // keeps none.
  void KeepUnlisted() { keep_unlisted_ = true; }
  // For a single-file node: `generated` tells a file this generator wrote
  // from any other by its content (above).
  void KeepUnrecognised(std::function<bool(std::string_view content)> generated) {
    recognise_ = std::move(generated);
  }
  // The files this node must never write over nor remove.
  void Protect(std::shared_ptr<const FileSet> files) { protected_ = std::move(files); }
  void AddTodo(PostStep step) { post_steps_.push_back(std::move(step)); }

  // This node's output path and files (when it has any), then each child's
  // outputs in child order; a later entry for a path replaces an earlier one.
  std::map<std::string, source::Sources> GeneratedOutputs() const;

  // Writes the tree: every folder is searched (a refused child keeps its
  // parent from writing but not its siblings), the files of all the others
  // are written aside, renamed over their paths, the obsolete files removed
  // and the lists written, then the post steps run, children first. All
  // failures come back as one error.
  base::Error Flush();

  // The checks Flush makes of each folder before writing into it (foreign
  // files, files in the way), for every node of the tree that holds files,
  // with nothing written: every refusal, joined. Flush reuses what it found.
  base::Error Check();

  // The obsolete files below `sub` (relative to the output path), as full
  // paths in name order; fails on a foreign file or one in the way.
  base::Result<std::vector<std::string>> traverseOutputDir(const std::string& sub);

 private:
  std::string name_;
  std::string output_path_;
  std::vector<std::unique_ptr<Collector>> children_;
  std::vector<std::string> mkdir_alls_;
  source::Sources files_;
  std::optional<std::set<std::string>> relevant_exts_;
  std::vector<PostStep> post_steps_;
  struct MarkerRule {
    std::string ext;
    std::string marker;
  };
  std::optional<MarkerRule> marker_rule_;
  bool keep_unlisted_ = false;
  std::function<bool(std::string_view)> recognise_;
  std::shared_ptr<const FileSet> protected_;
  // What the search of the output folder found: the obsolete files (relative
  // paths, in name order) and an info line for each file kept. Searched once.
  struct Found {
    std::vector<std::string> obsolete;
    std::vector<std::string> kept;
  };
  std::optional<base::Result<Found>> found_;
  // The paths of the folder's list when it has one (while searching).
  std::optional<std::set<std::string>> listed_;

  // The search of the whole folder, made on first use.
  const base::Result<Found>& Search();
  // Searches below `sub` into `found`.
  base::Error Search(const std::string& sub, Found& found);
  // Loads the folder's list into listed_ (none when the node keeps none or
  // the folder has none).
  void LoadList();
  // The node keeps a list (KeepUnlisted, and not a single file).
  bool KeepsList() const;
  std::string ListPath() const;
  static std::string ListText(const std::set<std::string>& paths);
  // Flush in passes over the whole tree (see Flush).
  struct Staged;
  // Searches the folders, children first, and appends the nodes that may be
  // written (no refusal in them or below) to `ready`; the refusals, joined.
  base::Error Plan(std::vector<Collector*>& ready);
  // Makes this node's folders (appended to `made`) and writes its files and
  // list aside.
  base::Error Stage(Staged& staged, std::vector<std::string>& made);
  // Renames what Stage put aside over its paths, removes the obsolete files
  // and writes the final list.
  base::Error Commit(Staged& staged);
  // The post steps of the ready nodes, children first; a failed child keeps
  // its parent's steps from running.
  base::Error RunSteps(const std::set<const Collector*>& ready);
  // The checks of the names, of a single file already at the output path,
  // and of the protected files, before the folder is searched.
  base::Error CheckPaths() const;
  // Whether the file at `rel` already holds what this run writes there.
  bool Unchanged(const std::string& rel) const;
  // Whether the marker rule speaks for files like `rel`.
  bool HasMarkerRule(const std::string& rel) const { return marker_rule_ && Ext(rel) == marker_rule_->ext; }
  // Whether the file at `rel` is the user's by the marker rule: it exists, has
  // the rule's extension and no marker line (or cannot be read to tell).
  bool UserOwned(const std::string& rel) const;
};

}  // namespace tessaro::collector
