#pragma once

// The generated API's fields, decided on a normalised model: root queries and
// mutations of tables and views, relation fields in both directions of every
// reference (many-to-many through join tables), aggregates, and the static
// fields `_metadata` and `__typename`. Each decision is a label (label.h) on a
// new field of the receiving object; the generated-API module fills in types,
// arguments and descriptions from the labels later.

namespace tessaro::model {

class Model;

// For each object in sorted order: static fields, aggregates, relations, root
// operations. Name collisions with existing fields are reported (the field
// is skipped) and generation goes on; a type that looks like a join table
// without its two-reference key gets the MISSING_JOIN_TABLE_KEY warning.
// Once per compilation, after Normalize finished without errors.
void AddGenerateLabels(Model& m);

}  // namespace tessaro::model
