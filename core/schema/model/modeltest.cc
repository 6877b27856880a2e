/*
 * Turns a normalised model into plain text that tests can compare as a golden. Dump walks the
 * objects in the order SortedObjects gives, and under each one its sorted fields and then its
 * indexes; the required extensions close the text. Optional facts are appended only when present,
 * so a missing attribute shows up as absent text rather than as an empty value.
 */
#include "core/schema/model/modeltest.h"

#include "absl/strings/str_join.h"
#include "lib/base/format.h"

namespace tessaro::model::modeltest {

namespace {

std::string List(const google::protobuf::RepeatedPtrField<std::string>& list) {
  // An empty list gives "[]", and the entries a and b give "[a b]".
  return "[" + absl::StrJoin(list, " ") + "]";
}

}  // namespace

std::string Dump(const Model& m) {
  std::string out;
  for (Object* o : m.SortedObjects()) {
    out += base::Sprintf("%s %s", o->Type(), o->Name());
    if (auto t = o->DTable()) {
      out +=
          base::Sprintf(" name=%s singular=%s plural=%s key=%s", t->name(), t->singular(), t->plural(), List(t->key()));
    }
    if (auto v = o->DView()) {
      out += base::Sprintf(" name=%q sql=%q singular=%s plural=%s", v->name(), v->sql(), v->singular(), v->plural());
    }
    out += "\n";
    for (Field* f : o->SortedFields()) {
      out += base::Sprintf("  %s: %v %v", f->Name(), f->GQLType(), f->FieldKind());
      if (f->IsPrimaryKey()) out += " pk";
      if (auto col = f->DCol()) out += base::Sprintf(" col=%s type=%q", col->name(), col->data_type());
      if (auto ref = f->DRef()) {
        out += base::Sprintf(" ref(fields=%s references=%s constraint=%s)", List(ref->fields()),
                             List(ref->references()), ref->constraint_name());
      }
      // Lists the names of the fields held in ForeignKeyOf, in their stored order.
      if (!f->TField().ForeignKeyOf.empty()) {
        std::vector<std::string> of;
        for (tree::Field* r : f->TField().ForeignKeyOf) of.push_back(r->Name());
        out += base::Sprintf(" fkOf=[%s]", absl::StrJoin(of, " "));
      }
      if (value::ValuePtr d = f->DBDefault()) out += base::Sprintf(" default=%T", d);
      out += "\n";
      const std::string& description = f->TField().definition->description;
      // Other descriptions are left out of the dump, so editing one without this prefix does not
      // change a golden.
      if (description.starts_with("✨")) out += base::Sprintf("    %q\n", description);
    }
    for (const auto& index : o->DIndex()) out += base::Sprintf("  @index(fields: %s)\n", List(index->fields()));
  }
  out += base::Sprintf("requiredExtensions: %v\n", m.Metadata.RequiredExtensions);
  return out;
}

}  // namespace tessaro::model::modeltest
