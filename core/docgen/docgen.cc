// GenerateMarkDown: the seven reference pages, one renderer per page and one
// per kind of entry.

#include "core/docgen/docgen.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/docgen/internal/markdown.h"

namespace tessaro::docgen {
namespace {

using graphql::Definition;
using graphql::DefinitionKind;
using graphql::DirectiveDefinition;
using graphql::FieldDefinition;
using internal::Markdown;

// One level-2 section of a page: the entries of one origin.
struct Section {
  // Matched against OriginOf of an entry's position. An entry whose origin has no section on the
  // page is not written.
  Origin origin;
  std::string_view title;
};

// Names compare as byte strings. The lists are new; the schema keeps its
// order.
template <class T>
void SortByName(std::vector<const T*>& list) {
  std::sort(list.begin(), list.end(), [](const T* a, const T* b) { return a->name < b->name; });
}

// The result borrows from the schema's unique_ptrs, so the schema must outlive it.
template <class T>
std::vector<const T*> SortedByName(const std::vector<std::unique_ptr<T>>& list) {
  std::vector<const T*> sorted;
  sorted.reserve(list.size());
  for (const auto& item : list) sorted.push_back(item.get());
  SortByName(sorted);
  return sorted;
}

// Here too the pointers refer into the schema. Definitions of other kinds are passed over, so a
// kind that GenerateMarkDown does not ask for has no page.
std::vector<const Definition*> SortedOfKind(const graphql::Schema& schema, DefinitionKind kind) {
  std::vector<const Definition*> sorted;
  for (const auto& def : schema.types()) {
    if (def->kind == kind) sorted.push_back(def.get());
  }
  SortByName(sorted);
  return sorted;
}

// ---- entries ----------------------------------------------------------------

void FieldTable(Markdown& md, const graphql::FieldList& fields) {
  // Returning before the head keeps an entry without fields from showing an empty table.
  if (fields.empty()) return;
  md.TableHead({"Field", "Type", "Description"});
  // The code spans matter beyond looks: addCodeRef later reads them as type forms, so a type such
  // as [User!]! becomes a link to the entry of User. Arguments of a field are not shown in this
  // table.
  for (const auto& f : fields) md.TableRow({Markdown::Code(f->name), Markdown::Code(f->type.String()), f->description});
  md.EndTable();
}

// The caller names the first column: directives call these rows "Argument", operations call them
// "Field".
void ArgumentTable(Markdown& md, std::string_view first_column, const graphql::ArgumentDefinitionList& args) {
  if (args.empty()) return;
  md.TableHead({first_column, "Type", "Description"});
  for (const auto& a : args) md.TableRow({Markdown::Code(a->name), Markdown::Code(a->type.String()), a->description});
  md.EndTable();
}

namespace entry {

// Two locations A and B give the heading "@name on `A` | `B`".
void directive(Markdown& md, const DirectiveDefinition& d) {
  std::string heading = "@" + d.name + " on ";
  for (size_t i = 0; i < d.locations.size(); ++i) {
    if (i > 0) heading += " | ";
    heading += Markdown::Code(graphql::LocationName(d.locations[i]));
  }
  // The second argument is the bare name without "@", the same text that addCodeRef puts after "#"
  // in its links to a directive.
  md.EntryHeading(heading, d.name);
  md.Paragraph(d.description);
  ArgumentTable(md, "Argument", d.arguments);
}

void scalar(Markdown& md, const Definition& d) {
  md.EntryHeading("scalar " + d.name, d.name);
  std::string url = internal::specifiedByUrl(d.directives);
  // The url is empty when the scalar has no @specifiedBy, and the paragraph is then left out.
  if (!url.empty()) md.Paragraph("**Specification**: " + Markdown::Link(url, url));
  md.Paragraph(d.description);
  std::vector<internal::Example> examples = internal::qtxExamples(d.directives);
  if (examples.empty()) return;
  md.TableHead({"Example", "Description"});
  // Value is text already: qtxExamples keeps a string as it is, without quotes, and turns other
  // values into JSON where it can.
  for (const internal::Example& e : examples) md.TableRow({Markdown::Code(e.Value), e.Description});
  md.EndTable();
}

void enum_(Markdown& md, const Definition& d) {
  md.EntryHeading("enum " + d.name, d.name);
  md.Paragraph(d.description);
  md.Paragraph("Possible Values:");
  // There is no check for an empty list as in FieldTable, since an enum in GraphQL has at least
  // one value.
  md.TableHead({"Value", "Description"});
  for (const auto& v : d.enum_values) md.TableRow({Markdown::Code(v->name), v->description});
  md.EndTable();
}

void input(Markdown& md, const Definition& d) {
  md.EntryHeading("input " + d.name, d.name);
  md.Paragraph(d.description);
  FieldTable(md, d.fields);
}

void type(Markdown& md, const Definition& d) {
  md.EntryHeading("type " + d.name, d.name);
  md.Paragraph(d.description);
  FieldTable(md, d.fields);
}

// Queries and mutations read alike.
void operation(Markdown& md, const FieldDefinition& f) {
  // For a field users of type [User!]! the heading reads "users: `[User!]!`", while the second
  // argument is the plain field name.
  md.EntryHeading(f.name + ": " + Markdown::Code(f.type.String()), f.name);
  md.Paragraph(f.description);
  ArgumentTable(md, "Field", f.arguments);
}

void query(Markdown& md, const FieldDefinition& f) { operation(md, f); }
void mutation(Markdown& md, const FieldDefinition& f) { operation(md, f); }

}  // namespace entry

// ---- pages --------------------------------------------------------------------

// Title, introduction, then per section the entries of its origin, in data
// order. No text for an empty list: the page is left out.
template <class T, class Entry>
base::Result<std::string> Write(std::string_view title, std::string_view intro, std::initializer_list<Section> sections,
                                const std::vector<const T*>& data, Entry entry) {
  // The test looks at the whole list, not at what the sections will show. RunPages takes the empty
  // text as the sign to leave the page out.
  if (data.empty()) return std::string();
  Markdown md;
  md.Title(title);
  md.Paragraph(intro);
  // The data is walked once per section, so sections follow the order of the caller's list and the
  // entries inside each stay sorted by name.
  for (const Section& section : sections) {
    bool open = false;
    for (const T* item : data) {
      if (OriginOf(item->position) != section.origin) continue;
      // The title waits for the first matching entry, so a section without entries leaves no
      // heading behind.
      if (!open) md.Section(section.title);
      open = true;
      entry(md, *item);
    }
  }
  return md.Finish();
}

namespace page {

// No section has the origin kGenerated, so a directive defined in a source that is not built in
// does not appear.
base::Result<std::string> directive(const std::vector<const DirectiveDefinition*>& data) {
  return Write("Directives",
               "Directives attach behaviour to the types and fields of a schema and to the operations of "
               "connectors. Tessaro defines directives that map types and fields to SQL tables and columns and "
               "that customise the generated queries and mutations; the directives built into GraphQL follow.",
               {{Origin::kQtx, "Tessaro Defined"}, {Origin::kBuiltin, "Built In"}}, data, entry::directive);
}

// Scalars of kGenerated origin stand under "Tessaro Generated"; OriginOf cannot tell a generated
// definition from one the developer wrote, so the title is the page's reading of it.
base::Result<std::string> scalar(const std::vector<const Definition*>& data) {
  return Write("Scalar Types",
               "Scalar types are the basic data types of fields and arguments. Tessaro supports the scalars built "
               "into GraphQL, adds a few of its own and generates some for the developer's `@table` types; "
               "scalars that the developer defines are not supported.",
               {{Origin::kQtx, "Tessaro Defined"}, {Origin::kGenerated, "Tessaro Generated"},
                {Origin::kBuiltin, "Built In"}},
               data, entry::scalar);
}

// The same origin kGenerated is titled "Developer Defined" here: section titles belong to the
// page, not to the origin.
base::Result<std::string> enum_(const std::vector<const Definition*>& data) {
  return Write("Enum Types",
               "Enum types define a fixed set of allowed values. Tessaro defines a few enums of its own, the "
               "developer's schema may define more, and GraphQL's introspection has its built-in enums.",
               {{Origin::kQtx, "Tessaro Defined"}, {Origin::kGenerated, "Developer Defined"},
                {Origin::kBuiltin, "Built In"}},
               data, entry::enum_);
}

// Without a kBuiltin section, an input type of that origin would be skipped.
base::Result<std::string> input_object(const std::vector<const Definition*>& data) {
  return Write("Inputs Object Types",
               "Input object types are the structured inputs of arguments. Tessaro defines inputs for its "
               "built-in scalars and generates inputs for each `@table` type of the developer's schema: the "
               "filters, orderings and row data that the generated queries and mutations take.",
               {{Origin::kQtx, "Tessaro Defined"}, {Origin::kGenerated, "Tessaro Generated"}}, data, entry::input);
}

base::Result<std::string> object(const std::vector<const Definition*>& data) {
  // The system's own object types (the root types, the type of `_metadata`
  // fields, ...) are listed too: the developer's types name them, and a link
  // needs an entry to land on.
  return Write("Object Types",
               "Object types are the entities of the schema. The developer defines `@table` types, to which "
               "Tessaro adds generated fields such as relations and aggregates; from them it generates the "
               "queries and mutations that read and write their rows. Tessaro also defines a few object types "
               "of its own, such as the root types of queries and mutations and the type of `_metadata` fields.",
               {{Origin::kGenerated, "Developer Defined Plus Tessaro Generated"},
                {Origin::kQtx, "Tessaro Defined"},
                {Origin::kBuiltin, "Built In"}},
               data, entry::type);
}

// Root fields that have no source position count as kBuiltin and go to the second section.
base::Result<std::string> query(const std::vector<const FieldDefinition*>& data) {
  return Write("Query Operations",
               "Queries are the read-only entry points of the schema. Tessaro generates them from the "
               "developer's `@table` types; queries that the developer defines are not supported.",
               {{Origin::kGenerated, "Tessaro Generated"}, {Origin::kBuiltin, "Built In"}}, data, entry::query);
}

// The single section means that mutation fields of any other origin are dropped from the page.
base::Result<std::string> mutation(const std::vector<const FieldDefinition*>& data) {
  return Write("Mutation Operations",
               "Mutations are the operations that write data. Tessaro generates them from the developer's "
               "`@table` types; mutations that the developer defines are not supported.",
               {{Origin::kGenerated, "Tessaro Generated"}}, data, entry::mutation);
}

}  // namespace page

// A schema without the root type, for example one with no mutations, gives an empty list here, and
// the page is then left out.
std::vector<const FieldDefinition*> SortedFields(const Definition* root) {
  if (root == nullptr) return {};
  return SortedByName(root->fields);
}

}  // namespace

// The order of the tests matters: the special source names are checked before the built_in flag. A
// source named "builtin" with the flag set is therefore kBuiltin and not kQtx, and "meta" is
// hidden whatever its flag says. What remains is kQtx with the flag and kGenerated without it.
Origin OriginOf(const graphql::Position& pos) {
  // A definition without a source has no name to test, and this check also guards the dereference
  // below.
  if (pos.source == nullptr) return Origin::kBuiltin;
  const std::string& name = pos.source->name;
  if (name == "meta" || name == "generated_directive") return Origin::kHidden;
  if (name == "builtin" || name == "introspection") return Origin::kBuiltin;
  return pos.source->built_in ? Origin::kQtx : Origin::kGenerated;
}

// These texts are what comesFrom compares its category with, so changing one changes which
// categories match.
std::string_view OriginName(Origin origin) {
  switch (origin) {
    case Origin::kBuiltin:
      return "builtin";
    case Origin::kHidden:
      return "hidden";
    case Origin::kQtx:
      return "qtx";
    case Origin::kGenerated:
      return "generated";
  }
  // Reached only by a value that no case above names.
  return "";
}

namespace internal {

// Characters are replaced one for one, so the length stays the same and "\r\n" becomes two spaces.
std::string toOneLine(std::string_view text) {
  std::string out(text);
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return out;
}

// A category is written as OriginName spells it, such as "qtx"; a misspelt one gives false, not an
// error.
bool comesFrom(const graphql::Position& pos, std::string_view category) { return OriginName(OriginOf(pos)) == category; }

// Writers run in the given order and the first failure ends the run: the pages finished so far are
// discarded and the error names the page.
base::Result<Pages> RunPages(const graphql::Schema& schema, const std::vector<PageWriter>& writers) {
  Pages pages;
  for (const PageWriter& w : writers) {
    base::Result<std::string> text = w.Write();
    // %w keeps the writer's error as a cause, so callers can still test for it.
    if (!text.ok()) return base::Errorf("cannot generate doc page for %s.md: %w", w.Name, text.error());
    if (text->empty()) continue;
    // Links are added to the finished text, so they cover prose, headings and tables alike, and
    // the renderers need not know about them.
    pages.emplace(w.Name + ".md", addCodeRef(schema, *text));
  }
  return pages;
}

}  // namespace internal

// Sorts the schema's definitions into one list per page and has RunPages render them. The lists
// hold pointers into the schema, and the writers below capture the lists by reference; both are
// sound because RunPages calls the writers before it returns.
base::Result<Pages> GenerateMarkDown(const graphql::Schema& schema) {
  const auto directives = SortedByName(schema.directive_definitions());
  const auto scalars = SortedOfKind(schema, DefinitionKind::kScalar);
  const auto enums = SortedOfKind(schema, DefinitionKind::kEnum);
  const auto inputs = SortedOfKind(schema, DefinitionKind::kInputObject);
  const auto objects = SortedOfKind(schema, DefinitionKind::kObject);
  // Queries and mutations are not definitions of their own but the fields of the root types.
  const auto queries = SortedFields(schema.query);
  const auto mutations = SortedFields(schema.mutation);
  // These names become the file names and must agree with the links of addCodeRef, which builds
  // "directive.md" for directives and the lower-cased kind name plus ".md" for types. Renaming a
  // page here alone would leave those links without a target.
  return internal::RunPages(schema, {
                                        {"directive", [&] { return page::directive(directives); }},
                                        {"scalar", [&] { return page::scalar(scalars); }},
                                        {"enum", [&] { return page::enum_(enums); }},
                                        {"input_object", [&] { return page::input_object(inputs); }},
                                        {"object", [&] { return page::object(objects); }},
                                        {"query", [&] { return page::query(queries); }},
                                        {"mutation", [&] { return page::mutation(mutations); }},
                                    });
}

}  // namespace tessaro::docgen
