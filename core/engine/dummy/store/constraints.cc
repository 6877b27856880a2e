// The constraints of a data model: what the database schema of the same model
// would enforce, keyed by GraphQL names.

#include "core/engine/dummy/store/store.h"
#include "core/schema/directive/proto/proto.h"
#include "core/schema/model/fieldkind/fieldkind.h"
#include "core/schema/model/model.h"

namespace tessaro::store {

std::shared_ptr<const Constraints> NewConstraints(const model::Model& m) {
  ConstraintsBuilder b;
  for (const model::Object* o : m.SortedObjects()) {
    if (!o->IsTable()) continue;
    std::shared_ptr<directive::proto::Table> table = o->DTable();
    b.Table(o->Name(), table->name(), {table->key().begin(), table->key().end()});
    for (const auto& unique : o->DUnique()) {
      b.Unique(o->Name(), unique->index_name(), {unique->fields().begin(), unique->fields().end()});
    }
    // The fields that get a column of their own, NOT NULL where the field is
    // non-null (a reference's key fields are such fields).
    for (const model::Field* f : o->SortedFields()) {
      if (!f->NonNull() || !fieldkind::IsColumn(f->FieldKind())) continue;
      if (std::shared_ptr<directive::proto::Col> col = f->DCol()) b.NonNull(o->Name(), f->Name(), col->name());
    }
  }
  for (const model::Object* o : m.SortedObjects()) {
    if (!o->IsTable()) continue;
    for (const model::Field* f : o->SortedFields()) {
      if (f->FieldKind() != fieldkind::Ref) continue;
      std::shared_ptr<directive::proto::Ref> ref = f->DRef();
      const model::Object* target = f->ObjectTo();
      // The model accepts references to tables only; anything else would
      // have been reported while normalising.
      if (ref == nullptr || target == nullptr || !target->IsTable()) continue;
      b.Ref(ref->constraint_name(), o->Name(), f->NonNull(), {ref->fields().begin(), ref->fields().end()},
            target->Name(), {ref->references().begin(), ref->references().end()});
    }
  }
  return b.Build();
}

}  // namespace tessaro::store
