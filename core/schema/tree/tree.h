#pragma once

// The schema tree: the first compiled form of one service's schema.
//
// BuildTree takes the loaded schema (prelude and user sources) and files every
// supported type in typed maps: objects with their fields and arguments, input
// types with their fields, user enums. Each object, field, argument and input
// type carries its directives as a DMap of typed argument messages, and
// input-typed default values are completed in place. Problems are reported and
// building goes on; only a cycle of default values makes it give nothing.
//
// Afterwards the data model adds implicit fields (AddImplicitField) and labels
// generated fields (GenerateField); the generated API expands the labels and
// adds generated input types (ExpandGeneratedLabels); the tree then yields the
// engine schema (BuildEngineSchema) and the SDL texts (NormalizedSchema,
// Extensions).
//
// Ownership: the tree owns the author schema and its two extra documents,
// `implicit` and `generated`; records point into them. Definitions are held
// through unique_ptr, so adding fields or sorting lists never moves a node a
// record points at. Every map is ordered by name, so walks, reports and
// outputs come out the same on every run.
//
// Threads: built and extended by the one compiling thread, read-only after
// BuildEngineSchema.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/engineapi/env/env.h"
#include "core/engineapi/metrics/feature/feature.h"
#include "core/ev/ev.h"
#include "core/schema/directive/dmap/dmap.h"
#include "core/schema/model/enum/user/user.h"
#include "core/schema/tree/label/label.h"
#include "lib/base/result.h"
#include "lib/graphql/ast.h"
#include "lib/graphql/printer.h"
#include "lib/graphql/schema.h"

namespace tessaro::tree {

class Tree;
class Object;
class Field;
class Input;

using EnumPtr = userenum::DefinitionPtr;

// Key and foreign-key facts of a field, set by the data model.
struct LinkedField {
  // One of its table's primary-key fields.
  bool PrimaryKey = false;
  // The reference fields whose foreign key this field holds.
  std::vector<Field*> ForeignKeyOf;
};

// One argument of a field.
class Argument {
 public:
  Argument(Field* field, graphql::ArgumentDefinition* def) : field(field), definition(def) {}

  Field* const field;
  graphql::ArgumentDefinition* const definition;
  dmap::DMap DMap;

  const std::string& Name() const { return definition->name; }
};

// One field of an object: authored, implicit or generated.
class Field : public LinkedField {
 public:
  Field(Object* object, graphql::FieldDefinition* def) : object(object), definition(def) {}

  Object* const object;
  // What the field is generated for; null for authored and implicit fields.
  // Set through SetGenerated.
  label::GeneratedFieldPtr GeneratedField;
  graphql::FieldDefinition* const definition;
  dmap::DMap DMap;
  std::map<std::string, std::unique_ptr<Argument>, std::less<>> DArgs;

  const std::string& Name() const { return definition->name; }
  const graphql::Position& Position() const { return definition->position; }
  // The name begins with "__" or the field comes from a built-in source.
  bool IsBuiltin() const;

  // Files an argument of the definition (the generated API registers the
  // arguments it gives a generated field). A name registered twice is a
  // broken invariant.
  Argument* RegisterArgument(graphql::ArgumentDefinition* def);
  // Labels the field as generated.
  void SetGenerated(label::GeneratedFieldPtr label);

  // The rank of the field listed under `listed_name` in the one field order.
  // It refers to the names of the field, its label and `listed_name`, so it
  // lives no longer than they do.
  struct Rank {
    int number = 0;
    std::string_view first;
    std::string_view second;
    friend auto operator<=>(const Rank&, const Rank&) = default;
  };
  Rank OrderRank(std::string_view listed_name) const;

 private:
  // The label's kind and table as the rank orders them, kept when the label
  // is set: the roots hold a field per table and operation, and each one
  // added is ranked against many others.
  int generated_rank_ = 0;
  std::string generated_table_;
};

// One object type, built in or not.
class Object {
 public:
  Object(Tree* tree, graphql::Definition* def) : tree(tree), definition(def) {}

  Tree* const tree;
  graphql::Definition* const definition;
  dmap::DMap DMap;
  std::map<std::string, std::unique_ptr<Field>, std::less<>> DFields;

