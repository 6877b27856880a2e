#pragma once

// Removing objects from an inspected description by name patterns.
//
// A pattern has one to three dot-separated parts (read as CSV with the dot as
// separator, so a part in double quotes may hold dots): a schema, an object of it
// (enum type, table, view, function, procedure), and a part of a table or view
// (column, index, foreign key, trigger, check). Each part is a shell glob; the
// second and third may end with a kind selector such as "[type=table|view]".

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "sql/schema/schema.h"

namespace tessaro::sqlschema {

// Removes what the patterns name from the realm, in place.
base::Result<Realm*> ExcludeRealm(Realm* r, const std::vector<std::string>& patterns);
// The same for one schema, which must belong to a realm; each pattern is
// prefixed with the schema's name.
base::Result<Schema*> ExcludeSchema(Schema* s, const std::vector<std::string>& patterns);

// Shell-style matching of a whole name: '*' any run of characters other than
// '/', '?' one such character, '[...]' a class ('^' negates, '-' ranges, '\\'
// escapes). A malformed pattern is an error.
base::Result<bool> MatchGlob(std::string_view pattern, std::string_view name);

// One CSV record of `text` with the given field separator: quoted fields may
// hold the separator, a doubled quote inside them stands for one. Blank lines
// are skipped; each further line is a record of its own.
base::Result<std::vector<std::vector<std::string>>> ReadCSV(std::string_view text, char sep);

}  // namespace tessaro::sqlschema
