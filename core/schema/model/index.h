#pragma once

// The generated names of indexes and unique constraints.

#include <string>
#include <string_view>
#include <vector>

namespace tessaro::model {

// "%s_%s_idx" of the SQL table name and the field names joined by "_"; a
// text of 64 bytes or more is cut to its first 40 and last 23 bytes.
std::string canonicalIndexName(std::string_view table, const std::vector<std::string>& fields);

// "%s_%s_uidx" of the same, never cut (a name PostgreSQL would cut is
// reported instead).
std::string canonicalUniqueIndexName(std::string_view table, const std::vector<std::string>& fields);

}  // namespace tessaro::model
