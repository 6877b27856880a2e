/*
 * Finds a record's arena and prints its type name. A null record prints as nil, but asking for its
 * arena is a broken invariant, as with a stack-made record.
 */
#include "sql/schema/record.h"

#include "lib/base/exit.h"

namespace tessaro::sqlschema {

Arena& ArenaOf(const Record* r) {
  if (r == nullptr || r->arena() == nullptr) {
    base::BrokenInvariant("sql/schema: record is not owned by an arena");
  }
  return *r->arena();
}

std::string GoTypeName(const Record* r) { return r == nullptr ? "<nil>" : std::string(r->TypeName()); }

void GoFormat(base::Printer& p, const Record* r, const base::FormatSpec& spec) {
  if (r == nullptr) {
    p.Nil(spec);
    return;
  }
  p.String(r->TypeName(), spec, r->TypeName());
}

}  // namespace tessaro::sqlschema
