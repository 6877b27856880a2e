#include "emulator/collector/collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "lib/base/path.h"
#include "tests/testutil/dev_process.h"
#include "tests/testutil/log_capture.h"

namespace tessaro::collector {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/collector_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Put(const fs::path& rel, const std::string& text) {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel) << text;
  }
  std::string Get(const fs::path& rel) {
    std::ifstream in(dir_ / rel);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
};

TEST(ExtTest, LastElementsSuffix) {
  EXPECT_EQ(Ext("a/index.d.ts"), ".ts");
  EXPECT_EQ(Ext("a.b/README"), "");
  EXPECT_EQ(Ext(""), "");
  EXPECT_EQ(Ext(".gitignore"), ".gitignore");
}

// Places compare where paths lead on disk, not how they are spelled: each
// pair of spellings is the same place, one inside the other, or apart.
TEST_F(CollectorTest, PlacesAreWherePathsLead) {
  Put("gen/js/index.js", "x");
  Put("schema/a.gql", "type A");
  fs::create_directory_symlink(dir_ / "gen/js", dir_ / "linkjs");
  fs::create_directory_symlink("gen", dir_ / "linkgen");  // relative text
  fs::create_symlink(dir_ / "schema/a.gql", dir_ / "linka.gql");
  const std::string d = dir_.string();
  enum Relation { kSame, kWithin, kHolds, kApart };
  struct Case {
    std::string a;
    bool a_file;
    std::string b;
    bool b_file;
    Relation want;
  };
  const std::vector<Case> cases = {
      {d + "/gen/js", false, d + "/linkjs", false, kSame},
      {d + "/gen/js", false, d + "/linkgen/js/", false, kSame},
      {d + "/gen/js", false, d + "/gen/x/../js", false, kSame},
      {d + "/gen/js/new/deeper", false, d + "/linkjs/new/deeper", false, kSame},  // not there yet
      {d + "/gen/js/new/deeper", false, d + "/linkjs/new", false, kWithin},
      {d + "/gen/js/new", false, d + "/linkjs/newer", false, kApart},
      {d + "/linkgen/js/tools.json", true, d + "/gen", false, kWithin},
      {d + "/gen", false, d + "/linkjs/sub", false, kHolds},
      {d + "/gen/js/index.js", true, d + "/linkjs/index.js", true, kSame},
      // A file written at a link replaces the link: it is not the file the
      // link leads to.
      {d + "/linka.gql", true, d + "/schema/a.gql", true, kApart},
      {d + "/linka.gql", true, d + "/schema", false, kApart},
      {d + "/schema/b.gql", true, d + "/schema", false, kWithin},
      {d + "/gen", false, d + "/gen-x", false, kApart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    base::Result<Place> a = c.a_file ? Place::OfFile(c.a) : Place::OfFolder(c.a);
    base::Result<Place> b = c.b_file ? Place::OfFile(c.b) : Place::OfFolder(c.b);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(*a == *b, c.want == kSame);
    EXPECT_EQ(a->Within(*b), c.want == kWithin);
    EXPECT_EQ(b->Within(*a), c.want == kHolds);
  }
  EXPECT_EQ(Place::OfFolder(d + "/linkgen/js/new")->Resolved(), d + "/gen/js/new");

  // A link on the way that leads nowhere is refused, named with its target.
  fs::create_directory_symlink(dir_ / "missing", dir_ / "dangling");
  fs::create_symlink(dir_ / "loop1", dir_ / "loop2");
  fs::create_symlink(dir_ / "loop2", dir_ / "loop1");
  for (const auto& [path, want] : std::vector<std::pair<std::string, std::string>>{
           {d + "/dangling", "\"" + d + "/dangling\" is a link to \"" + d + "/missing\", which does not exist"},
           {d + "/dangling/esm/deep", "\"" + d + "/dangling\" is a link to"},
           {d + "/loop1/x", "\"" + d + "/loop1\" is a link to \"" + d + "/loop2\", which leads round a loop of links"},
       }) {
    base::Result<Place> place = Place::OfFolder(path);
    ASSERT_FALSE(place.ok()) << path;
    EXPECT_THAT(place.error().Message(), HasSubstr(want));
  }
  // A file output that is itself a dangling link replaces it: not refused.
  EXPECT_TRUE(Place::OfFile(d + "/dangling").ok());
}

TEST_F(CollectorTest, WritesReplacesAndRemovesObsoleteFiles) {
  Put("out/old.ts", "stale");
  Put("out/sub/older.ts", "stale");
  Put("out/.hidden.txt", "kept");
  Put("out/node_modules/x.txt", "kept");
  Put("out/Package.resolved", "kept");
  Put("out/index.ts", "previous");

  Collector root;
  Collector& node = root.Child("lib", (dir_ / "out").string());
  node.WriteFile("index.ts", "first");
  node.WriteFile("index.ts", "second");
  node.MkdirAll("empty");
  int post_steps = 0;
  node.AddTodo([&](const std::string& path) {
    EXPECT_EQ(path, (dir_ / "out").string());
    ++post_steps;
    return base::Error();
  });
  testutil::LogCapture logs;
  ASSERT_FALSE(root.Flush()) << root.Flush().Message();

  EXPECT_EQ(Get("out/index.ts"), "second");
  EXPECT_TRUE(fs::is_directory(dir_ / "out/empty"));
  EXPECT_FALSE(fs::exists(dir_ / "out/old.ts"));
  EXPECT_FALSE(fs::exists(dir_ / "out/sub/older.ts"));
  EXPECT_TRUE(fs::exists(dir_ / "out/.hidden.txt"));
  EXPECT_TRUE(fs::exists(dir_ / "out/node_modules/x.txt"));
  EXPECT_TRUE(fs::exists(dir_ / "out/Package.resolved"));
  EXPECT_EQ(post_steps, 1);
  EXPECT_THAT(logs.messages(google::GLOG_INFO),
              ::testing::Contains(HasSubstr("lib deleted obsolete file \"" + (dir_ / "out/old.ts").string())));
}

TEST_F(CollectorTest, ForeignFileStopsOnlyItsNode) {
  Put("a/notes.md", "mine");
  Put("a/gone.ts", "stale");
  Collector root;
  Collector& a = root.Child("javascript", (dir_ / "a").string());
  a.WriteFile("index.ts", "x");
  bool ran = false;
  a.AddTodo([&](const std::string&) {
    ran = true;
    return base::Error();
  });
  root.Child("other", (dir_ / "b").string()).WriteFile("x.gql", "y");

  base::Error err = root.Flush();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("javascript failed to traverse the output directory: unexpected file "
                                        "\"notes.md\".\nOutput Directory: " +
                                        (dir_ / "a").string()));
  EXPECT_THAT(err.Message(), HasSubstr("suffixes: .ts\n"));
  EXPECT_FALSE(fs::exists(dir_ / "a/index.ts"));
  EXPECT_TRUE(fs::exists(dir_ / "a/gone.ts"));
  EXPECT_FALSE(ran);
  EXPECT_EQ(Get("b/x.gql"), "y");
}

