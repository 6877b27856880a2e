#pragma once

// The prelude: the GraphQL definitions placed in front of every user schema
// (the GraphQL built-ins, the introspection types, and the system's own
// directives, scalars, enums, filter and update inputs and root fields).
//
// The files are built into the program in two folders. The main folder is
// always used; a file of the preview folder is switched in by the preview flag
// of its name: it replaces a main file of the same name (and moves behind the
// main files) or is added at the end.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engineapi/env/env.h"
#include "core/engineapi/source/source.h"
#include "lib/base/embed.h"
#include "lib/base/result.h"
#include "lib/graphql/schema.h"
#include "lib/graphql/source.h"

namespace tessaro::prelude {

// One prelude file as the schema loader takes it: the file name without
// ".gql", the text, and the built-in mark, which the loader carries onto
// every definition so that later stages can tell prelude definitions from the
// user's.
using SourcePtr = graphql::SourcePtr;

// The files built into the program, in name order.
std::span<const base::EmbeddedFile> EmbeddedMain();
std::span<const base::EmbeddedFile> EmbeddedPreview();

// The prelude sources of one folder, in name order. An empty file fails
// with "read empty prelude/%s".
base::Result<std::vector<SourcePtr>> LoadFolder(std::span<const base::EmbeddedFile> files);

// The prelude of a process: both folders, loaded once and only read
// afterwards, so every method may run on any thread.
class Prelude {
 public:
  // Loads the two folders and builds the prelude schema (Schema()); a
  // failure ends the process with status 1.
  static std::unique_ptr<const Prelude> Start(std::span<const base::EmbeddedFile> main,
                                              std::span<const base::EmbeddedFile> preview);

  const std::vector<SourcePtr>& Main() const { return main_; }
  const std::vector<SourcePtr>& Preview() const { return preview_; }

  // The sources for `env`: the main files whose preview namesake is not on
  // (Env::Has), then the preview files that are on, each list in name order.
  // A new list on every call.
  std::vector<SourcePtr> Select(const engineenv::Env& env) const;
  // The texts of the selection without builtin and introspection, each
  // followed by "\n": the prelude as tools show it.
  std::string NonBuiltin(const engineenv::Env& env) const;

  // The selection for `env` followed by the user's files (named by their
  // keys, not built-in, in key order), loaded as one schema. Files holding
  // nothing but blanks and comments define nothing and are left out, since
  // the parser wants a definition in every document. A failure is one
  // graphql::GQLError: the loader's own error as it is, any other failure as
  // a GraphQL error with its message.
  base::Result<std::unique_ptr<graphql::Schema>> LoadSchema(const engineenv::Env& env,
                                                            const source::Sources& user) const;

  // The prelude alone, loaded with every preview flag on except
  // qtx_deprecated: every directive the system knows is defined in it, the
  // preview ones and @qtx_deprecated included.
  const graphql::Schema& Schema() const { return *schema_; }

 private:
  Prelude() = default;

  std::vector<SourcePtr> main_;
  std::vector<SourcePtr> preview_;
  std::unique_ptr<const graphql::Schema> schema_;
};

// The process's prelude, started from the embedded files on first use (or
// by Init, which start-up calls so that a broken build fails at once).
const Prelude& Default();
void Init();

// Default().Select / NonBuiltin / LoadSchema / Schema.
std::vector<SourcePtr> Select(const engineenv::Env& env);
std::string NonBuiltin(const engineenv::Env& env);
base::Result<std::unique_ptr<graphql::Schema>> LoadSchema(const engineenv::Env& env, const source::Sources& user);
const graphql::Schema& PreludeSchema();

}  // namespace tessaro::prelude
