/*
 * Checks the schema, directive and type definitions of a document, with their extensions, against
 * one another and against the schema the validator was given. For operation types, directives,
 * types, enum values and fields, a name already in that schema is reported at once; otherwise its
 * first position is kept in a validator map, and a repeat is reported with both positions. Since
 * the maps outlive each call, definitions must be walked in written order for the first position
 * to be the earliest. Directives and type references are walked even when the uniqueness rules are
 * off.
 */
#include "lib/graphql/internal/validator.h"

namespace graphql::internal {

void Validator::WalkSchemaDefinition(SchemaDefinition& s, bool extension) {
  if (On(Rule::kLoneSchemaDefinition) && !extension) {
    // A single root type is enough to count as an existing schema; the definition is then refused
    // without being counted.
    if (schema_.query || schema_.mutation || schema_.subscription) {
      Report("Cannot define a new schema within a schema extension.", {StartOf(&s, s.position)});
    } else {
      // The first definition passes and each later one is reported, so three definitions give two
      // errors.
      if (schema_definitions_ > 0) Report("Must provide only one schema definition.", {StartOf(&s, s.position)});
      ++schema_definitions_;
    }
  }
  if (On(Rule::kUniqueOperationTypes)) {
    for (const OperationTypeDefinition& o : s.operation_types) {
      // The enum value indexes operation_types_, which has three places, so the values must stay
      // within 0 to 2.
      const int i = static_cast<int>(o.operation);
      const std::string op(OperationTypeName(o.operation));
      if (schema_.RootType(o.operation)) {
        Report("Type for " + op + " already defined in the schema. It cannot be redefined.", {&o.position});
      } else if (operation_types_[i]) {
        Report("There can be only one " + op + " type in schema.", {operation_types_[i], &o.position});
      } else {
        // Set only once, so a third query type is again reported together with the first, not the
        // second.
        operation_types_[i] = &o.position;
      }
    }
  }
  if (On(Rule::kUniqueDirectivesPerLocation)) UniqueDirectives(s.directives, &schema_directives_);
  WalkDirectives(s.directives, DirectiveLocation::kSchema);
  for (const OperationTypeDefinition& o : s.operation_types) KnownTypeName(o.type, o.type_position, true);
}

void Validator::WalkDirectiveDefinition(DirectiveDefinition& d) {
  if (On(Rule::kUniqueArgumentDefinitionNames)) UniqueArgumentDefinitions("@" + d.name, d.arguments);
  if (On(Rule::kUniqueDirectiveNames)) {
    if (schema_.FindDirective(d.name)) {
      Report("Directive \"@" + d.name + "\" already exists in the schema. It cannot be redefined.",
             {&d.name_position});
    } else {
      // emplace leaves an existing entry alone, so on a repeat `it` still gives the first
      // position.
      auto [it, inserted] = directive_names_.emplace(d.name, &d.name_position);
      if (!inserted) {
        Report("There can be only one directive named \"@" + d.name + "\".", {it->second, &d.name_position});
      }
    }
  }
  WalkInputValues(d.arguments);
}

void Validator::UniqueArgumentDefinitions(const std::string& owner, const ArgumentDefinitionList& args) {
  if (args.size() < 2) return;
  // Gives one error per repeated name with all its positions: arguments a, b, a, a yield a single
  // error with three positions.
  for (const auto& group : RepeatedNames(args, [](const auto& a) -> std::string_view { return a->name; })) {
    std::vector<const Position*> at;
    for (const auto* a : group) at.push_back(&(*a)->position);
    Report("Argument \"" + owner + "(" + (*group.front())->name + ":)\" can only be defined once.", at);
  }
}

void Validator::WalkTypeDefinition(Definition& t, bool extension) {
  // An extension must reuse the name of its type, so it is neither checked nor recorded here.
  if (On(Rule::kUniqueTypeNames) && !extension) {
    if (schema_.FindType(t.name)) {
      Report("Type " + Quoted(t.name) +
                 " already exists in the schema. It cannot also be defined in this type definition.",
             {&t.name_position});
    } else {
      auto [it, inserted] = type_names_.emplace(t.name, &t.name_position);
      if (!inserted)
        Report("There can be only one type named " + Quoted(t.name) + ".", {it->second, &t.name_position});
    }
  }
  const Definition* existing = schema_.FindType(t.name);
  if (On(Rule::kUniqueEnumValueNames) && t.kind == DefinitionKind::kEnum) {
    // Keyed by type name, so a definition and its extensions share the record: RED in an enum and
    // again in its extension is a repeat.
    auto& seen = enum_values_[t.name];
    for (const auto& v : t.enum_values) {
      if (existing && existing->kind == DefinitionKind::kEnum && existing->FindEnumValue(v->name)) {
        Report("Enum value \"" + t.name + "." + v->name +
                   "\" already exists in the schema. It cannot also be defined in this type extension.",
               {&v->position});
        // The value is not recorded, so writing it again gives the same schema error, not one
        // about a repeat.
        continue;
      }
      auto [it, inserted] = seen.emplace(v->name, &v->position);
      if (!inserted) {
        Report("Enum value \"" + t.name + "." + v->name + "\" can only be defined once.", {it->second, &v->position});
      }
    }
  }
  const bool has_fields = t.kind == DefinitionKind::kObject || t.kind == DefinitionKind::kInterface ||
                          t.kind == DefinitionKind::kInputObject;
  if (On(Rule::kUniqueFieldDefinitionNames) && has_fields) {
    auto& seen = field_names_[t.name];
    // The two kinds need not be equal: an input object's fields are also compared with those of an
    // existing object type of that name.
    const bool existing_has_fields =
        existing && (existing->kind == DefinitionKind::kObject || existing->kind == DefinitionKind::kInterface ||
                     existing->kind == DefinitionKind::kInputObject);
    for (const auto& f : t.fields) {
      if (existing_has_fields && existing->FindField(f->name)) {
        Report("Field \"" + t.name + "." + f->name +
                   "\" already exists in the schema. It cannot also be defined in this type extension.",
               {&f->position});
        continue;
      }
      auto [it, inserted] = seen.emplace(f->name, &f->position);
      if (!inserted) {
        Report("Field \"" + t.name + "." + f->name + "\" can only be defined once.", {it->second, &f->position});
      }
    }
  }
  if (On(Rule::kUniqueArgumentDefinitionNames) &&
      (t.kind == DefinitionKind::kObject || t.kind == DefinitionKind::kInterface)) {
    for (const auto& f : t.fields) UniqueArgumentDefinitions(t.name + "." + f->name, f->arguments);
  }
  // Passing the record for this type name lets a directive on the type clash with the same one on
  // its extension. Fields and enum values below pass null, which limits the check to their own
  // list.
  if (On(Rule::kUniqueDirectivesPerLocation)) UniqueDirectives(t.directives, &type_directives_[t.name]);
  if (On(Rule::kPossibleTypeExtensions) && extension) PossibleTypeExtension(t);

  for (const NameRef& i : t.interfaces) KnownTypeName(i.name, i.position, true);
  WalkDirectives(t.directives, DefinitionLocation(t.kind));
  const bool input = t.kind == DefinitionKind::kInputObject;
  for (auto& f : t.fields) {
    if (On(Rule::kUniqueDirectivesPerLocation)) UniqueDirectives(f->directives, nullptr);
    if (input) {
      // The reference tooling takes the fields of an input object
      // extension for arguments when it places their directives.
      WalkInputValue(f->type, f->default_value.get(), f->directives,
                     extension ? DirectiveLocation::kArgumentDefinition : DirectiveLocation::kInputFieldDefinition);
      // WalkInputValue has already checked the type name and the directives, so the steps below
      // would report them twice.
      continue;
    }
    WalkInputValues(f->arguments);
    KnownTypeName(Innermost(f->type).named, Innermost(f->type).position, true);
    WalkDirectives(f->directives, DirectiveLocation::kFieldDefinition);
  }
  for (const NameRef& m : t.types) KnownTypeName(m.name, m.position, true);
  for (auto& v : t.enum_values) {
    if (On(Rule::kUniqueDirectivesPerLocation)) UniqueDirectives(v->directives, nullptr);
    WalkDirectives(v->directives, DirectiveLocation::kEnumValue);
  }
}

void Validator::PossibleTypeExtension(const Definition& ext) {
  auto it = doc_types_.find(ext.name);
  const Definition* def = it == doc_types_.end() ? nullptr : it->second;
  const Definition* existing = schema_.FindType(ext.name);
  // A definition in the document takes precedence over the schema's type of the same name, also
  // for the kind compared below.
  const Definition* expected = def ? def : existing;
  if (!expected) {
    // Suggestions draw on both sources, since an extension may be meant for a type of either.
    std::vector<std::string> names;
    for (const auto& [n, d] : doc_types_) names.push_back(std::string(n));
    for (const auto& t : schema_.types()) names.push_back(t->name);
    Report("Cannot extend type " + Quoted(ext.name) + " because it is not defined." +
               DidYouMean(ValidationSuggestionList(ext.name, names)),
           {&ext.name_position});
    return;
  }
  if (expected->kind == ext.kind) return;
  // The word comes from the extension's kind, not from the kind of the type being extended.
  const std::string message =
      "Cannot extend non-" + std::string(KindWord(ext.kind)) + " type " + Quoted(ext.name) + ".";
  // A definition in the document can be pointed at along with the extension; for a type known only
  // from the schema, the extension alone is located.
  if (def) {
    Report(message, {StartOf(def, def->position), StartOf(&ext, ext.position)});
  } else {
    Report(message, {StartOf(&ext, ext.position)});
  }
}

}  // namespace graphql::internal