TEST_F(CollectorTest, SingleFileAndPostStepsWithoutFiles) {
  Collector root;
  root.Child("tools", (dir_ / "tools.json").string()).WriteFile("", "{}");
  Collector& steps = root.Child("install", (dir_ / "none").string());
  steps.AddTodo([](const std::string&) { return base::New("npm failed"); });
  steps.AddTodo([](const std::string&) { return base::New("second failed"); });
  base::Error err = root.Flush();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "install\nnpm failed\nsecond failed");
  EXPECT_EQ(Get("tools.json"), "{}");
  EXPECT_FALSE(fs::exists(dir_ / "none"));

  std::map<std::string, source::Sources> outputs = root.GeneratedOutputs();
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs.begin()->first, (dir_ / "tools.json").string());
}

TEST_F(CollectorTest, ExtensionlessFilesAreObsoleteWhenTheRunWritesOne) {
  Put("o/LICENSE", "old");
  Put("o/NOTES", "old");
  Collector root;
  root.Child("n", (dir_ / "o").string()).WriteFile("LICENSE", "new");
  ASSERT_FALSE(root.Flush()) << root.Flush().Message();
  EXPECT_EQ(Get("o/LICENSE"), "new");
  EXPECT_FALSE(fs::exists(dir_ / "o/NOTES"));
}

