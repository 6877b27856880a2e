/*
 * Compares the deployed and latest versions of a service's connectors and reports changes that can
 * break existing clients or leave operations too open. Services compiles both schemas, then walks
 * the latest connectors by id: one with a deployed counterpart goes through diff, another through
 * checkNewConnector. For an operation present in both versions, diff checks response fields,
 * variables and access rules in turn. Reporters are nested on the way down, so a report made deep
 * in a selection carries the operation and field path it came through. All reports end in one list
 * owned by Services, which is returned only if every compilation the check needs has succeeded.
 */
#include "core/operation/diff/diff.h"

#include <map>
#include <utility>

#include "core/ev/workaround/workaround.h"
#include "core/operation/node/value/builtin.h"
#include "core/plan/step/graph/equal.h"
#include "core/schema/compiler.h"
#include "core/schema/directive/dmap/dmap.h"

namespace tessaro::diff {

namespace {

using Level = ev::WarningLevel;
using Tag = ev::ErrorTag;
using AccessLevel = step::AuthPolicy::AccessLevel;

// The options that place a report at a source position; nothing without one.
ev::ErrorOption AtPosition(const std::optional<ev::Position>& pos) {
  // A no-op option stands in for a missing position, so callers can put the result in an option
  // list without testing for one.
  if (!pos.has_value()) return [](ev::GQLError&) {};
  return ev::At(&*pos);
}

ev::ErrorOption AtPosition(const graphql::Position& pos) {
  if (!pos.IsValid()) return [](ev::GQLError&) {};
  // The converted position is a local, so the returned option keeps its own copy and takes the
  // address of that copy only while it is being applied. Capturing a pointer to the local would
  // leave it dangling after the return.
  ev::Position at{pos.line, pos.column, pos.SourceName()};
  return [at](ev::GQLError& e) { ev::At(&at)(e); };
}

// The operation keyword and name appended to the path, the operation's
// position first among the locations and its file.
ev::Reporter OperationScope(const ev::Reporter& r, const std::string& name, const operation::Operation& op) {
  return ev::Then(r, {ev::Path({op.Type, name}), AtPosition(op.Position)});
}

// The access level of a policy; an expression counts as unspecified.
AccessLevel LevelOf(const step::AuthPolicy& policy) {
  // In diffAuth an expression is therefore neither PUBLIC nor a user level and draws no warning as
  // the latest policy. As the old policy it never equals PUBLIC, so going from an expression to
  // PUBLIC is reported as a change, not as an existing state.
  return policy.policy_case() == step::AuthPolicy::kAccessLevel ? policy.access_level()
                                                                : step::AuthPolicy::ACCESS_LEVEL_UNSPECIFIED;
}

// These are the levels for which diffAuth also asks whether the operation uses the user ID. PUBLIC
// is not among them because diffAuth handles it earlier, whatever the operation references.
bool IsUserLevel(AccessLevel level) {
  return level == step::AuthPolicy::USER_ANON || level == step::AuthPolicy::USER ||
         level == step::AuthPolicy::USER_EMAIL_VERIFIED;
}

ev::Workaround PublicWorkaround() {
  return {"Add an insecure reason to the operation.",
          "Publicly accessible operations are considered insecure. If this operation is safe to expose to the public, "
          "add an insecure reason to the @auth directive to suppress this warning.",
          "@auth(level: PUBLIC, insecureReason: \"This operation is safe to expose to the public.\")"};
}

// The level is printed into the suggested directive so that following the advice keeps the
// operation's access as it is. For USER it reads @auth(level: USER, insecureReason: ...), and a
// non-empty reason makes diffAuth return before any warning.
ev::Workaround AnyUserWorkaround(AccessLevel level) {
  return {"Add an insecure reason to the operation.",
          "User-accessible operations that don't reference the user ID are considered insecure because any logged-in "
          "user can access it. If this operation is safe to expose to any user, add an insecure reason to the @auth "
          "directive to suppress this warning.",
          base::Sprintf("@auth(level: %s, insecureReason: \"This operation is safe to expose to any logged-in user.\")",
                        step::AuthPolicy::AccessLevel_Name(level))};
}

// Following this advice silences the warning because the operation then has a policy, and
// NO_ACCESS is neither PUBLIC nor a user level in diffAuth.
ev::Workaround NoAuthWorkaround() {
  return {"Add an @auth directive with level NO_ACCESS to the operation.",
          "Operations that don't specify an @auth directive are completely inaccessible. If this is intentional, add "
          "an @auth directive with level NO_ACCESS to suppress this warning.",
          "@auth(level: NO_ACCESS)"};
}

// A null type gives a null result, since dynamic_cast of a null pointer is null; callers need no
// separate null test.
const value::Scalar* AsScalar(const value::DataTypePtr& t) { return dynamic_cast<const value::Scalar*>(t.get()); }

// The reporter that adds the default-value workaround of a non-null variable
// when its type has one.
ev::Reporter WithDefaultWorkaround(const ev::Reporter& v, const value::ObjectEntry& var) {
  // An entry may have no type, and the lookup below dereferences it, so such a variable is
  // reported without this workaround.
  if (var.Type == nullptr) return v;
  std::optional<ev::Workaround> w = workaround::DefaultNonNullVariable(var.Name, *var.Type);
  if (!w.has_value()) return v;
  return ev::Then(v, {ev::Workarounds({*w})});
}

// A schema the compile driver parsed.
class DriverSchema final : public ParsedSchema {
 public:
  explicit DriverSchema(std::shared_ptr<const compiler::Schema> schema) : schema_(std::move(schema)) {}
  const ev::ErrorsAndWarnings& Diagnostics() const override { return *schema_; }
  LoadedConnector LoadConnector(const request::Context& ctx, const source::Sources& sources) const override {
    compiler::Connector c = schema_->LoadConnector(ctx, sources);
    // Only the operation set is moved out of the connector; the diagnostics are then taken from
    // its base part, which that move leaves untouched.
    return {std::move(c.Set), static_cast<const ev::ErrorsAndWarnings&>(c)};
  }