  const std::string& Name() const { return definition->name; }
  const graphql::Position& Position() const { return definition->position; }
  Field* FindField(std::string_view name) const;
  // This object's extension in the tree's implicit or generated document;
  // null until its first implicit or generated field.
  graphql::Definition* ImplicitExtension() const { return implicit_; }
  graphql::Definition* GeneratedExtension() const { return generated_; }

  // Adds an implicit field (the implicit key, a foreign-key field) with the
  // given directives; a failure when the name is taken or the directives
  // cannot be listed (the field then stays, without directives).
  base::Error AddImplicitField(std::unique_ptr<graphql::FieldDefinition> def, const dmap::DMap& dm);
  // Adds a labelled field with only its name and position, or reports that
  // the name is taken.
  void GenerateField(const ev::Reporter& r, label::GeneratedFieldPtr label, const graphql::Position& pos);

  // Sorts field definitions of this object, or of an input type generated
  // for it, into the one field order: each is ranked by BaseField of its name.
  void SortFields(graphql::FieldList& fields) const;
  // The field of that name; else the field named by the part before the last
  // "_" (`title` for `title_expr`); else null.
  Field* BaseField(std::string_view name) const;

 private:
  friend class Tree;
  Field* registerField(graphql::FieldDefinition* def);
  graphql::Definition* extensionIn(graphql::SchemaDocument& doc, graphql::Definition*& ext);

  graphql::Definition* implicit_ = nullptr;
  graphql::Definition* generated_ = nullptr;
};

// One field of an input type. Its directives are not parsed.
struct InputField {
  Input* input;
  graphql::FieldDefinition* definition;
};

// One input type, authored (an error, still registered), from the prelude or
// generated.
class Input {
 public:
  Input(Tree* tree, graphql::Definition* def) : tree(tree), definition(def) {}

  Tree* const tree;
  graphql::Definition* const definition;
  dmap::DMap DMap;
  std::map<std::string, InputField, std::less<>> DFields;

  const std::string& Name() const { return definition->name; }

 private:
  friend class Tree;
  // Completes the default values of the fields once; a failure on a cycle.
  base::Error expandDefaultValues();
  // 0 not expanded, 1 being expanded, 2 expanded.
  int default_value_status_ = 0;
};

// What the generated API does for the tree when labels are expanded.
class GeneratedLabelExpander {
 public:
  virtual ~GeneratedLabelExpander() = default;
  // Completes one labelled field: type, arguments (each registered with
  // RegisterArgument), description, and `@qtx_generated` in its DMap.
  virtual void ExpandGeneratedField(const ev::Reporter& r, Field& field) = 0;
  // The input types to generate for a user enum, by per-type suffix.
  virtual std::map<std::string, std::unique_ptr<graphql::Definition>> ExpandGeneratedInputPerEnum(
      const ev::Reporter& r, const userenum::Definition& e) = 0;
  // The input types and output scalars to generate for an object type, by
  // per-type suffix; none for a type that is not an object of the model.
  virtual std::map<std::string, std::unique_ptr<graphql::Definition>> ExpandGeneratedInputPerTable(
      const ev::Reporter& r, std::string_view type_name) = 0;
};

class Tree final : public feature::MetricConsumer {
 public:
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  const std::shared_ptr<const engineenv::Env> Env;
  // Directive uses counted while the directive maps were parsed.
  feature::Counters FeatureCounters;
  std::map<std::string, std::unique_ptr<Object>, std::less<>> DObjects;
  std::map<std::string, std::unique_ptr<Input>, std::less<>> DInputs;
  std::map<std::string, EnumPtr, std::less<>> DEnums;

  // The author schema, or the engine schema once BuildEngineSchema ran.
  graphql::Schema& Schema() const { return engine_ ? *engine_ : *author_; }
  // The schema as loaded, with completed directives and default values.
  const graphql::Schema& Author() const { return *author_; }
  const graphql::SchemaDocument& Implicit() const { return implicit_; }
  const graphql::SchemaDocument& Generated() const { return generated_; }

  // The preview flag test of the service.
  bool Has(std::string_view flag) const { return Env->Has(flag); }
  Object* FindObject(std::string_view name) const;
  Input* FindInput(std::string_view name) const;