// Generated folders and files get 755 and 666 (before the umask, which
// the test clears); a single file gets the folders above it made.
TEST_F(CollectorTest, ModesAndFoldersAboveASingleFile) {
  const mode_t saved = ::umask(0);
  Collector root;
  Collector& lib = root.Child("lib", (dir_ / "out").string());
  lib.WriteFile("sub/a.ts", "a");
  lib.MkdirAll("sub");
  root.Child("tools", (dir_ / "gen/tools/t.json").string()).WriteFile("", "{}");
  base::Error err = root.Flush();
  ::umask(saved);
  ASSERT_FALSE(err) << err.Message();
  auto mode = [&](const char* rel) { return fs::status(dir_ / rel).permissions() & fs::perms::all; };
  EXPECT_EQ(mode("out"), static_cast<fs::perms>(0755));
  EXPECT_EQ(mode("out/sub"), static_cast<fs::perms>(0755));
  EXPECT_EQ(mode("out/sub/a.ts"), static_cast<fs::perms>(0666));
  EXPECT_EQ(mode("gen/tools"), static_cast<fs::perms>(0755));
  EXPECT_EQ(Get("gen/tools/t.json"), "{}");
}

// A link in the output folder is judged as a file and never followed: the
// files of the folder it points at stay.
TEST_F(CollectorTest, LinksAreNotFollowed) {
  Put("elsewhere/keep.ts", "mine");
  Put("out/old.ts", "stale");
  fs::create_directories(dir_ / "out");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "out/linked.ts");
  Collector root;
  root.Child("lib", (dir_ / "out").string()).WriteFile("index.ts", "x");
  ASSERT_FALSE(root.Flush());
  EXPECT_EQ(Get("elsewhere/keep.ts"), "mine");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "out/linked.ts")));
  EXPECT_FALSE(fs::exists(dir_ / "out/old.ts"));
}

// A failed child keeps its parent's own files and steps from running; its
// siblings are written.
TEST_F(CollectorTest, FailedChildStopsItsParentOnly) {
  Put("parent/bad/notes.txt", "mine");
  Collector root;
  Collector& parent = root.Child("parent", (dir_ / "parent").string());
  parent.WriteFile("p.gql", "p");
  bool ran = false;
  parent.AddTodo([&](const std::string&) {
    ran = true;
    return base::Error();
  });
  parent.Child("bad", (dir_ / "parent/bad").string()).WriteFile("b.gql", "b");
  parent.Child("good", (dir_ / "parent/good").string()).WriteFile("g.gql", "g");
  base::Error err = root.Flush();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("bad failed to traverse the output directory: unexpected file "
                                                   "\"notes.txt\""));
  EXPECT_FALSE(fs::exists(dir_ / "parent/p.gql"));
  EXPECT_FALSE(ran);
  EXPECT_EQ(Get("parent/good/g.gql"), "g");
}