 private:
  std::shared_ptr<const compiler::Schema> schema_;
};

// Keeps the type-change messages printable when one side has no type.
std::string Printed(const value::DataTypePtr& t) { return t == nullptr ? std::string("<nil>") : t->String(); }

}  // namespace

std::string_view Name(ConversionType kind) {
  switch (kind) {
    case ConversionType::SAFE_CONVERSION:
      return "SAFE_CONVERSION";
    case ConversionType::LOSSY_CONVERSION:
      return "LOSSY_CONVERSION";
    case ConversionType::UNSAFE_CONVERSION:
      return "UNSAFE_CONVERSION";
  }
  // Reached only for a value outside the enumerators; it falls back to the strictest name.
  return "UNSAFE_CONVERSION";
}

// The result depends on direction: Float from Int is SAFE_CONVERSION, while Int from Float is
// LOSSY_CONVERSION. Callers must therefore pass the type the reader expects as `to` and the type
// actually sent as `from`; swapping them would turn a lossy change into an accepted one.
ConversionType conversionTypeForDataType(const value::DataTypePtr& to, const value::DataTypePtr& from) {
  // Equal types of every kind end here, so the branches below only decide pairs that differ
  // somewhere.
  if (stepgraph::DeepEqual(to, from)) return ConversionType::SAFE_CONVERSION;
  if (const value::Scalar* to_scalar = AsScalar(to)) {
    const value::Scalar* from_scalar = AsScalar(from);
    if (from_scalar == nullptr) return ConversionType::UNSAFE_CONVERSION;
    const std::string& t = to_scalar->Name();
    const std::string& f = from_scalar->Name();
    if (t == "Float" && f == "Int") return ConversionType::SAFE_CONVERSION;
    if (t == "Int" && f == "Float") return ConversionType::LOSSY_CONVERSION;
    if (t == "Date" && f == "Timestamp") return ConversionType::LOSSY_CONVERSION;
    // Scalar pairs not listed above are incompatible, and the list is one-way: Date from Timestamp
    // is lossy, but Timestamp from Date ends here.
    return ConversionType::UNSAFE_CONVERSION;
  }
  if (const auto* to_enum = dynamic_cast<const value::UserEnum*>(to.get())) {
    // Positions are left out: an enum that only moved in the file is the same.
    const auto* from_enum = dynamic_cast<const value::UserEnum*>(from.get());
    // This second comparison is needed because two enums can fail DeepEqual merely through their
    // positions. Name and values must both match, so adding a value to an enum makes the
    // conversion unsafe in either direction.
    if (from_enum != nullptr && to_enum->Name() == from_enum->Name() &&
        to_enum->SupportedValues() == from_enum->SupportedValues()) {
      return ConversionType::SAFE_CONVERSION;
    }
    return ConversionType::UNSAFE_CONVERSION;
  }
  if (const auto* to_list = dynamic_cast<const value::List*>(to.get())) {
    const auto* from_list = dynamic_cast<const value::List*>(from.get());
    if (from_list == nullptr) return ConversionType::UNSAFE_CONVERSION;
    // A list is as convertible as its elements. [Float] from [Int] recurses once to Float from Int
    // and is SAFE_CONVERSION; nested lists lose one layer per call, and a list against a non-list
    // has already been rejected above.
    return conversionTypeForDataType(to_list->Elem, from_list->Elem);
  }
  // Types that are not scalars, enums or lists, and a null `to`, convert only when DeepEqual
  // already accepted them.
  return ConversionType::UNSAFE_CONVERSION;
}

// Fields are matched by alias, the key clients see in the response, so reordering them reports
// nothing while renaming an alias counts as a removal. Fields found only in the latest version are
// not reported, since existing clients don't read them. The lookup map borrows its keys and
// pointers from `latest`, which must stay unchanged during the call.
void diffFieldSelect(const ev::Reporter& r, const std::vector<std::shared_ptr<gql::FieldSelect>>& deployed,
                     const std::vector<std::shared_ptr<gql::FieldSelect>>& latest) {
  std::map<std::string_view, const gql::FieldSelect*> by_alias;
  for (const auto& l : latest) by_alias[l->Alias] = l.get();  // the later of two equal aliases wins

  for (const auto& d : deployed) {
    auto it = by_alias.find(d->Alias);
    if (it == by_alias.end()) {
      // The mark is read from the deployed field, because the latest version no longer has it. A
      // field must thus have been deployed as retired before its removal passes silently.
      if (d->DMap != nullptr && d->DMap->Retired()) continue;
      if (d->NonNull) {
        // Removals go to the enclosing reporter `r`, as there is no latest field whose position or
        // path could be added.
        r({ev::Message("non-null field \"%s\" was removed, which will break existing clients that call the operation",
                       d->Alias),
           ev::Level(Level::REQUIRE_ACK, Tag::BREAKING), ev::Workarounds({workaround::RetiredNonNullField(d->Alias)})});
      } else {
        r({ev::Message("nullable field \"%s\" was removed, which may result in unexpected behavior in existing "
                       "clients that expect the field",
                       d->Alias),
           ev::Level(Level::INTERACTIVE_ACK, Tag::WARNING)});
      }
      continue;
    }
    const gql::FieldSelect& l = *it->second;
    // Reports about a surviving field point at its latest position. The same reporter is passed to
    // the recursion, so aliases pile up: a change to `name` under `author` has both in its path.
    ev::Reporter f = ev::Then(r, {AtPosition(l.Position), ev::Path({l.Alias})});
    std::shared_ptr<gql::SelectionSet> d_nested = d->Source != nullptr ? d->Source->Nested() : nullptr;
    std::shared_ptr<gql::SelectionSet> l_nested = l.Source != nullptr ? l.Source->Nested() : nullptr;
    // Two nested selections are compared field by field instead of by type. If just one side has a
    // nested selection, the field goes on to the nullability and type checks below.
    if (d_nested != nullptr && l_nested != nullptr) {
      diffFieldSelect(f, d_nested->Fields, l_nested->Fields);
      continue;
    }
    // Only this direction matters for a response: clients written for a nullable field already
    // cope with one that is never null. The type check still follows, so one field can yield two
    // warnings.
    if (d->NonNull && !l.NonNull) {
      f({ev::Message("non-null field \"%s\" was changed to nullable, which may break existing clients that expect "
                     "the field",
                     l.Alias),
         ev::Level(Level::REQUIRE_ACK, Tag::BREAKING)});
    }
    value::DataTypePtr d_type = d->DataType();
    value::DataTypePtr l_type = l.DataType();
    // Response values flow from the latest service to clients built for the deployed type, so the
    // deployed type is `to`. A field changed from Int to Float asks for Int from Float and is
    // lossy; one changed from Float to Int is accepted.
    switch (conversionTypeForDataType(d_type, l_type)) {
      case ConversionType::LOSSY_CONVERSION:
        f({ev::Message("field \"%s\" data type was changed from %s to %s, which may result in lossy conversions in "
                       "existing clients",
                       l.Alias, Printed(d_type), Printed(l_type)),
           ev::Level(Level::INTERACTIVE_ACK, Tag::WARNING)});
        break;
      case ConversionType::UNSAFE_CONVERSION:
        f({ev::Message("field \"%s\" data type was changed from %s to %s, which will break existing clients that use "
                       "this field",
                       l.Alias, Printed(d_type), Printed(l_type)),
           ev::Level(Level::REQUIRE_ACK, Tag::BREAKING)});
        break;
      case ConversionType::SAFE_CONVERSION:
        break;
    }
  }
}

// Works in two passes: the latest variables are checked for type changes, new requirements and
// additions, then the deployed ones for removals. Variables are matched by name, so a rename shows
// up as an addition and a removal.
void diffVariables(const ev::Reporter& r, const std::vector<value::ObjectEntry>& deployed,
                   const std::vector<value::ObjectEntry>& latest) {
  std::map<std::string_view, const value::ObjectEntry*> deployed_by_name;
  // emplace keeps the first of two entries with equal names, unlike the alias map in
  // diffFieldSelect, where the later one wins.
  for (const auto& d : deployed) deployed_by_name.emplace(d.Name, &d);

  for (const auto& l : latest) {
    ev::Reporter v = ev::Then(r, {AtPosition(l.Position)});
    auto it = deployed_by_name.find(l.Name);
    if (it != deployed_by_name.end()) {
      const value::ObjectEntry& d = *it->second;
      // The direction is the reverse of the one for fields: clients send values of the deployed
      // type and the latest operation receives them. A variable changed from Int to Float is
      // accepted, while Float to Int is lossy.
      switch (conversionTypeForDataType(l.Type, d.Type)) {
        case ConversionType::LOSSY_CONVERSION:
          v({ev::Message("variable \"%s\" data type was changed from %s to %s, which may result in lossy conversions "
                         "in existing clients",
                         l.Name, Printed(d.Type), Printed(l.Type)),
             ev::Level(Level::INTERACTIVE_ACK, Tag::WARNING)});
          break;
        case ConversionType::UNSAFE_CONVERSION:
          v({ev::Message("variable \"%s\" data type was changed from %s to %s, which will break existing clients "
                         "that call the operation",
                         l.Name, Printed(d.Type), Printed(l.Type)),
             ev::Level(Level::REQUIRE_ACK, Tag::BREAKING)});
          break;
        case ConversionType::SAFE_CONVERSION:
          break;
      }
      // A default value covers clients that leave the variable out, so the tighter requirement is
      // reported only without one. This is separate from the type check, and a variable can
      // trigger both.
      if (!d.NonNull && l.NonNull && l.DefaultValue == nullptr) {
        WithDefaultWorkaround(v, l)({ev::Message("nullable variable \"%s\" was changed to non-null, which may break "
                                                 "existing clients that do not currently pass the variable",
                                                 l.Name),
                                     ev::Level(Level::REQUIRE_ACK, Tag::BREAKING)});
      }
    } else if (l.NonNull && l.DefaultValue == nullptr) {
      // Only a required addition matters here; a new variable that is nullable or has a default
      // lets old calls go through as before, and is not reported.
      std::vector<ev::ErrorOption> options = {
          ev::Message("non-null variable \"%s\" was added, which will break existing clients that call the operation",
                      l.Name),
          ev::Level(Level::REQUIRE_ACK, Tag::BREAKING)};
      if (l.Type != nullptr) options.push_back(ev::Workarounds({workaround::NonNullToNullableVariable(l.Name, *l.Type)}));
      WithDefaultWorkaround(v, l)(std::move(options));
    }
  }

  std::map<std::string_view, const value::ObjectEntry*> latest_by_name;
  for (const auto& l : latest) latest_by_name.emplace(l.Name, &l);
  for (const auto& d : deployed) {
    // As with fields, the retired mark counts on the deployed entry, so it must be deployed before
    // the variable is dropped.
    if (latest_by_name.contains(d.Name) || d.Retired) continue;
    std::vector<ev::ErrorOption> options;
    // The three cases differ only in wording; each removal gets the same level and tag below.
    if (d.NonNull && d.DefaultValue == nullptr) {
      options.push_back(ev::Message("non-null variable \"%s\" without a default value was removed, which will break "
                                    "existing clients that call the operation",
                                    d.Name));
    } else if (d.NonNull) {
      options.push_back(ev::Message(
          "non-null variable \"%s\" was removed, which may break existing clients that currently pass the variable",
          d.Name));
    } else {
      options.push_back(ev::Message(
          "nullable variable \"%s\" was removed, which may break existing clients that currently pass the variable",
          d.Name));
    }
    options.push_back(ev::Level(Level::REQUIRE_ACK, Tag::BREAKING));
    if (d.Type != nullptr) options.push_back(ev::Workarounds({workaround::RetiredVariable(d.Name, *d.Type)}));
    // Sent through the operation's own reporter, because a removed variable has no latest position
    // to point at.
    r(std::move(options));
  }
}

void diffAuth(const ev::Reporter& r, std::string_view name, const std::optional<step::AuthPolicy>& old,
              bool old_uses_uid, const std::optional<step::AuthPolicy>& latest, bool latest_uses_uid) {
  if (latest.has_value()) {
    // A stated reason ends the check whatever the level is, even when the access was widened in
    // this same change.
    if (!latest->insecure_reason().empty()) return;
    AccessLevel level = LevelOf(*latest);
    if (level == step::AuthPolicy::PUBLIC) {
      // The severity depends on what was deployed. An operation that was already PUBLIC gets the
      // milder INTERACTIVE_ACK with its own tag, so an old state doesn't weigh as much as newly
      // opened access, which needs REQUIRE_ACK.
      if (!old.has_value()) {
        r({ev::Message("new publicly accessible operation %s was added", name),
           ev::Level(Level::REQUIRE_ACK, Tag::INSECURE), ev::Workarounds({PublicWorkaround()})});
      } else if (LevelOf(*old) == level) {
        r({ev::Message("existing publicly accessible operation %s found", name),
           ev::Level(Level::INTERACTIVE_ACK, Tag::EXISTING_INSECURE), ev::Workarounds({PublicWorkaround()})});
      } else {
        r({ev::Message("operation %s was changed to be publicly accessible", name),
           ev::Level(Level::REQUIRE_ACK, Tag::INSECURE), ev::Workarounds({PublicWorkaround()})});
      }
      return;
    }
    // A user level is reported only when the operation doesn't use the user ID, since then every
    // user who meets that level gets at the same data.
    if (IsUserLevel(level) && !latest_uses_uid) {
      if (!old.has_value()) {
        r({ev::Message("new operation %s accessible to any user was added", name),
           ev::Level(Level::REQUIRE_ACK, Tag::INSECURE), ev::Workarounds({AnyUserWorkaround(level)})});
      } else if (LevelOf(*old) == level && !old_uses_uid) {
        // It counts as existing only if the level is the same and the deployed operation didn't
        // use the user ID either. An operation that stays at USER but drops its user ID reference
        // lands in the branch below and needs REQUIRE_ACK.
        r({ev::Message("existing operation %s accessible to any user found", name),
           ev::Level(Level::INTERACTIVE_ACK, Tag::EXISTING_INSECURE), ev::Workarounds({AnyUserWorkaround(level)})});
      } else {
        r({ev::Message("operation %s was changed to be accessible to any user", name),
           ev::Level(Level::REQUIRE_ACK, Tag::INSECURE), ev::Workarounds({AnyUserWorkaround(level)})});
      }
    }
    return;
  }
  // No latest policy makes the operation inaccessible. Removing a deployed directive cuts off
  // working clients and so needs REQUIRE_FORCE; an operation that had none before was already
  // inaccessible and gets the milder level.
  if (old.has_value()) {
    r({ev::Message("@auth directive removed from operation %s", name),
       ev::Level(Level::REQUIRE_FORCE, Tag::INACCESSIBLE), ev::Workarounds({NoAuthWorkaround()})});
  } else {
    r({ev::Message("existing operation %s found with no @auth directive", name),
       ev::Level(Level::INTERACTIVE_ACK, Tag::INACCESSIBLE), ev::Workarounds({NoAuthWorkaround()})});
  }
}

// A missing policy is handled here and not passed on, because diffAuth with no policy on either
// side would call the operation an existing one and use the milder INTERACTIVE_ACK.
void validateNewOperationAuth(const ev::Reporter& r, std::string_view name,
                              const std::optional<step::AuthPolicy>& policy, bool uses_uid) {
  if (policy.has_value()) {
    diffAuth(r, name, std::nullopt, false, policy, uses_uid);
    return;
  }
  r({ev::Message("new operation %s with no @auth directive was added", name),
     ev::Level(Level::REQUIRE_FORCE, Tag::INACCESSIBLE), ev::Workarounds({NoAuthWorkaround()})});
}

void checkNewConnector(const ev::Reporter& r, const operation::Set& set) {
  for (const std::string& name : set.OperationNames()) {
    const operation::Operation& op = *set.at(name);
    validateNewOperationAuth(OperationScope(r, name, op), name, op.AuthPolicy, op.UsesUID);
  }
}

// The first pass covers deployed operations, changed or removed, and the second those found only
// in the latest set. Operations are matched by name, so renaming GetUser to FetchUser gives a
// removal warning for GetUser and the new-operation access check for FetchUser.
void diff(const ev::Reporter& r, const operation::Set& deployed, const operation::Set& latest) {
  for (const std::string& name : deployed.OperationNames()) {
    const operation::Operation& d = *deployed.at(name);
    // Built from the deployed operation because a removed one has no latest source to name.
    ev::Reporter file = ev::Then(r, {ev::File(d.Position.SourceName())});
    auto it = latest.find(name);
    if (it != latest.end()) {
      const operation::Operation& l = *it->second;
      ev::Reporter scope = OperationScope(file, name, l);
      diffFieldSelect(scope, d.Root, l.Root);
      diffVariables(scope, d.VariableDefinitions.Entries, l.VariableDefinitions.Entries);
      diffAuth(scope, name, d.AuthPolicy, d.UsesUID, l.AuthPolicy, l.UsesUID);
    } else if (!d.Retired) {
      file({ev::Message("operation \"%s\" was removed, which will break existing clients that call the operation",
                        name),
            ev::Level(Level::REQUIRE_ACK, Tag::BREAKING), ev::Workarounds({workaround::RetiredOperation(name)})});
    }
  }
  for (const std::string& name : latest.OperationNames()) {
    // Operations in both sets were compared in the first pass; without this skip they would also
    // be reported as new.
    if (deployed.contains(name)) continue;
    const operation::Operation& l = *latest.at(name);
    validateNewOperationAuth(OperationScope(r, name, l), name, l.AuthPolicy, l.UsesUID);
  }
}

ev::ErrorsAndWarnings Services(const request::Context& ctx, std::shared_ptr<const engineenv::Env> env,
                               const source::Service& deployed, const source::Service& latest,
                               std::shared_ptr<const compiler::Schema> latest_compiled) {
  ParseFunc parse = [env](const source::Sources& sources) -> std::shared_ptr<const ParsedSchema> {
    return std::make_shared<DriverSchema>(compiler::Parse(env, sources));
  };
  std::shared_ptr<const ParsedSchema> latest_parsed;
  // A null schema must stay null and not be wrapped: the other overload takes a null
  // `latest_parsed` as the signal to compile the latest sources, and would use a wrapper around
  // null as a finished schema.
  if (latest_compiled != nullptr) latest_parsed = std::make_shared<DriverSchema>(std::move(latest_compiled));
  return Services(ctx, parse, deployed, latest, std::move(latest_parsed));
}

ev::ErrorsAndWarnings Services(const request::Context& ctx, const ParseFunc& parse, const source::Service& deployed,
                               const source::Service& latest, std::shared_ptr<const ParsedSchema> latest_parsed) {
  graphql::ErrorList found;
  // The reporter writes to the local list by reference, so neither it nor a reporter built on it
  // may be kept after this call returns.
  ev::Reporter reporter = [&found](std::vector<ev::ErrorOption> options) {
    found.push_back(ev::Deferred(std::move(options)));
  };
  // The helper below returns a reference, so the empty set used for a connector without operations
  // has to outlive the helper's call. The other reference points into the loaded connector, which
  // must stay alive while the set is in use.
  static const operation::Set kNoOperations;
  auto operations = [](const LoadedConnector& c) -> const operation::Set& {
    return c.Set.has_value() ? *c.Set : kNoOperations;
  };

  const source::Sources no_sources;
  // A latest version without a schema is still compiled, from empty sources, because its
  // connectors need a schema to load against. parse is not called when an already compiled schema
  // was passed in.
  std::shared_ptr<const ParsedSchema> latest_schema =
      latest_parsed != nullptr ? std::move(latest_parsed) : parse(latest.Schema.value_or(no_sources));
  if (latest_schema->Diagnostics().HasErrors()) return latest_schema->Diagnostics();

  // Stays null when nothing is deployed, which makes the loop below treat each latest connector as
  // new.
  std::shared_ptr<const ParsedSchema> deployed_schema;
  if (deployed.Schema.has_value()) {
    deployed_schema = parse(*deployed.Schema);
    if (deployed_schema->Diagnostics().HasErrors()) return deployed_schema->Diagnostics();
  }

  // Sorted ids keep the order of reports, and which failing connector ends the check, the same
  // from run to run.
  for (const std::string& id : source::SortedKeys(latest.Connectors)) {
    LoadedConnector l = latest_schema->LoadConnector(ctx, latest.Connectors.at(id));
    // Returning here drops the reports gathered from earlier connectors; the caller gets the
    // failed compilation's diagnostics alone.
    if (l.Diagnostics.HasErrors()) return l.Diagnostics;
    auto deployed_sources = deployed.Connectors.find(id);
    if (deployed_schema == nullptr || deployed_sources == deployed.Connectors.end()) {
      checkNewConnector(reporter, operations(l));
      continue;
    }
    // The deployed connector is loaded against the deployed schema, so its types are those
    // existing clients were built with. Loading it against the latest schema would hide type
    // changes that come from the schema itself.
    LoadedConnector d = deployed_schema->LoadConnector(ctx, deployed_sources->second);
    if (d.Diagnostics.HasErrors()) return d.Diagnostics;
    diff(reporter, operations(d), operations(l));
  }

  auto [errors, warnings] = ev::SplitErrors(found);
  return ev::ErrorsAndWarnings{std::move(errors), std::move(warnings)};
}

}  // namespace tessaro::diff