  // feature::MetricConsumer: one more use of the metric's key.
  void Inc(const feature::Metric& metric) override { FeatureCounters.Inc(metric.Key(), 1); }

  // Completes one value against its type in place: an object value of an
  // input type lists every field that has a value, in the input type's
  // order, missing ones taken from the fields' defaults and unknown ones
  // dropped; list items one by one. A cycle of defaults is a failure.
  base::Error ResolveDefaultValue(graphql::Value* value, const graphql::Type& type);

  // A failure naming the kind of the type that already has `name`: an input
  // type, an object type or a user enum.
  base::Error TypeNameAvailable(std::string_view name) const;

  // Completes the labelled fields and adds the generated input types of every
  // object and user enum.
  void ExpandGeneratedLabels(const ev::Reporter& r, GeneratedLabelExpander& expander);
  // The author schema with the implicit and generated documents merged into
  // a copy; stored as Schema(). The author schema and documents stay as they
  // are.
  void BuildEngineSchema();
  // The author's types with resolved directives and the implicit fields, in
  // the one field order, then the user's root fields as extensions. Printed
  // with two-space indentation unless `options` say otherwise.
  base::Result<std::string> NormalizedSchema(const std::vector<graphql::SDLOption>& options = {}) const;
  // The SDL of what the compiler added, keyed "implicit", "input", "relation",
  // "query", "mutation"; a key only for a document with something in it.
  // The documents print sorted; the tree's own stay as built.
  std::map<std::string, std::string> Extensions(const std::vector<graphql::SDLOption>& options = {}) const;

  // Sorts type definitions into the one definition order (scalars, objects,
  // inputs; then by base name and name), then the fields of each.
  void SortDefinitions(std::vector<std::unique_ptr<graphql::Definition>>& defs) const;
  // Sorts the fields of one definition: an object's by its Object, a
  // generated input's by the Object of its base name; built-in definitions
  // and others stay unchanged.
  void SortFields(graphql::Definition& def) const;

 private:
  friend std::unique_ptr<Tree> BuildTree(const ev::Reporter& r, std::unique_ptr<graphql::Schema> schema,
                                         std::shared_ptr<const engineenv::Env> env);
  friend class Object;
  friend class Input;

  Tree(std::shared_ptr<const engineenv::Env> env, std::unique_ptr<graphql::Schema> schema);

  Object* registerObject(graphql::Definition* def);
  Input* registerInput(graphql::Definition* def);
  void registerEnum(const ev::Reporter& r, const graphql::Definition& def);

  base::Error resolveAllDirectives(const ev::Reporter& r);
  dmap::DMap parseDMap(const ev::Reporter& r, graphql::DirectiveList& directives);
  void resolveArgsDefaultValues(const ev::Reporter& r, graphql::ArgumentDefinitionList& args);

  void expandGeneratedFields(const ev::Reporter& r, GeneratedLabelExpander& expander, Object& o);
  void expandGeneratedInputsPerTable(const ev::Reporter& r, GeneratedLabelExpander& expander, Object& o);
  void expandGeneratedInputsPerEnums(const ev::Reporter& r, GeneratedLabelExpander& expander,
                                     const userenum::Definition& e);

  std::unique_ptr<graphql::Schema> author_;
  std::unique_ptr<graphql::Schema> engine_;
  graphql::SchemaDocument implicit_;
  graphql::SchemaDocument generated_;
};

// Builds the tree of a loaded schema, or gives nothing when the default
// values hold a cycle (reported through `r`). Every other problem is reported
// and building goes on; the caller stops when an error was reported.
std::unique_ptr<Tree> BuildTree(const ev::Reporter& r, std::unique_ptr<graphql::Schema> schema,
                                std::shared_ptr<const engineenv::Env> env);

// Whether `a` comes before `b` in the one field order.
bool FieldOrder(const Field& a, const Field& b);

// Merges a document into a schema: definitions are added (a name already
// present is a broken invariant), extensions appended to their type (made
// when absent; a kind mismatch is a broken invariant). Takes the nodes.
void IncludeSchema(graphql::Schema& schema, graphql::SchemaDocument doc);

}  // namespace tessaro::tree