// A file of the marked extension is the user's once its marker line is gone:
// neither deleted as obsolete nor rewritten, through any number of runs.
TEST_F(CollectorTest, FilesWithoutTheMarkerLineAreKept) {
  const std::string marker = "// GENERATED MARKER 1";
  const std::string marked = "class Gone\n" + marker + "  \r\n";
  Put("out/Gone.kt", marked);                              // generated earlier, no longer: deleted
  Put("out/Mine.kt", "class Mine // MARKER elsewhere\n");  // hand-written: kept
  Put("out/Taken.kt", "class Taken { /* edited */ }\n");  // generated, marker removed: kept
  Put("out/Ours.kt", "class Ours\n" + marker + "\n");      // generated, marked: rewritten
  Put("out/notes.md", "stale");                            // other extensions keep the usual rule
  fs::create_symlink(dir_ / "out/Mine.kt", dir_ / "out/Link.kt");

  for (int run = 0; run < 2; ++run) {
    Collector root;
    Collector& node = root.Child("kotlin", (dir_ / "out").string());
    node.KeepUnmarked(".kt", marker);
    node.WriteFile("Taken.kt", "class Taken\n" + marker + "\n");
    node.WriteFile("Ours.kt", "class Ours2\n" + marker + "\n");
    node.WriteFile("Fresh.kt", "class Fresh\n" + marker + "\n");
    node.WriteFile("README.md", "read me");
    testutil::LogCapture logs;
    ASSERT_FALSE(root.Flush()) << "run " << run;
    if (run == 0) {
      EXPECT_THAT(logs.messages(google::GLOG_INFO),
                  ::testing::IsSupersetOf(
                      {HasSubstr("kotlin kept \"" + (dir_ / "out/Mine.kt").string() + "\": it has no generated-file marker"),
                       HasSubstr("kotlin kept \"" + (dir_ / "out/Taken.kt").string() +
                                 "\": its generated-file marker was removed, so it is not rewritten")}));
    }
  }
  EXPECT_FALSE(fs::exists(dir_ / "out/Gone.kt"));
  EXPECT_FALSE(fs::exists(dir_ / "out/notes.md"));
  EXPECT_EQ(Get("out/Mine.kt"), "class Mine // MARKER elsewhere\n");
  EXPECT_EQ(Get("out/Taken.kt"), "class Taken { /* edited */ }\n");
  EXPECT_EQ(Get("out/Ours.kt"), "class Ours2\n" + marker + "\n");
  EXPECT_EQ(Get("out/Fresh.kt"), "class Fresh\n" + marker + "\n");
  // A link cannot be read without following it, so it counts as the user's.
  EXPECT_TRUE(fs::is_symlink(dir_ / "out/Link.kt"));
}

// A node that keeps a list removes only what it listed. The folder starts as
// an earlier version left it (no list, a link where the list goes); three
// runs follow.
TEST_F(CollectorTest, OnlyListedFilesAreRemoved) {
  const std::string marker = "// GENERATED MARKER 1";
  Put("out/index.ts", "1");              // what the run writes: nothing to lose
  Put("out/left.ts", "stale");           // left over or the user's: no list tells, so kept
  Put("out/helpers.ts", "mine");         // the user's
  Put("out/sub/Gone.kt", "class Gone\n" + marker + "\n");  // the marker rule decides for .kt: removed
  Put("elsewhere", "not a list");
  fs::create_symlink(dir_ / "elsewhere", dir_ / "out/.tessaro-generated");
  auto run = [&](const std::map<std::string, std::string>& files, bool check_first = false) {
    Collector root;
    Collector& node = root.Child("lib", (dir_ / "out").string());
    node.KeepUnlisted();
    node.KeepUnmarked(".kt", marker);
    for (const auto& [path, text] : files) node.WriteFile(path, text);
    if (check_first) {
      if (base::Error err = root.Check()) return err;
    }
    return root.Flush();
  };
  auto kept = [&](const char* rel, const char* why) {
    return HasSubstr("lib kept \"" + (dir_ / "out" / rel).string() + "\": " + why);
  };

  {
    testutil::LogCapture logs;
    base::Error err = run({{"index.ts", "1"},
                           {"extra.ts", "1"},
                           {"README.md", "1"},
                           {"sub/Mine.kt", "class Mine\n" + marker + "\n"}});
    ASSERT_FALSE(err) << err.Message();
    EXPECT_THAT(logs.messages(google::GLOG_INFO),
                ::testing::IsSupersetOf({kept("left.ts", "the folder has no list of the files generated into it yet"),
                                         kept("helpers.ts", "the folder has no list")}));
  }
  EXPECT_EQ(Get("elsewhere"), "not a list");
  EXPECT_EQ(Get("out/.tessaro-generated"),
            "# The files tessaro generated into this folder. The next generation removes those it no longer\n"
            "# writes and keeps every file not listed here.\nREADME.md\nextra.ts\nindex.ts\nsub/Mine.kt\n");
  EXPECT_FALSE(fs::exists(dir_ / "out/sub/Gone.kt"));

  // The user takes sub/Mine.kt (marker removed) and the run stops writing it,
  // extra.ts and README.md: the listed files go, whatever their extension;
  // the taken one and the unlisted ones stay.
  Put("out/sub/Mine.kt", "class Mine // mine now\n");
  {
    testutil::LogCapture logs;
    base::Error err = run({{"index.ts", "2"}});
    ASSERT_FALSE(err) << err.Message();
    EXPECT_THAT(logs.messages(google::GLOG_INFO),
                ::testing::IsSupersetOf({kept("helpers.ts", "this generator did not write it"),
                                         kept("left.ts", "this generator did not write it"),
                                         kept("sub/Mine.kt", "it has no generated-file marker")}));
  }
  EXPECT_FALSE(fs::exists(dir_ / "out/extra.ts"));
  EXPECT_FALSE(fs::exists(dir_ / "out/README.md"));
  EXPECT_EQ(Get("out/sub/Mine.kt"), "class Mine // mine now\n");
  EXPECT_EQ(Get("out/helpers.ts"), "mine");
  EXPECT_EQ(Get("out/left.ts"), "stale");
  EXPECT_EQ(Get("out/index.ts"), "2");

  // A run that would write over the user's file is refused by the check,
  // before anything is written.
  base::Error err = run({{"index.ts", "3"}, {"helpers.ts", "generated"}}, /*check_first=*/true);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("lib failed to traverse the output directory: file \"helpers.ts\" was not "
                                       "generated here, and this run would write over it."));
  EXPECT_EQ(Get("out/helpers.ts"), "mine");
  EXPECT_EQ(Get("out/index.ts"), "2");
}

