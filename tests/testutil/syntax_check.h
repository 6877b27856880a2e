#pragma once

// Parses generated source files with the tree-sitter grammars of
// tests/syntax/check.mjs (node and the grammars of tests/node_modules).
//
//   std::string missing = testutil::SyntaxCheckUnavailable(TESSARO_SOURCE_DIR, "swift");
//   if (!missing.empty()) GTEST_SKIP() << missing;
//   testutil::RunResult r = testutil::CheckSyntax(TESSARO_SOURCE_DIR, "swift", files);
//   EXPECT_EQ(r.status, 0) << r.out << r.err;  // r.out: "file:line:col: ..." per problem

#include <string>
#include <vector>

#include "tests/testutil/subprocess.h"

namespace testutil {

// Why the check of `language` ("kotlin", "swift" or "dart") cannot run on
// this machine (no node, no timeout(1), grammars not installed by
// scripts/bootstrap), or "" when it can.
std::string SyntaxCheckUnavailable(const std::string& source_dir, const std::string& language);

// Runs the check over `files`, bounded by timeout(1) so a stuck parser fails
// instead of hanging. Status 0: every file parses; 1: a file has a syntax
// error or a missing token (listed on standard output); 2: set-up error;
// 124 or 137: timed out.
RunResult CheckSyntax(const std::string& source_dir, const std::string& language,
                      const std::vector<std::string>& files);

// The identifier check of tests/syntax/names.mjs ("swift" or "dart") over
// `modules`, each the files of one module or library, bounded the same way.
// Status 0: every file parses and every declared name is an identifier of
// the language, not reserved where it stands and unique in its scope; 1: a
// finding (listed on standard output); 2: set-up error.
RunResult CheckNames(const std::string& source_dir, const std::string& language,
                     const std::vector<std::vector<std::string>>& modules);

}  // namespace testutil
