/*
 * Answers lookups about operator classes from one constant table that lists class name, access
 * method, indexed type and whether the class is the default for that pair. The table can be walked
 * directly as a span, while the two yes/no questions go through ordered sets derived from it on
 * the first such call. One set holds the full triples of the default rows, the other the bare
 * names of all rows. All texts are views of string literals, so nothing here copies or frees them.
 * Comparison is exact, so callers must bring the method in upper case and the type in the table's
 * spelling.
 */
#include "sql/postgres/internal/postgresop/postgresop.h"

#include <mutex>
#include <set>
#include <string>
#include <tuple>

namespace tessaro::postgresop {

namespace {

// The rows are the single source for both sets, so a new class needs just a row here. A name alone
// does not identify a row: array_ops stands under BTREE, GIN and HASH. Keep at most one row marked
// true for a method and type, as an index has one default class for them; for BRIN on inet that is
// inet_inclusion_ops, while the bloom, minmax and minmax_multi rows are false. A pair may also
// have no default, as GIN on text. Extension rows follow at the end, outside their method's group.
constexpr Class kClasses[] = {
    // BRIN
    {"bit_minmax_ops", "BRIN", "bit", true},
    {"box_inclusion_ops", "BRIN", "box", true},
    {"bpchar_minmax_ops", "BRIN", "character", true},
    {"bytea_minmax_ops", "BRIN", "bytea", true},
    {"char_minmax_ops", "BRIN", "char", true},
    {"date_minmax_ops", "BRIN", "date", true},
    {"float4_minmax_ops", "BRIN", "real", true},
    {"float8_minmax_ops", "BRIN", "double precision", true},
    {"inet_inclusion_ops", "BRIN", "inet", true},
    {"int2_minmax_ops", "BRIN", "smallint", true},
    {"int4_minmax_ops", "BRIN", "integer", true},
    {"int8_minmax_ops", "BRIN", "bigint", true},
    {"interval_minmax_ops", "BRIN", "interval", true},
    {"macaddr8_minmax_ops", "BRIN", "macaddr8", true},
    {"macaddr_minmax_ops", "BRIN", "macaddr", true},
    {"name_minmax_ops", "BRIN", "name", true},
    {"numeric_minmax_ops", "BRIN", "numeric", true},
    {"oid_minmax_ops", "BRIN", "oid", true},
    {"pg_lsn_minmax_ops", "BRIN", "pg_lsn", true},
    {"range_inclusion_ops", "BRIN", "anyrange", true},
    {"text_minmax_ops", "BRIN", "text", true},
    {"tid_minmax_ops", "BRIN", "tid", true},
    {"time_minmax_ops", "BRIN", "time without time zone", true},
    {"timestamp_minmax_ops", "BRIN", "timestamp without time zone", true},
    {"timestamptz_minmax_ops", "BRIN", "timestamp with time zone", true},
    {"timetz_minmax_ops", "BRIN", "time with time zone", true},
    {"uuid_minmax_ops", "BRIN", "uuid", true},
    {"varbit_minmax_ops", "BRIN", "bit varying", true},
    {"bpchar_bloom_ops", "BRIN", "character", false},
    {"bytea_bloom_ops", "BRIN", "bytea", false},
    {"char_bloom_ops", "BRIN", "char", false},
    {"date_bloom_ops", "BRIN", "date", false},
    {"float4_bloom_ops", "BRIN", "real", false},
    {"float8_bloom_ops", "BRIN", "double precision", false},
    {"inet_bloom_ops", "BRIN", "inet", false},
    {"int2_bloom_ops", "BRIN", "smallint", false},
    {"int4_bloom_ops", "BRIN", "integer", false},
    {"int8_bloom_ops", "BRIN", "bigint", false},
    {"interval_bloom_ops", "BRIN", "interval", false},
    {"macaddr8_bloom_ops", "BRIN", "macaddr8", false},
    {"macaddr_bloom_ops", "BRIN", "macaddr", false},
    {"name_bloom_ops", "BRIN", "name", false},
    {"numeric_bloom_ops", "BRIN", "numeric", false},
    {"oid_bloom_ops", "BRIN", "oid", false},
    {"pg_lsn_bloom_ops", "BRIN", "pg_lsn", false},
    {"text_bloom_ops", "BRIN", "text", false},
    {"tid_bloom_ops", "BRIN", "tid", false},
    {"time_bloom_ops", "BRIN", "time without time zone", false},
    {"timestamp_bloom_ops", "BRIN", "timestamp without time zone", false},
    {"timestamptz_bloom_ops", "BRIN", "timestamp with time zone", false},
    {"timetz_bloom_ops", "BRIN", "time with time zone", false},
    {"uuid_bloom_ops", "BRIN", "uuid", false},
    {"date_minmax_multi_ops", "BRIN", "date", false},
    {"float4_minmax_multi_ops", "BRIN", "real", false},
    {"float8_minmax_multi_ops", "BRIN", "double precision", false},
    {"inet_minmax_multi_ops", "BRIN", "inet", false},
    {"int2_minmax_multi_ops", "BRIN", "smallint", false},
    {"int4_minmax_multi_ops", "BRIN", "integer", false},
    {"int8_minmax_multi_ops", "BRIN", "bigint", false},
    {"interval_minmax_multi_ops", "BRIN", "interval", false},
    {"macaddr8_minmax_multi_ops", "BRIN", "macaddr8", false},
    {"macaddr_minmax_multi_ops", "BRIN", "macaddr", false},
    {"numeric_minmax_multi_ops", "BRIN", "numeric", false},
    {"oid_minmax_multi_ops", "BRIN", "oid", false},
    {"pg_lsn_minmax_multi_ops", "BRIN", "pg_lsn", false},
    {"tid_minmax_multi_ops", "BRIN", "tid", false},
    {"time_minmax_multi_ops", "BRIN", "time without time zone", false},
    {"timestamp_minmax_multi_ops", "BRIN", "timestamp without time zone", false},
    {"timestamptz_minmax_multi_ops", "BRIN", "timestamp with time zone", false},
    {"timetz_minmax_multi_ops", "BRIN", "time with time zone", false},
    {"uuid_minmax_multi_ops", "BRIN", "uuid", false},
    {"inet_minmax_ops", "BRIN", "inet", false},
    // BTREE
    {"array_ops", "BTREE", "anyarray", true},
    {"bit_ops", "BTREE", "bit", true},
    {"bool_ops", "BTREE", "boolean", true},
    {"bpchar_ops", "BTREE", "character", true},
    {"bytea_ops", "BTREE", "bytea", true},
    {"char_ops", "BTREE", "char", true},
    {"date_ops", "BTREE", "date", true},
    {"enum_ops", "BTREE", "anyenum", true},
    {"float4_ops", "BTREE", "real", true},
    {"float8_ops", "BTREE", "double precision", true},
    {"inet_ops", "BTREE", "inet", true},
    {"int2_ops", "BTREE", "smallint", true},
    {"int4_ops", "BTREE", "integer", true},
    {"int8_ops", "BTREE", "bigint", true},
    {"interval_ops", "BTREE", "interval", true},
    {"jsonb_ops", "BTREE", "jsonb", true},
    {"macaddr8_ops", "BTREE", "macaddr8", true},
    {"macaddr_ops", "BTREE", "macaddr", true},
    {"money_ops", "BTREE", "money", true},
    {"multirange_ops", "BTREE", "anymultirange", true},
    {"name_ops", "BTREE", "name", true},
    {"numeric_ops", "BTREE", "numeric", true},
    {"oid_ops", "BTREE", "oid", true},
    {"oidvector_ops", "BTREE", "oidvector", true},
    {"pg_lsn_ops", "BTREE", "pg_lsn", true},
    {"range_ops", "BTREE", "anyrange", true},
    {"record_ops", "BTREE", "record", true},
    {"text_ops", "BTREE", "text", true},
    {"tid_ops", "BTREE", "tid", true},
    {"time_ops", "BTREE", "time without time zone", true},
    {"timestamp_ops", "BTREE", "timestamp without time zone", true},
    {"timestamptz_ops", "BTREE", "timestamp with time zone", true},
    {"timetz_ops", "BTREE", "time with time zone", true},
    {"tsquery_ops", "BTREE", "tsquery", true},
    {"tsvector_ops", "BTREE", "tsvector", true},
    {"uuid_ops", "BTREE", "uuid", true},
    {"varbit_ops", "BTREE", "bit varying", true},
    {"xid8_ops", "BTREE", "xid8", true},
    {"record_image_ops", "BTREE", "record", false},
    {"bpchar_pattern_ops", "BTREE", "character", false},
    {"cidr_ops", "BTREE", "inet", false},
    {"text_pattern_ops", "BTREE", "text", false},
    {"varchar_ops", "BTREE", "text", false},
    {"varchar_pattern_ops", "BTREE", "text", false},
    // GIN
    {"array_ops", "GIN", "anyarray", true},
    {"jsonb_ops", "GIN", "jsonb", true},
    {"tsvector_ops", "GIN", "tsvector", true},
    {"jsonb_path_ops", "GIN", "jsonb", false},
    // GIST
    {"box_ops", "GIST", "box", true},
    {"circle_ops", "GIST", "circle", true},
    {"multirange_ops", "GIST", "anymultirange", true},
    {"point_ops", "GIST", "point", true},
    {"poly_ops", "GIST", "polygon", true},
    {"range_ops", "GIST", "anyrange", true},
    {"tsquery_ops", "GIST", "tsquery", true},
    {"tsvector_ops", "GIST", "tsvector", true},
    {"inet_ops", "GIST", "inet", false},
    // HASH
    {"aclitem_ops", "HASH", "aclitem", true},
    {"array_ops", "HASH", "anyarray", true},
    {"bool_ops", "HASH", "boolean", true},
    {"bpchar_ops", "HASH", "character", true},
    {"bytea_ops", "HASH", "bytea", true},
    {"char_ops", "HASH", "char", true},
    {"cid_ops", "HASH", "cid", true},
    {"date_ops", "HASH", "date", true},
    {"enum_ops", "HASH", "anyenum", true},
    {"float4_ops", "HASH", "real", true},
    {"float8_ops", "HASH", "double precision", true},
    {"inet_ops", "HASH", "inet", true},
    {"int2_ops", "HASH", "smallint", true},
    {"int4_ops", "HASH", "integer", true},
    {"int8_ops", "HASH", "bigint", true},
    {"interval_ops", "HASH", "interval", true},
    {"jsonb_ops", "HASH", "jsonb", true},
    {"macaddr8_ops", "HASH", "macaddr8", true},
    {"macaddr_ops", "HASH", "macaddr", true},
    {"multirange_ops", "HASH", "anymultirange", true},
    {"name_ops", "HASH", "name", true},
    {"numeric_ops", "HASH", "numeric", true},
    {"oid_ops", "HASH", "oid", true},
    {"oidvector_ops", "HASH", "oidvector", true},
    {"pg_lsn_ops", "HASH", "pg_lsn", true},
    {"range_ops", "HASH", "anyrange", true},
    {"record_ops", "HASH", "record", true},
    {"text_ops", "HASH", "text", true},
    {"tid_ops", "HASH", "tid", true},
    {"time_ops", "HASH", "time without time zone", true},
    {"timestamp_ops", "HASH", "timestamp without time zone", true},
    {"timestamptz_ops", "HASH", "timestamp with time zone", true},
    {"timetz_ops", "HASH", "time with time zone", true},
    {"uuid_ops", "HASH", "uuid", true},
    {"xid8_ops", "HASH", "xid8", true},
    {"xid_ops", "HASH", "xid", true},
    {"bpchar_pattern_ops", "HASH", "character", false},
    {"cidr_ops", "HASH", "inet", false},
    {"text_pattern_ops", "HASH", "text", false},
    {"varchar_ops", "HASH", "text", false},
    {"varchar_pattern_ops", "HASH", "text", false},
    // SPGIST
    {"box_ops", "SPGIST", "box", true},
    {"inet_ops", "SPGIST", "inet", true},
    {"poly_ops", "SPGIST", "polygon", true},
    {"quad_point_ops", "SPGIST", "point", true},
    {"range_ops", "SPGIST", "anyrange", true},
    {"text_ops", "SPGIST", "text", true},
    {"kd_point_ops", "SPGIST", "point", false},
    // trigram extension
    {"gin_trgm_ops", "GIN", "text", false},
    {"gist_trgm_ops", "GIST", "text", false},
    // spatial extension
    {"brin_geography_inclusion_ops", "BRIN", "geography", true},
    {"brin_geometry_inclusion_ops_2d", "BRIN", "geometry", true},
    {"btree_geography_ops", "BTREE", "geography", true},
    {"btree_geometry_ops", "BTREE", "geometry", true},
    {"gist_geography_ops", "GIST", "geography", true},
    {"gist_geometry_ops_2d", "GIST", "geometry", true},
    {"hash_geometry_ops", "HASH", "geometry", true},
    {"spgist_geography_ops_nd", "SPGIST", "geography", true},
    {"spgist_geometry_ops_2d", "SPGIST", "geometry", true},
    {"gist_geometry_ops_nd", "GIST", "geometry", false},
    {"gist_geometry_ops_3d", "GIST", "geometry", false},
    {"brin_geometry_inclusion_ops_3d", "BRIN", "geometry", false},
    {"brin_geometry_inclusion_ops_4d", "BRIN", "geometry", false},
    {"spgist_geometry_ops_3d", "SPGIST", "geometry", false},
    {"spgist_geometry_ops_nd", "SPGIST", "geometry", false},
};

// Lookup structures filled from kClasses. Their elements are views, which stay valid because the
// table's texts are literals that live as long as the program; a row built from temporary strings
// would leave them dangling.
struct Sets {
  // Keyed by name, method and type in that order. All three are needed: inet_ops is the default
  // for inet under BTREE, HASH and SPGIST but not under GIST, so a key without the method would
  // give a wrong yes for GIST.
  std::set<std::tuple<std::string_view, std::string_view, std::string_view>> defaults;
  // Holds default and other classes alike. Names shared by several methods collapse into one
  // entry, as text_ops does from its BTREE, HASH and SPGIST rows.
  std::set<std::string_view> names;
};

// Built once, on first use, and only read afterwards.
const Sets& Derived() {
  // Must be static like the sets it guards: a flag local to the call would be new each time and
  // the fill would run again while other threads read.
  static std::once_flag once;
  // Starts out empty and is filled below, so it must not be read before call_once has returned.
  static Sets sets;
  // Threads that arrive during the first fill wait here until it ends, and then see the finished
  // sets. If an insertion throws, the flag stays unset and the next call runs the fill again;
  // entries already inserted do no harm, since a set ignores duplicates. The lambda needs no
  // capture because the sets have static storage.
  std::call_once(once, [] {
    for (const Class& c : kClasses) {
      // The argument order has to match the tuple that IsDefault builds, as all three members have
      // the same type and a swap would still compile. A row such as jsonb_path_ops, marked false,
      // is left out here and reaches just the name set.
      if (c.Default) sets.defaults.emplace(c.Name, c.Method, c.Type);
      // Outside the condition on purpose of the lookup: HasClass must also find classes that are
      // never a default, such as varchar_pattern_ops.
      sets.names.insert(c.Name);
    }
  });
  // The reference stays valid for later calls, and being const it keeps readers from changing sets
  // that are shared between threads without a lock.
  return sets;
}

}  // namespace

// The array converts to a span that takes its length from the array type, so added rows are
// included without a count to maintain. It does not trigger the building of the sets.
std::span<const Class> Classes() { return kClasses; }

// False means either that no such row exists or that the row is not a default; HasClass can tell
// whether the name is known at all. The type must carry no modifier: "numeric(10,2)" finds nothing
// while "numeric" matches numeric_ops under BTREE. That is why IndexOpClass::DefaultFor
// upper-cases the method and asks twice, first with the formatted type and then with its catalogue
// spelling.
bool IsDefault(std::string_view name, std::string_view method, std::string_view type) {
  // The braces build a temporary tuple of views, so the lookup copies no text. In a set the count
  // is 0 or 1.
  return Derived().defaults.count({name, method, type}) > 0;
}

// Looks at the name alone, so a true result does not say that the class fits a given method or
// type: gin_trgm_ops is found although its one row is for GIN.
bool HasClass(std::string_view name) { return Derived().names.count(name) > 0; }

}  // namespace tessaro::postgresop
