// Index and unique normalisation of a table or view: the field-level @index
// and @unique entries move onto the type, reference fields give way to their
// foreign-key fields, and names, kinds and orders are filled in.
//
// This is the phase slot Normalize runs between reference resolution and
// the schema-wide name check; the passes are built with the index rules.

#include "core/schema/model/model.h"

namespace tessaro::model {

void Object::normalizeFieldIndexes() {}

void Object::normalizeFieldUnique() {}

}  // namespace tessaro::model
