// References: @ref completed with its defaults, the foreign-key fields
// checked or added, the constraint named, and the key-or-unique check.

#include <utility>

#include "absl/strings/str_join.h"
#include "core/schema/model/internal/internal.h"
#include "core/schema/model/model.h"

namespace tessaro::model {

using directive::proto::Ref;

namespace {

// Whether a value of type `sub` may stand where `super` is expected: the same
// named type and list shape, non-null standing for nullable.
bool IsSubType(const graphql::Type& sub, const graphql::Type& super) {
  // `UUID!` may stand for `UUID`, but not the other way round.
  if (super.non_null && !sub.non_null) return false;
  // Besides rejecting a list against a single value, this ensures both sides have an element type
  // before the next line dereferences them.
  if (sub.IsList() != super.IsList()) return false;
  if (sub.IsList()) return IsSubType(*sub.elem, *super.elem);
  return sub.named == super.named;
}

// Matches these exact spellings and returns anything else unchanged. The result may point into the
// argument, so the caller's string must outlive it.
std::string_view Unserial(std::string_view t) {
  if (t == "serial") return "integer";
  if (t == "bigserial") return "bigint";
  if (t == "smallserial") return "smallint";
  return t;
}

// The foreign key's type check: compatible GraphQL types in one direction
// and equal declared SQL types (a serial key holds integers).
base::Error isCompatible(const Field& fk, const Field& referenced) {
  // Trying both directions lets a nullable key refer to a non-null field and the reverse;
  // resolveRefs judges nullability separately.
  if (!IsSubType(fk.GQLType(), referenced.GQLType()) && !IsSubType(referenced.GQLType(), fk.GQLType())) {
    return base::Errorf("type mismatch %v -> %v", fk.GQLType(), referenced.GQLType());
  }
  std::string a = fk.DBDataType();
  std::string b = referenced.DBDataType();
  // A `bigint` key may point at a `bigserial` column, while `integer` against `bigserial` is a
  // mismatch.
  if (Unserial(a) != Unserial(b)) return base::Errorf("data type mismatch %v -> %v", a, b);
  return base::Error();
}

std::string UpperFirst(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

}  // namespace

// Completes @ref in a fixed order: referenced fields, foreign-key names, foreign-key fields,
// constraint name, index. Each step relies on those before it, and the target's own key must
// already be final, which resolveAllRefs arranges.
void Field::resolveRefs() {
  // Key references are reached from both resolveFieldRefs and resolveOtherRefs. Running twice
  // would record the foreign keys twice, so the flag is set before any work.
  if (!valid_ref_field_ || ref_resolved_) return;
  ref_resolved_ = true;
  auto [has_error, tracked] = ev::TrackHasError(ev::Then(add_err_, {ev::On({.Directive = "ref"})}));
  const ev::Reporter r = tracked;
  // The destructor runs on every return below, so each early exit also updates valid_ref_field_.
  // One reported error is enough to turn it off and make validateReference skip the field.
  struct SetValid {
    Field* f;
    std::shared_ptr<std::atomic<bool>> flag;
    ~SetValid() { f->valid_ref_field_ = !flag->load(); }
  } set_valid{this, has_error};

  Object* target = ObjectTo();
  std::shared_ptr<Ref> ref = DRef();
  if (target == nullptr || ref == nullptr) return;
  Object& owner = *object_;

  // Duplicates are checked on the lists as written, before defaults are filled in.
  expectUnique(ev::Then(r, {ev::On({.DirectiveArgument = "references"})}), internal::ToVector(ref->references()));
  expectUnique(ev::Then(r, {ev::On({.DirectiveArgument = "fields"})}), internal::ToVector(ref->fields()));

  // Defaults to the target's whole key, so a composite key gives several references.
  if (ref->references().empty()) {
    if (auto table = target->DTable()) *ref->mutable_references() = table->key();
  }

  // Has to line up with `references` by position, as the loop over foreign keys reads
  // referenced[l].
  std::vector<Field*> referenced;
  for (int j = 0; j < ref->references_size(); ++j) {
    const std::string& name = ref->references(j);
    ev::Reporter rj = ev::Then(r, {ev::On({.DirectiveArgument = "references", .SuffixIndex = j})});
    Field* f = target->FindField(name);
    if (f == nullptr) {
      rj({ev::Message("Reference missing field %s.%s", target->Name(), name)});
      continue;
    }
    switch (f->FieldKind()) {
      case label::FieldKind::kScalar:
      case label::FieldKind::kEnum:
        referenced.push_back(f);
        break;
      case label::FieldKind::kRef:
      case label::FieldKind::kRefList:
        rj({ev::Message("Reference another reference field %s.%s", target->Name(), name)});
        break;
      case label::FieldKind::kScalarList:
      case label::FieldKind::kEnumList:
        rj({ev::Message("Reference an array field %s.%s", target->Name(), name)});
        break;
      case label::FieldKind::kEmbed:
      case label::FieldKind::kEmbedList:
        rj({ev::Message("Reference an embed field %s.%s", target->Name(), name)});
        break;
      default:
        break;
    }
  }
  // Each rejected name leaves the list one short: two references with one bad give 1 < 2. Going on
  // would pair foreign keys with the wrong fields. Kinds that fall to the default case also stop
  // here, without a report.
  if (static_cast<int>(referenced.size()) < ref->references_size()) return;

  // Read before the names are filled in below; it later decides whether a missing foreign key is
  // an error or gets added.
  bool generated_names = ref->fields().empty();
  if (!generated_names) {
    if (ref->fields_size() != ref->references_size()) {
      r({ev::Message("Must have the same length as referenced fields on %s:%v", target->Name(),
                     internal::ToVector(ref->references())),
         ev::On({.DirectiveArgument = "fields"})});
      return;
    }
  } else {
    // A field `author` referencing `id` gets `authorId`; with `orgId` and `id` it gets
    // `authorOrgId` and `authorId`.
    for (const std::string& name : ref->references()) *ref->add_fields() = Name() + UpperFirst(name);
  }

  // Needs a pass of its own, because one nullable column is enough to leave a composite reference
  // empty, and the check below must know about all of them.
  bool has_nullable_fk = false;
  for (const std::string& name : ref->fields()) {
    Field* f = owner.FindField(name);
    if (f != nullptr && !f->NonNull()) has_nullable_fk = true;
  }

  for (int l = 0; l < ref->fields_size(); ++l) {
    const std::string name = ref->fields(l);
    Field* referenced_field = referenced[l];
    ev::Reporter rl = ev::Then(r, {ev::On({.DirectiveArgument = "fields", .SuffixIndex = l})});
    Field* fk = owner.FindField(name);
    if (fk != nullptr) {
      label::FieldKind kind = fk->FieldKind();
      if (kind == label::FieldKind::kRef || kind == label::FieldKind::kRefList) {
        rl({ev::Message("Reference another reference field %s.%s", owner.Name(), name)});
        continue;
      }
      if (kind == label::FieldKind::kEmbed || kind == label::FieldKind::kEmbedList) {
        rl({ev::Message("Reference an embed field %s.%s", owner.Name(), name)});
        continue;
      }
      // A required reference needs every foreign key non-null. A nullable one over `orgId: UUID!`
      // and `userId: UUID` passes, since `userId` can be null.
      if (NonNull() && !fk->NonNull()) {
        rl({ev::Message("Required reference must have required foreign key, but %s.%s is nullable", owner.Name(),
                        name)});
      }
      if (!NonNull() && !has_nullable_fk) {
        rl({ev::Message("Nullable reference must have at least one nullable foreign key, but %s.%s is required",
                        owner.Name(), name)});
      }
      // Runs even after a nullability report, so both problems show up together.
      if (base::Error err = isCompatible(*fk, *referenced_field)) {
        rl({ev::Message("Incompatible foreign key reference %s.%s -> %s.%s: %v", owner.Name(), name, target->Name(),
                        referenced_field->Name(), err)});
      }
    } else if (!generated_names) {
      // Names written in the directive must exist; only derived names lead to a new field.
      rl({ev::Message("Reference missing field %s.%s", owner.Name(), name)});
      continue;
    } else {
      auto def = std::make_unique<graphql::FieldDefinition>();
      def->name = name;
      def->description = base::Sprintf(
          "✨ Implicit foreign key field based on `%s`.`%s`. It must match the value of `%s`.`%s`. See `@ref` for "
          "how to customize it.",
          owner.Name(), Name(), target->Name(), referenced_field->Name());
      // The new field takes its type from the referenced field but its nullability from the
      // reference: `author: User` gives a nullable `authorId` even where the key of User is
      // non-null.
      def->type = graphql::Type::Named(referenced_field->TypeName(), NonNull());
      def->type.position = Position();
      dmap::DMap dm;
      auto generated = std::make_shared<directive::proto::QTXGenerated>();
      generated->set_from(owner.Name() + "." + Name());
      generated->set_purpose("IMPLICIT_REF_FIELD");
      dm.Set("qtx_generated", generated);
      // The column holds the referenced column's values, so it is declared
      // with the referenced column's type where that is not the scalar's own
      // (a serial key's values are plain integers).
      std::string type(Unserial(referenced_field->DBDataType()));
      value::SQLDataTypePtr own = referenced_field->ColumnDataType();
      // Without a known SQL type on either side, or when both agree, no `col` is set and the
      // scalar's own type applies.
      if (!type.empty() && own != nullptr && type != own->ToSQLDataType().String()) {
        auto col = std::make_shared<directive::proto::Col>();
        col->set_data_type(type);
        dm.Set("col", col);
      }
      if (base::Error err = owner.addImplicitField(std::move(def), dm)) {
        r({ev::Message("cannot add implicit foreign key field: %v", err)});
        return;
      }
      // Looked up again because addImplicitField returns only an error, not the field.
      fk = owner.FindField(name);
    }
    // A list, because several references may share one foreign-key field.
    if (fk != nullptr) fk->TField().ForeignKeyOf.push_back(t_field_);
  }

  // Table `post` with foreign key `authorId` gives `post_author_id_fkey`. The table name comes
  // from the directive, so parseTable must have filled it in first. Field names are used here, not
  // custom column names.
  if (owner.IsTable() && ref->constraint_name().empty()) {
    std::string constraint = owner.DTable()->name();
    for (const std::string& name : ref->fields()) constraint += "_" + camelToSnake(name);
    ref->set_constraint_name(constraint + "_fkey");
  }
  // Derived names are checked too; a name that is too long is reported, not shortened.
  if (ref->constraint_name().size() > kMaxNameBytes) {
    r({ev::Message("Foreign Key constraint name %q should be shorter than 64 bytes.", ref->constraint_name()),
       ev::On({.DirectiveArgument = "constraintName"})});
  }

  // An index on the foreign keys is added only for an error-free reference between two tables, and
  // an `index` directive on the field itself turns it off.
  if (!has_error->load() && owner.IsTable() && target->IsTable() && !DMap().Has("index")) {
    auto index = std::make_shared<directive::proto::Index>();
    *index->mutable_fields() = ref->fields();
    // The owner's existing indexes are read and extended, so setting the list back keeps them.
    dmap::MessageList list = owner.DMap().GetRepeatable("index");
    list.push_back(std::move(index));
    owner.TObject().DMap.Set("index", std::move(list));
  }
}

// A pass apart from resolveRefs, since the target's key and uniques have to be complete first.
// Fields whose resolution failed are skipped, which avoids a second error for the same cause.
void Field::validateReference() {
  if (!valid_ref_field_) return;
  Object* target = ObjectTo();
  std::shared_ptr<Ref> ref = DRef();
  if (target == nullptr || ref == nullptr) return;
  std::vector<std::string> references = internal::ToVector(ref->references());
  if (!target->HasPKorUniqueIndex(references)) {
    add_err_({ev::Message("Reference fields %s on %s must be a primary key or a unique index",
                          absl::StrJoin(references, ", "), target->Name())});
  }
}

// Empty without @ref, and also until resolveRefs has derived a name that was not given.
std::string Field::FKConstraint() const {
  std::shared_ptr<Ref> ref = DRef();
  return ref != nullptr ? ref->constraint_name() : std::string();
}

// Entry i pairs with entry i of FKReferences. A name with no field gives null in its place,
// keeping the positions aligned.
std::vector<Field*> Field::FKFields() const {
  std::vector<Field*> out;
  if (std::shared_ptr<Ref> ref = DRef()) {
    for (const std::string& name : ref->fields()) out.push_back(object_->FindField(name));
  }
  return out;
}

std::vector<Field*> Field::FKReferences() const {
  std::vector<Field*> out;
  std::shared_ptr<Ref> ref = DRef();
  Object* target = ObjectTo();
  if (ref == nullptr || target == nullptr) return out;
  for (const std::string& name : ref->references()) out.push_back(target->FindField(name));
  return out;
}

}  // namespace tessaro::model
