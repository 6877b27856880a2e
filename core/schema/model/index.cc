// Index and unique normalisation of a table or view: the field-level @index
// and @unique entries move onto the type, reference fields give way to their
// foreign-key fields, and names, kinds and orders are filled in.
//
// Reports never stop a pass, and entries with problems stay on the type
// (compilation fails anyway); a field-level entry with a problem is not moved,
// so it is reported once.

#include "core/schema/model/index.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "absl/strings/str_join.h"
#include "core/schema/model/internal/internal.h"
#include "core/schema/model/model.h"

namespace tessaro::model {

namespace {

using directive::proto::Index;
using directive::proto::IndexType;
using directive::proto::Unique;

std::string_view typeName(IndexType t) { return directive::proto::IndexType_Name(t); }

// The index kinds a field kind allows: the one an index without a kind
// takes, and the others.
struct IndexKinds {
  // Stays undefined, with `allowed` empty, unless indexKinds answers kYes, so that answer has to
  // be checked before either is read.
  IndexType default_kind = directive::proto::INDEXTYPE_UNDEFINED;
  // Leaves out the default, which validateIndexType compares on its own before it searches this
  // list.
  std::vector<IndexType> allowed;
};

enum class Indexable {
  kYes,
  // A Scalar field whose type is not a column scalar.
  kInvalidType,
  // A list of vectors: no operator class can index it.
  kUnsupported,
  kNo,
};

// Enum, Scalar, ScalarList and EnumList fields; `kinds` is set for kYes.
Indexable indexKinds(const Field& f, IndexKinds& kinds) {
  // References and embeds would end in the default branch, but both callers deal with them first,
  // so kNo is left for kinds such as resolver fields and reference lists.
  switch (f.FieldKind()) {
    case label::FieldKind::kEnum:
      kinds = {directive::proto::BTREE, {}};
      return Indexable::kYes;
    case label::FieldKind::kScalar: {
      scalar::ScalarPtr s = f.ScalarTo();
      // The test has to come before Name() is called. A field such as `i: ID` leaves here and is
      // reported as an invalid field type.
      if (s == nullptr) return Indexable::kInvalidType;
      if (s->Name() == "Vector") {
        kinds = {directive::proto::HNSW, {directive::proto::IVFFLAT}};
      } else if (s->Name() == "UUID" && f.object().model().Has("hash_index")) {
        // HASH is open to a UUID field only while the model has "hash_index"; without it the last
        // branch applies and validateIndexType reports an explicit HASH.
        kinds = {directive::proto::BTREE, {directive::proto::HASH}};
      } else {
        kinds = {directive::proto::BTREE, {}};
      }
      return Indexable::kYes;
    }
    case label::FieldKind::kScalarList:
      if (f.TypeName() == "Vector") return Indexable::kUnsupported;
      kinds = {directive::proto::GIN, {}};
      return Indexable::kYes;
    case label::FieldKind::kEnumList:
      kinds = {directive::proto::GIN, {}};
      return Indexable::kYes;
    default:
      return Indexable::kNo;
  }
}

bool isEmbed(label::FieldKind k) { return k == label::FieldKind::kEmbed || k == label::FieldKind::kEmbedList; }

// Settles and checks the kind, vector method and order of one index.
void validateIndexType(const ev::Reporter& r, Index& index, const IndexKinds& kinds) {
  // The table pass calls this once per indexable field of the same index, so the first field
  // settles an unset kind and later ones are checked against it. With fields [name: String, tags:
  // [String]], `name` sets BTREE, then `tags`, which takes only GIN, gets BTREE reported. The kind
  // must be settled before the vector method and order checks, which both depend on it.
  if (index.type() == directive::proto::INDEXTYPE_UNDEFINED) {
    index.set_type(kinds.default_kind);
  } else if (index.type() != kinds.default_kind &&
             std::find(kinds.allowed.begin(), kinds.allowed.end(), index.type()) == kinds.allowed.end()) {
    r({ev::Message("Index type %v is not supported.", typeName(index.type())),
       ev::On({.Directive = "index", .DirectiveArgument = "type"})});
  }
  if (index.type() == directive::proto::HNSW || index.type() == directive::proto::IVFFLAT) {
    // An unset method becomes INNER_PRODUCT even when the kind has just been reported, as with
    // HNSW on a String, so that entry gets no further report about its method.
    if (index.vector_method() == directive::proto::VECTOR_SIMILARITY_METHOD_UNDEFINED) {
      index.set_vector_method(directive::proto::INNER_PRODUCT);
    }
  } else if (index.vector_method() != directive::proto::VECTOR_SIMILARITY_METHOD_UNDEFINED) {
    r({ev::Message("Index vector method is only supported for vector fields."),
       ev::On({.Directive = "index", .DirectiveArgument = "vector_method"})});
  }
  if (index.type() != directive::proto::BTREE && index.order_size() > 0) {
    r({ev::Message("Index type %v does not support order.", typeName(index.type())),
       ev::On({.Directive = "index", .DirectiveArgument = "order"})});
  }
}

// Appends `m` to the repeatable directive `name` of `dm`.
void appendTo(dmap::DMap& dm, std::string_view name, dmap::MessagePtr m) {
  // Works on a list of its own and stores it back whole. The list holds shared pointers, so the
  // appended message is the same object the caller has, and later edits to it show in the type's
  // list.
  dmap::MessageList list = dm.GetRepeatable(name);
  list.push_back(std::move(m));
  dm.Set(std::string(name), std::move(list));
}

template <class M>
std::vector<std::shared_ptr<M>> entriesOf(const dmap::DMap& dm, std::string_view name) {
  // The returned vector shares the messages but not the list, so callers can edit entries in place
  // and change the directive map while they iterate. An entry of another message type is skipped.
  std::vector<std::shared_ptr<M>> out;
  for (const dmap::MessagePtr& m : dm.GetRepeatable(name)) {
    if (auto typed = std::dynamic_pointer_cast<M>(m)) out.push_back(std::move(typed));
  }
  return out;
}

void setFields(google::protobuf::RepeatedPtrField<std::string>* out, const std::vector<std::string>& names) {
  out->Clear();
  for (const std::string& n : names) out->Add(std::string(n));
}

// The foreign-key fields of a reference, or an empty list when the field has no DRef. An @index
// that ends up empty this way is still moved and then reported by the table pass for having no
// fields.
std::vector<std::string> refFields(const Field& f) {
  auto ref = f.DRef();
  return ref != nullptr ? internal::ToVector(ref->fields()) : std::vector<std::string>{};
}

// Moves the field's own @index entries onto its type.
void normalizeIndexes(Field& f) {
  // `r` does two jobs: it adds the @index location to each report and sets `has_error`, which
  // decides below whether the entry moves.
  auto [has_error, r] = ev::TrackHasError(ev::Then(f.AddErr(), {ev::On({.Directive = "index"})}));
  dmap::DMap& type_dm = f.object().TObject().DMap;
  for (const auto& index : entriesOf<Index>(f.DMap(), "index")) {
    // Cleared for each entry, so that one bad @index does not hold back the next one on the same
    // field.
    has_error->store(false);
    if (index->fields_size() > 0) {
      r({ev::Message("An @index defined directly on a field should not use the fields argument."),
         ev::On({.DirectiveArgument = "fields"})});
    }
    // Must follow the check above, which reads the field list that this overwrites.
    setFields(index->mutable_fields(), {f.Name()});
    IndexKinds kinds;
    label::FieldKind kind = f.FieldKind();
    if (kind == label::FieldKind::kRef) {
      // The kind is left unset here, since it depends on the foreign-key fields. Once the entry is
      // on the type, normalizeFieldIndexes looks those fields up and settles kind and order.
      setFields(index->mutable_fields(), refFields(f));
    } else if (isEmbed(kind)) {
      r({ev::Message("Indexing embedded fields is not supported.")});
    } else {
      switch (indexKinds(f, kinds)) {
        case Indexable::kYes:
          validateIndexType(r, *index, kinds);
          break;
        case Indexable::kInvalidType:
          r({ev::Message("Invalid field type")});
          break;
        case Indexable::kUnsupported:
        case Indexable::kNo:
          r({ev::Message("Indexing for field type %q is unsupported.", label::Name(kind))});
          break;
      }
    }
    // Only a surplus is caught here: [ASC, DESC] on one field gives 2 > 1. A missing order is
    // allowed, because the table pass fills it in for BTREE.
    if (index->order_size() > index->fields_size()) {
      r({ev::Message("specifies %d orders for a single-field index.", index->order_size()),
         ev::On({.DirectiveArgument = "order"})});
    }
    if (!has_error->load()) appendTo(type_dm, "index", index);
  }
  // Drops the refused entries along with the moved ones. The moved messages live on through the
  // type's shared pointers, and a repeated call finds nothing to move twice.
  f.TField().DMap.Remove("index");
}

// Moves the field's own @unique entries onto its type.
void normalizeUnique(Field& f) {
  auto [has_error, r] = ev::TrackHasError(ev::Then(f.AddErr(), {ev::On({.Directive = "unique"})}));
  dmap::DMap& type_dm = f.object().TObject().DMap;
  for (const auto& unique : entriesOf<Unique>(f.DMap(), "unique")) {
    has_error->store(false);
    label::FieldKind kind = f.FieldKind();
    // Only embeds and scalar lists are refused at the field. Other unsuitable kinds, such as enum
    // lists, move on and are reported against the type by the switch in normalizeFieldUnique.
    if (isEmbed(kind)) {
      r({ev::Message("Unique embedded fields is not supported.")});
    } else if (kind == label::FieldKind::kScalarList) {
      r({ev::Message("Unique array fields is not supported.")});
    }
    if (unique->fields_size() > 0) {
      r({ev::Message("A @unique defined directly on a field should not use the fields argument."),
         ev::On({.DirectiveArgument = "fields"})});
    }
    // A reference keeps its own name here, unlike in normalizeIndexes; normalizeFieldUnique swaps
    // it for the foreign-key fields.
    setFields(unique->mutable_fields(), {f.Name()});
    if (!has_error->load()) appendTo(type_dm, "unique", unique);
  }
  f.TField().DMap.Remove("unique");
}

// `suffix_index` is the position inside a list argument. Position 1 is printed as `fields[1]`,
// while 0, the default, prints plain `fields`.
ev::ErrorOption at(std::string directive, std::string argument, int suffix_index = 0) {
  return ev::On(
      {.Directive = std::move(directive), .DirectiveArgument = std::move(argument), .SuffixIndex = suffix_index});
}

// Names PostgreSQL would cut are refused where the cut name would differ
// from the one the model compares with.
void checkNameLength(const ev::Reporter& r, std::string_view what, const std::string& name, ev::ErrorOption loc) {
  // size() counts bytes, as PostgreSQL's own limit does, so a multi-byte UTF-8 character uses up
  // more than one.
  if (name.size() > kMaxNameBytes) {
    r({ev::Message("%s name %q should be shorter than 64 bytes.", what, name), std::move(loc)});
  }
}

std::string tableName(const Object& o) {
  // A view given by SQL has no table, and its generated index names then begin with the
  // underscore, as in "_n_idx".
  erm::TablePtr t = o.DBTable();
  return t != nullptr ? t->Name : std::string();
}

}  // namespace

std::string canonicalIndexName(std::string_view table, const std::vector<std::string>& fields) {
  // The cut keeps the tail, so the "_idx" ending survives. Long names that agree in their first 40
  // and last 23 bytes come out equal.
  return CutName(base::Sprintf("%s_%s_idx", table, absl::StrJoin(fields, "_")));
}

std::string canonicalUniqueIndexName(std::string_view table, const std::vector<std::string>& fields) {
  return base::Sprintf("%s_%s_uidx", table, absl::StrJoin(fields, "_"));
}

// All fields must hand over their entries before DIndex() is read, so that moved entries are named
// and checked together with the type's own. Those from fields go through validateIndexType a
// second time, which adds no report because their kind and method are already settled.
void Object::normalizeFieldIndexes() {
  for (Field* f : SortedFields()) normalizeIndexes(*f);
  const std::string table = tableName(*this);
  for (const auto& index : DIndex()) {
    // The name can be made before the checks because this pass never rewrites the field list. Only
    // a given name needs the length check, as a generated one has already been cut. An entry
    // without fields still gets a name, such as "user__idx".
    if (index->name().empty()) {
      index->set_name(canonicalIndexName(table, internal::ToVector(index->fields())));
    } else {
      checkNameLength(add_err_, "Index", index->name(), at("index", "name"));
    }
    if (index->fields_size() == 0) {
      add_err_({ev::Message("@index must have at least one field when used on a table."), at("index", "fields")});
      // Without this, an empty BTREE entry that gives an order would also be reported for its
      // order count.
      continue;
    }
    const std::vector<std::string> names = internal::ToVector(index->fields());
    for (int j = 0; j < static_cast<int>(names.size()); ++j) {
      const std::string& name = names[j];
      // Searches only the names before position j, so ["a", "a"] is reported once, at the second
      // "a".
      if (std::find(names.begin(), names.begin() + j, name) != names.begin() + j) {
        add_err_({ev::Message("Index fields includes a duplicate field: %q", name), at("index", "fields", j)});
      }
      Field* f = FindField(name);
      if (f == nullptr) {
        add_err_(
            {ev::Message("Index fields includes a field not found in the table: %q", name), at("index", "fields", j)});
      } else {
        ev::Reporter field_r = ev::Then(add_err_, {ev::Message("On field (%q), ", name)});
        label::FieldKind kind = f->FieldKind();
        IndexKinds kinds;
        // Only a reference named in the type's own @index is meant here; one indexed at its field
        // was already replaced by its foreign-key names in normalizeIndexes.
        if (kind == label::FieldKind::kRef) {
          add_err_({ev::Message("Indexing reference fields (%q) is not supported. Please provide the column fields "
                                "instead.Its fields (%q) are already indexed.",
                                name, absl::StrJoin(refFields(*f), ", ")),
                    at("index", "fields", j)});
        } else if (isEmbed(kind)) {
          add_err_({ev::Message("Indexing embedded fields (%q) is not supported.", name), at("index", "fields", j)});
        } else {
          switch (indexKinds(*f, kinds)) {
            case Indexable::kYes:
              validateIndexType(field_r, *index, kinds);
              break;
            case Indexable::kInvalidType:
              field_r({ev::Message("Invalid field type")});
              break;
            case Indexable::kUnsupported:
              field_r({ev::Message("Indexing for field type %q is unsupported.", label::Name(kind))});
              break;
            case Indexable::kNo:
              field_r({ev::Message("Indexing on field type %q is not supported.", label::Name(kind))});
              break;
          }
        }
      }
      // Sits inside the loop because an unset kind becomes BTREE only when a usable field is
      // reached. For ["z", "a"] with no field z, the first round adds nothing and the second adds
      // ASC for both names. A filled order then keeps later rounds from adding more.
      if (index->order_size() == 0 && index->type() == directive::proto::BTREE) {
        for (size_t k = 0; k < names.size(); ++k) index->add_order(directive::proto::ASC);
      }
    }
    // Catches an explicit order of the wrong length, such as [ASC] for two fields. Orders on other
    // kinds were reported by validateIndexType.
    if (index->type() == directive::proto::BTREE && index->order_size() != index->fields_size()) {
      add_err_({ev::Message("specifies %d order(s) for %d field(s).", index->order_size(), index->fields_size()),
                at("index", "order")});
    }
    // An undefined kind means that no field could be indexed, which the loop has already reported.
    if (index->type() != directive::proto::INDEXTYPE_UNDEFINED && index->type() != directive::proto::BTREE &&
        index->fields_size() > 1) {
      add_err_({ev::Message("Index Type %v does not support composite index, but got %s", typeName(index->type()),
                            absl::StrJoin(names, ",")),
                at("index", "fields")});
    }
  }
}

void Object::normalizeFieldUnique() {
  // As with indexes, the fields hand over their entries before DUnique() is read.
  for (Field* f : SortedFields()) normalizeUnique(*f);
  const bool is_table = IsTable();
  const std::string table = tableName(*this);
  for (const auto& unique : DUnique()) {
    if (unique->fields_size() == 0) {
      add_err_({ev::Message("@unique must have at least one field when used on a table."), at("unique", "fields")});
      continue;
    }
    // Built apart from the entry because the loop holds references into unique->fields(), which
    // setFields clears at the end.
    std::vector<std::string> fields;
    auto add = [&](const std::string& name) {
      // A repeat is reported but still kept. Its position is counted in the expanded list: for
      // ["b", "bId"], the reference b gives bId at 0, so the second bId is reported at 1.
      if (std::find(fields.begin(), fields.end(), name) != fields.end()) {
        add_err_({ev::Message("Field %s is duplicated in the unique constraint.", name),
                  at("unique", "fields", static_cast<int>(fields.size()))});
      }
      fields.push_back(name);
    };
    for (int i = 0; i < unique->fields_size(); ++i) {
      const std::string& name = unique->fields(i);
      Field* f = FindField(name);
      if (f == nullptr) {
        add_err_({ev::Message("Field (%s) does not exist in the table.", name), at("unique", "fields", i)});
        // Names that can't be used are left out of the rebuilt list. The entry itself stays, and
        // its generated name covers only the fields that remain.
        continue;
      }
      switch (f->FieldKind()) {
        case label::FieldKind::kRef:
          for (const std::string& fk : refFields(*f)) add(fk);
          break;
        case label::FieldKind::kEnum:
        case label::FieldKind::kScalar:
          add(name);
          break;
        case label::FieldKind::kEmbed:
        case label::FieldKind::kEmbedList:
          add_err_({ev::Message("Unique embedded field (%q) is not supported.", name), at("unique", "fields", i)});
          break;
        case label::FieldKind::kRefList:
        case label::FieldKind::kEnumList:
        case label::FieldKind::kScalarList:
          add_err_({ev::Message("Unique array field (%q) is not supported.", name), at("unique", "fields", i)});
          break;
        default:
          add_err_({ev::Message("Unique field (%q) has an unsupported type.", name), at("unique", "fields", i)});
          break;
      }
    }
    setFields(unique->mutable_fields(), fields);
    if (is_table) {
      // Has to follow the rewrite of the fields, so that a unique reference `author` is named
      // after `authorId`. The length check then covers given and generated names alike: a 60-byte
      // table name plus "_a_uidx" makes 67 bytes and is reported.
      if (unique->index_name().empty()) unique->set_index_name(canonicalUniqueIndexName(table, fields));
      checkNameLength(add_err_, "Unique constraint", unique->index_name(), at("unique", "indexName"));
    } else if (!unique->index_name().empty()) {
      add_err_({ev::Message("Unexpected on @view type"), at("unique", "indexName")});
      // Cleared after the report, so a view's unique entry carries no index name whether or not
      // one was given.
      unique->clear_index_name();
    }
  }
}

}  // namespace tessaro::model