// Writing over a path: a link there is replaced and what it points at is
// untouched; a failure in any folder leaves every folder as it was; a folder
// with its list keeps the user's files of any extension.
TEST_F(CollectorTest, WritesAsideAndRenamesOnlyWhenEveryFolderWasWritten) {
  // Three folders as a first run left them, each with its list.
  auto run = [&](const std::string& text) {
    Collector root;
    for (const char* lang : {"javascript", "kotlin", "dart"}) {
      Collector& node = root.Child(lang, (dir_ / lang).string());
      node.KeepUnlisted();
      node.WriteFile("README.md", text);
      node.WriteFile("src/lib.x", text);
    }
    return root.Flush();
  };
  ASSERT_FALSE(run("1"));
  Put("outside/notes.md", "outside");

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want_error;  // empty: the run succeeds
    std::function<void()> verify;
  };
  const std::vector<Case> cases = {
      {"a link at a generated path is replaced, not followed",
       [&] {
         fs::remove(dir_ / "kotlin/README.md");
         fs::create_symlink(dir_ / "outside/notes.md", dir_ / "kotlin/README.md");
       },
       "",
       [&] {
         EXPECT_EQ(Get("outside/notes.md"), "outside");
         EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "kotlin/README.md")));
         EXPECT_EQ(Get("kotlin/README.md"), "2");
       }},
      {"a link where a generated folder goes is refused",
       [&] {
         fs::remove_all(dir_ / "kotlin/src");
         fs::create_directory_symlink(dir_ / "outside", dir_ / "kotlin/src");
       },
       "is a link where a folder goes; links are not followed\nnothing was written: every folder is as it was",
       [&] { EXPECT_FALSE(fs::exists(dir_ / "outside/lib.x")); }},
      {"a failure at the last folder changes no folder",
       [&] {
         fs::remove(dir_ / "dart/README.md");
         Put("dart/README.md/mine.txt", "mine");
         fs::remove_all(dir_ / "javascript/src");  // made again by the run, removed again by its failure
       },
       "dart\nfailed to write file README.md: \"" + (dir_ / "dart/README.md").string() +
           "\" is a folder where a file goes\nnothing was written: every folder is as it was",
       [] {}},
      {"a user's files of any extension beside a list are kept",
       [&] {
         Put("dart/LICENSE", "mine");
         Put("dart/pubspec.yaml", "mine");
       },
       "",
       [&] {
         EXPECT_EQ(Get("dart/LICENSE"), "mine");
         EXPECT_EQ(Get("dart/README.md"), "2");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(run("1"));
    c.arrange();
    const std::map<std::string, std::string> before = testutil::Snapshot(dir_);
    base::Error err = run("2");
    if (c.want_error.empty()) {
      ASSERT_FALSE(err) << err.Message();
      // Only the generated files changed, and no file was left aside.
      std::map<std::string, std::string> after = testutil::Snapshot(dir_);
      for (auto& [rel, text] : after) {
        if (before.contains(rel) && !rel.ends_with("README.md") && !rel.ends_with("lib.x")) {
          EXPECT_EQ(text, before.at(rel)) << rel;
        }
        EXPECT_THAT(rel, ::testing::Not(HasSubstr(".tessaro-aside"))) << rel;
      }
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Message(), HasSubstr(c.want_error));
      EXPECT_EQ(testutil::Snapshot(dir_), before);
    }
    c.verify();
    // Back to a state the next case starts from.
    fs::remove_all(dir_ / "kotlin/src");
    fs::remove_all(dir_ / "dart/README.md");
  }
}

