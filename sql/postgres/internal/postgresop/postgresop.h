#pragma once

// The operator classes PostgreSQL (and the trigram and spatial extensions)
// ship, by access method. The rules that decide whether an index part names its
// column type's default class read this table.

#include <span>
#include <string_view>

namespace tessaro::postgresop {

struct Class {
  std::string_view Name;
  std::string_view Method;  // BRIN, BTREE, GIN, GIST, HASH or SPGIST
  // The indexed type as PostgreSQL formats it; anyarray, anyenum, anyrange,
  // anymultirange and record stand for families of types.
  std::string_view Type;
  bool Default;
};

// The whole table, in a fixed order.
std::span<const Class> Classes();

// Whether the table has a row marked default with exactly these texts.
bool IsDefault(std::string_view name, std::string_view method, std::string_view type);

// Whether any row has that name.
bool HasClass(std::string_view name);

}  // namespace tessaro::postgresop
