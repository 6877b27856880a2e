/*
 * Builds a synthetic GraphQL project with a chosen number of tables and loads it together with the
 * prelude. One function writes the types a developer would write, the other the document that
 * extends them with keys, relations, inputs, queries and mutations. Both derive the names Tbl0,
 * Tbl1 and so on from the index and repeat the same field names, so a field changed in one has to
 * be changed in the other. The text depends on the number of tables alone, and that number must be
 * at least one, because GraphQL does not allow the empty root extensions that zero would give.
 */
#include "core/docgen/docgentest/project.h"

#include <string>

#include "core/engineapi/env/env.h"
#include "core/schema/prelude/prelude.h"
#include "lib/base/format.h"

namespace tessaro::docgentest {
namespace {

// Table i refers to table i-1, so every table but the last is referred to.
std::string Schema(int tables) {
  std::string out;
  for (int i = 0; i < tables; ++i) {
    // The type is left open so that the reference to the previous table can still be added below.
    out += base::Sprintf(R"("""
Rows of table number %d. The description runs over
two lines and names `Tbl%d` in a code span.
"""
type Tbl%d @table {
  "The title of the row; see `String`."
  title: String!
  "A number."
  count: Int
  "When the row was made."
  createdAt: Timestamp
)",
                         i, i, i);
    // Table 0 has no predecessor, so it gets no reference: with two tables, Tbl1 has "prev: Tbl0"
    // and Tbl0 has no such field.
    if (i > 0) out += base::Sprintf("  \"The row of table %d that this row follows.\"\n  prev: Tbl%d\n", i - 1, i - 1);
    out += "}\n\n";
  }
  return out;
}

std::string Generated(int tables) {
  std::string out;
  // Both root extensions are opened once, gather fields from each table in the loop and are closed
  // in the return statement.
  std::string queries = "extend type Query {\n";
  std::string mutations = "extend type Mutation {\n";
  for (int i = 0; i < tables; ++i) {
    const std::string t = base::Sprintf("Tbl%d", i);
    const std::string s = base::Sprintf("tbl%d", i);
    out += base::Sprintf("extend type %s {\n", t);
    out += base::Sprintf(
        "  \"✨ Implicit primary key field. It's a UUID column default to a generated new value.\"\n"
        "  id: UUID! @qtx_generated(from: \"%s\", purpose: IMPLICIT_KEY_FIELD)\n",
        t);
    // Follows the condition in Schema, since the key field belongs to prev. For table 1 the text
    // names Tbl1.prev and says it must match Tbl0.id.
    if (i > 0) {
      out += base::Sprintf(
          "  \"✨ Implicit foreign key field based on `%s`.`prev`. It must match the value of `Tbl%d`.`id`.\"\n"
          "  prevId: UUID @qtx_generated(from: \"%s.prev\", purpose: IMPLICIT_REF_FIELD)\n",
          t, i - 1, t);
    }
    // The other side of prev, placed on the table referred to. With three tables, Tbl0 gets
    // tbl1s_on_prev, Tbl1 gets tbl2s_on_prev, and Tbl2 gets none as nothing follows it.
    if (i + 1 < tables) {
      out += base::Sprintf(
          "  \"✨ List `Tbl%d` objects in a one-to-many relationship (where `Tbl%d`.`prev` is this object).\"\n"
          "  tbl%ds_on_prev(where: Tbl%d_Filter, orderBy: [Tbl%d_Order!] = [], limit: Int = 100): [Tbl%d!]! "
          "@qtx_generated(from: \"Tbl%d.prev\", purpose: QUERY_MULTIPLE_ONE_TO_MANY)\n",
          i + 1, i + 1, i + 1, i + 1, i + 1, i + 1, i + 1);
    }
    out += "  \"Extra information about this row.\"\n  _metadata: _Metadata @qtx_generated(from: \"" + t +
           "\", purpose: METADATA_FIELD)\n";
    // Ends with the brace that closes "extend type", so further fields of the table must be added
    // before this piece.
    out += base::Sprintf(
        "  \"✨ Count the number of rows in the `%s` table.\"\n"
        "  _count: Int! @qtx_generated(from: \"%s\", purpose: QUERY_COUNT)\n"
        "  \"✨ Sum the `count` field in the `%s` table.\"\n"
        "  count_sum: Int @qtx_generated(from: \"%s.count\", purpose: QUERY_SUM)\n}\n\n",
        t, t, t, t);

    out += base::Sprintf(
        "\"✨ Generated key input type for table '%s'. It represents the primary key fields of the table.\"\n"
        "input %s_Key {\n  \"✨ Generated from Field `%s`.`id` of type `UUID!`\"\n  id: UUID\n}\n\n",
        t, t, t);
    // The filter refers to itself in _and, _or and _not. Its other fields repeat those of Schema
    // plus the id from the extension above; prev is left out.
    out += base::Sprintf(
        "\"✨ Generated filter input type for table '%s'. This input allows filtering objects using various "
        "conditions. Use `_or`, `_and`, and `_not` to compose complex filters.\"\n"
        "input %s_Filter {\n"
        "  \"Apply multiple filter conditions using `AND` logic.\"\n  _and: [%s_Filter!]\n"
        "  \"Negate the result of the provided filter condition.\"\n  _not: %s_Filter\n"
        "  \"Apply multiple filter conditions using `OR` logic.\"\n  _or: [%s_Filter!]\n"
        "  \"✨ Generated from Field `%s`.`id` of type `UUID!`\"\n  id: UUID_Filter\n"
        "  \"✨ Generated from Field `%s`.`count` of type `Int`\"\n  count: Int_Filter\n"
        "  \"✨ Generated from Field `%s`.`createdAt` of type `Timestamp`\"\n  createdAt: Timestamp_Filter\n"
        "  \"✨ Generated from Field `%s`.`title` of type `String!`\"\n  title: String_Filter\n}\n\n",
        t, t, t, t, t, t, t, t, t);
    // These fields have no descriptions, unlike those of the filter, so the pages also get entries
    // with nothing to say about a field.
    out += base::Sprintf(
        "\"✨ Generated order input type for table '%s'. This input defines the sorting order of rows.\"\n"
        "input %s_Order {\n  id: OrderDirection\n  count: OrderDirection\n  createdAt: OrderDirection\n"
        "  title: OrderDirection\n}\n\n",
        t, t);
    out += base::Sprintf(
        "\"✨ Generated data input type for table '%s'. It includes all necessary fields for creating or "
        "upserting rows into table.\"\n"
        "input %s_Data {\n  id: UUID\n  id_expr: UUID_Expr\n  count: Int\n  count_expr: Int_Expr\n"
        "  createdAt: Timestamp\n  createdAt_expr: Timestamp_Expr\n  title: String\n  title_expr: String_Expr\n}\n\n",
        t, t);
    out += base::Sprintf(
        "\"✨ `%s_KeyOutput` returns the primary key fields of table type `%s`.\"\n"
        "scalar %s_KeyOutput @specifiedBy(url: \"https://example.com/key\")\n\n",
        t, t, t);

    // The arguments are positional: s names the two query fields and t fills the other places.
    // "%ss" is the name followed by a literal s, which gives tbl1 and tbl1s for table 1.
    queries += base::Sprintf(
        "  \"✨ Look up a single `%s` based on `id`, `key` or `first` and return selected fields (or `null` if "
        "not found).\"\n"
        "  %s(id: UUID, key: %s_Key, first: %s_Filter): %s @qtx_generated(from: \"%s\", purpose: QUERY_SINGLE)\n"
        "  \"✨ List `%s` objects in the table and return selected fields, optionally filtered by `where` "
        "conditions.\"\n"
        "  %ss(where: %s_Filter, orderBy: [%s_Order!] = [], offset: Int, limit: Int = 100, "
        "distinct: Boolean = false): [%s!]! @qtx_generated(from: \"%s\", purpose: QUERY_MULTIPLE)\n",
        t, s, t, t, t, t, t, s, t, t, t, t);
    struct Op {
      const char* suffix;
      const char* args;
      const char* result;
      const char* purpose;
    };
    // In args and result, "%s" stands for the table name and may occur up to three times, so these
    // patterns are expanded by fill below and not by Sprintf directly.
    for (const Op& op : {Op{"insert", "data: %s_Data!", "%s_KeyOutput!", "INSERT_SINGLE"},
                         Op{"insertMany", "data: [%s_Data!]!", "[%s_KeyOutput!]!", "INSERT_MULTIPLE"},
                         Op{"upsert", "data: %s_Data!", "%s_KeyOutput!", "UPSERT_SINGLE"},
                         Op{"upsertMany", "data: [%s_Data!]!", "[%s_KeyOutput!]!", "UPSERT_MULTIPLE"},
                         Op{"update", "id: UUID, key: %s_Key, first: %s_Filter, data: %s_Data!", "%s_KeyOutput",
                            "UPDATE_SINGLE"},
                         Op{"updateMany", "where: %s_Filter, all: Boolean = false, data: %s_Data!", "Int!",
                            "UPDATE_MULTIPLE"},
                         Op{"delete", "id: UUID, key: %s_Key, first: %s_Filter", "%s_KeyOutput", "DELETE_SINGLE"},
                         Op{"deleteMany", "where: %s_Filter, all: Boolean = false", "Int!", "DELETE_MULTIPLE"}}) {
      // Replaces each "%s" by the table name, however many there are: "[%s_Data!]!" becomes
      // "[Tbl2_Data!]!" for table 2, and "Int!" is unchanged. The extra ++k skips the s of the
      // pair; at the last character the comparison sees one character only and cannot match.
      auto fill = [&](std::string_view pattern) {
        std::string text;
        for (size_t k = 0; k < pattern.size(); ++k) {
          if (pattern.compare(k, 2, "%s") == 0) {
            text += t;
            ++k;
          } else {
            text += pattern[k];
          }
        }
        return text;
      };
      // The doubled backslash leaves \n as an escape in the GraphQL text, where the parser turns
      // it into a line break. A real one is not allowed inside a string in single quotes.
      mutations += base::Sprintf(
          "  \"✨ Run the `%s` mutation on table `%s`.\\nThe description has a second line.\"\n"
          "  %s_%s(%s): %s @qtx_generated(from: \"%s\", purpose: %s)\n",
          op.suffix, t, s, op.suffix, fill(op.args), fill(op.result), t, op.purpose);
    }
  }
  return out + queries + "}\n\n" + mutations + "}\n";
}

}  // namespace

source::Sources ProjectSources(int tables) {
  return {{"schema/tables.gql", Schema(tables)}, {"generated/api.gql", Generated(tables)}};
}

// The generated document is passed in as an ordinary source next to the tables, so the schema has
// the generated shape without a run of the compiler.
base::Result<std::unique_ptr<graphql::Schema>> LoadProject(int tables) {
  return prelude::LoadSchema(*engineenv::Builder().Build(), ProjectSources(tables));
}

}  // namespace tessaro::docgentest