// Files the run did not generate are never written over nor removed, with or
// without a list, and no name past the platforms' limit is made: each case
// is refused by the check with nothing changed, byte for byte.
TEST_F(CollectorTest, NeverWritesOverWhatItDidNotGenerate) {
  Put("project/schema/schema.gql", "type Movie @table { title: String }");
  Put("project/tessaro.yaml", "serviceId: s");
  fs::create_directory_symlink(dir_ / "project/schema", dir_ / "linked");
  auto project = std::make_shared<FileSet>();
  project->Add((dir_ / "project/schema/schema.gql").string(), "\"schema/schema.gql\"");
  project->Add((dir_ / "project/tessaro.yaml").string(), "\"tessaro.yaml\"");
  const std::string generated = R"({"tools": []})";
  auto recognise = [](std::string_view text) { return text.starts_with("{\"tools\""); };
  const std::string at_limit(base::path::kMaxNameBytes, 'a');
  const std::string past_limit = at_limit + "a";

  struct Case {
    const char* name;
    std::function<void()> arrange;
    // Fills the node, which the case may also protect or mark.
    std::function<void(Collector& root)> fill;
    std::string want_error;  // empty: written
  };
  auto library = [&](const std::string& folder, std::map<std::string, std::string> files) {
    return [=, this](Collector& root) {
      Collector& node = root.Child("lib", (dir_ / folder).string());
      node.KeepUnlisted();
      node.Protect(project);
      for (auto& [path, text] : files) node.WriteFile(path, text);
    };
  };
  auto single = [&](const std::string& path, bool protect = true) {
    return [=, this](Collector& root) {
      Collector& node = root.Child("tools", (dir_ / path).string());
      node.KeepUnrecognised(recognise);
      if (protect) node.Protect(project);
      node.WriteFile("", generated);
    };
  };
  const std::vector<Case> cases = {
      {"a user's package.json in a folder without a list", [&] { Put("web/package.json", "{\"name\": \"mine\"}"); },
       library("web", {{"package.json", "{}"}, {"index.js", "x"}}),
       "file \"package.json\" is in the way: the folder has no list of the files generated into it "
       "(.tessaro-generated), so nothing tells whether it was generated here, and this run would write over it."},
      // An earlier generation's README, the list deleted since: nothing
      // tells it from the user's.
      {"a README.md in a folder without a list", [&] { Put("web/README.md", "generated before"); },
       library("web", {{"README.md", "generated"}}), "Delete it if an earlier generation left it"},
      {"a user's README.md beside a list without it",
       [&] {
         Put("web/README.md", "mine");
         Put("web/.tessaro-generated", "index.js\n");
       },
       library("web", {{"README.md", "generated"}}), "file \"README.md\" was not generated here"},
      {"a file that holds what the run writes", [&] { Put("web/README.md", "generated"); },
       library("web", {{"README.md", "generated"}}), ""},
      {"the project's schema through a linked folder", [] {}, library("linked", {{"schema.gql", "x"}}),
       "is the project's own file \"schema/schema.gql\", which it loads: generation never writes over it"},
      {"an output file onto the project's configuration", [] {}, single("project/tessaro.yaml"),
       "is the project's own file \"tessaro.yaml\""},
      {"an output file that links to the project's schema",
       [&] {
         fs::create_directories(dir_ / "app");
         fs::create_symlink(dir_ / "project/schema/schema.gql", dir_ / "app/tools.json");
       },
       single("app/tools.json"), "is a link to the project's own file \"schema/schema.gql\", which it loads"},
      {"a listed file that links to the project's schema",
       [&] {
         Put("web/.tessaro-generated", "old.js\n");
         fs::create_symlink(dir_ / "project/schema/schema.gql", dir_ / "web/old.js");
       },
       library("web", {{"index.js", "x"}}), "is a link to the project's own file \"schema/schema.gql\""},
      {"an output file that is a link to nothing",
       [&] {
         fs::create_directories(dir_ / "app");
         fs::create_symlink(dir_ / "app/missing.json", dir_ / "app/tools.json");
       },
       single("app/tools.json"),
       "is a link to \"" + (dir_ / "app/missing.json").string() + "\""},
      {"an output file onto a user's JSON", [&] { Put("app/settings.json", "{\"mine\": 1}"); },
       single("app/settings.json"), "file \"" + (dir_ / "app/settings.json").string() + "\" was not generated here"},
      {"an output file onto a folder", [&] { Put("app/x/mine.txt", "mine"); }, single("app/x"),
       "\"" + (dir_ / "app/x").string() + "\" is a folder: the output file must name a file, not a folder"},
      {"an output file onto one it wrote", [&] { Put("app/tools.json", R"({"tools": [1]})"); },
       single("app/tools.json"), ""},
      {"a file name at the limit", [] {}, library("web", {{"sub/" + at_limit, "x"}}), ""},
      {"a file name past the limit", [] {}, library("web", {{"sub/" + past_limit, "x"}}),
       "the name \"" + past_limit + "\" is 256 bytes long, past the limit of 255 bytes"},
      {"a folder name past the limit", [] {}, library("web/" + past_limit, {{"x.js", "x"}}), "is 256 bytes long"},
      {"an output file name past the limit", [] {}, single("app/" + past_limit + ".json"), "is 261 bytes long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* folder : {"web", "app"}) fs::remove_all(dir_ / folder);
    c.arrange();
    const std::map<std::string, std::string> before = testutil::Snapshot(dir_);
    Collector root;
    c.fill(root);
    base::Error err = root.Check();
    if (c.want_error.empty()) {
      ASSERT_FALSE(err) << err.Message();
      ASSERT_FALSE(root.Flush());
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr(c.want_error));
    // Flush refuses the node the same way.
    base::Error flushed = root.Flush();
    ASSERT_TRUE(flushed);
    EXPECT_THAT(flushed.Message(), HasSubstr(c.want_error));
    EXPECT_EQ(testutil::Snapshot(dir_), before);
  }
}

// Check refuses what Flush would, in every node at once, and writes nothing.
TEST_F(CollectorTest, CheckNamesEveryRefusedFolderAndWritesNothing) {
  Put("a/notes.txt", "mine");
  Put("b/notes.md", "mine");
  Collector root;
  root.Child("first", (dir_ / "a").string()).WriteFile("x.ts", "x");
  root.Child("second", (dir_ / "b").string()).WriteFile("y.dart", "y");
  root.Child("fine", (dir_ / "c").string()).WriteFile("z.ts", "z");
  base::Error err = root.Check();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("first failed to traverse the output directory: unexpected file \"notes.txt\""));
  EXPECT_THAT(err.Message(), HasSubstr("second failed to traverse the output directory: unexpected file \"notes.md\""));
  EXPECT_FALSE(fs::exists(dir_ / "a/x.ts"));
  EXPECT_FALSE(fs::exists(dir_ / "c"));
}

}  // namespace
}  // namespace tessaro::collector
