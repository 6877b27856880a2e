// The COMPATIBLE mode: the database only has to accept the model, so nothing
// the model lacks is dropped, except what can be recreated without losing data
// (indexes, checks, attributes, foreign keys).

#include "core/schema/migrate/migrate.h"

namespace tessaro::migrate {

namespace {

// Filters a list by way of onlyRequiredChange, which calls back here for nested lists; the order
// of the remaining changes is kept.
sqlschema::Changes Filter(const sqlschema::Changes& changes) {
  sqlschema::Changes out;
  for (const sqlschema::ChangePtr& c : changes) {
    sqlschema::Changes kept = onlyRequiredChange(c);
    out.insert(out.end(), kept.begin(), kept.end());
  }
  return out;
}

}  // namespace

// Returns what is left of one change, as a list that is empty when the change is dropped. Schema
// and table modifications are rebuilt around their filtered lists, so the input is not altered,
// and one whose inner changes all vanish stays as an empty modification.
sqlschema::Changes onlyRequiredChange(const sqlschema::ChangePtr& change) {
  sqlschema::Change* c = change.get();
  if (auto* ms = dynamic_cast<sqlschema::ModifySchema*>(c)) {
    return {std::make_shared<sqlschema::ModifySchema>(ms->S, Filter(ms->Changes))};
  }
  if (auto* mt = dynamic_cast<sqlschema::ModifyTable*>(c)) {
    return {std::make_shared<sqlschema::ModifyTable>(mt->T, Filter(mt->Changes))};
  }
  if (dynamic_cast<sqlschema::DropSchema*>(c) != nullptr || dynamic_cast<sqlschema::DropTable*>(c) != nullptr) {
    return {};
  }
  if (auto* dc = dynamic_cast<sqlschema::DropColumn*>(c)) {
    sqlschema::Column* live = dc->C;
    bool nullable = live->Type != nullptr && live->Type->Null;
    // Such a column already accepts an insert that omits it, so keeping it needs no change. A
    // column without a Type counts as not nullable.
    if (nullable || live->Default != nullptr) return {};
    // Inserts from the model leave the kept column out: it must accept NULL.
    auto out = std::make_shared<sqlschema::ModifyColumn>(live, nullptr, sqlschema::ChangeNull);
    // The target column is made in the change's own arena, so that it lives as long as the change.
    sqlschema::Arena& a = out->Owned();
    out->To = a.New<sqlschema::Column>(live->Name);
    out->To->Type = a.New<sqlschema::ColumnType>(live->Type != nullptr ? live->Type->Type : nullptr, true);
    return {out};
  }
  return {change};
}

// Looks through nested modifications to any depth and stops at the first drop. Drops of indexes,
// checks, attributes and foreign keys count too, although onlyRequiredChange lets them through; a
// null change does not.
bool isSchemaChangeDestructive(const sqlschema::Change* change) {
  if (change == nullptr) return false;
  if (dynamic_cast<const sqlschema::DropSchema*>(change) != nullptr ||
      dynamic_cast<const sqlschema::DropTable*>(change) != nullptr ||
      dynamic_cast<const sqlschema::DropColumn*>(change) != nullptr ||
      dynamic_cast<const sqlschema::DropIndex*>(change) != nullptr ||
      dynamic_cast<const sqlschema::DropCheck*>(change) != nullptr ||
      dynamic_cast<const sqlschema::DropAttr*>(change) != nullptr ||
      dynamic_cast<const sqlschema::DropForeignKey*>(change) != nullptr) {
    return true;
  }
  const sqlschema::Changes* inner = nullptr;
  if (auto* ms = dynamic_cast<const sqlschema::ModifySchema*>(change)) inner = &ms->Changes;
  if (auto* mt = dynamic_cast<const sqlschema::ModifyTable*>(change)) inner = &mt->Changes;
  if (inner == nullptr) return false;
  for (const sqlschema::ChangePtr& c : *inner) {
    if (isSchemaChangeDestructive(c.get())) return true;
  }
  return false;
}

}  // namespace tessaro::migrate
