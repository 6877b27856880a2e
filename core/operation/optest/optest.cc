/*
 * Turns compiled operations, diagnostics and schema files into values that tests can compare as
 * text. Compile takes a set of schema sources, such as the one FixtureSchema reads, and yields a
 * loader when a module came out. Dump creates one Dumper per call and writes an operation section
 * by section. Some Dumper methods append finished lines to the shared `out` string, while others
 * return fragments that the callers build into a line. The tree walk is recursive: field prints a
 * node and its clauses, then calls itself for the fields nested below.
 */
#include "core/operation/optest/optest.h"

#include <fstream>
#include <sstream>
#include <typeinfo>

#include "core/engineapi/env/preview/preview.h"
#include "core/operation/node/node.h"
#include "core/operation/node/operator/operator.h"
#include "core/operation/node/search/search.h"
#include "lib/graphql/error.h"

namespace tessaro::operation::optest {

namespace {

// A path that cannot be opened gives an empty string, the same as an empty file. The paths used
// below are relative, so the result depends on the working directory.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string text(const graph::NodePtr& n) { return n == nullptr ? "<none>" : base::Sprintf("%v", n); }

class Dumper {
 public:
  std::string out;

  // One depth step is two spaces: depth 2 indents by four. The newline is added here, so `s` is
  // passed without one.
  void line(int depth, const std::string& s) { out += std::string(2 * depth, ' ') + s + "\n"; }

  std::string source(const gql::FieldSourcePtr& s) {
    if (s == nullptr) return "<none>";
    if (const auto* c = dynamic_cast<const erm::Column*>(s.get())) return c->Name;
    if (const auto* v = dynamic_cast<const operator_::VectorSimilarity*>(s.get())) {
      return base::Sprintf("similarity(%s, %s, %s)", v->Column->Name, text(v->Method), text(v->Compare));
    }
    if (const auto* f = dynamic_cast<const search::FullTextSearch*>(s.get())) {
      return base::Sprintf("relevance(%s, %s, %s, %s)", f->ColName, f->Language, text(f->Query), text(f->QueryFormat));
    }
    return "?";
  }

  // Recurses through the filter tree and returns one line of text. The wrapping filters call back
  // into this method, and the leaf filters print an operator followed by its operand. As in
  // source, `?` marks a filter type without a case.
  std::string filter(const filter::FilterPtr& f) {
    if (f == nullptr) return "<none>";
    const filter::Filter* p = f.get();
    auto list = [&](std::string_view name, const std::vector<filter::FilterPtr>& fs) {
      std::string s = std::string(name) + "(";
      // The separator is written before every element but the first, so filters a and b under And
      // give `And(a, b)`, and an empty And gives `And()`.
      for (size_t i = 0; i < fs.size(); ++i) s += (i ? ", " : "") + filter(fs[i]);
      return s + ")";
    };
    if (const auto* x = dynamic_cast<const filter::And*>(p)) return list("And", x->Filters);
    if (const auto* x = dynamic_cast<const filter::Or*>(p)) return list("Or", x->Filters);
    if (const auto* x = dynamic_cast<const filter::Not*>(p)) return "Not(" + filter(x->Filter) + ")";
    // The operand comes first and the inner filter supplies the operator and value: IsNull over a
    // column c reads `c isNull ...`.
    if (const auto* x = dynamic_cast<const filter::Field*>(p)) return source(x->Field) + " " + filter(x->Filter);
    if (const auto* x = dynamic_cast<const filter::Cmp*>(p)) return x->Kind + " " + text(x->Val);
    if (const auto* x = dynamic_cast<const filter::IsNull*>(p)) return "isNull " + text(x->Val);
    if (const auto* x = dynamic_cast<const filter::StringPattern*>(p)) return x->Kind + " " + text(x->Pattern);
    if (const auto* x = dynamic_cast<const filter::In*>(p)) return "in " + text(x->List);
    if (const auto* x = dynamic_cast<const filter::NotIn*>(p)) return "nin " + text(x->List);
    if (const auto* x = dynamic_cast<const filter::Includes*>(p)) return "includes " + text(x->List);
    if (const auto* x = dynamic_cast<const filter::Excludes*>(p)) return "excludes " + text(x->List);
    if (const auto* x = dynamic_cast<const filter::Exist*>(p)) {
      return "exist(" + filter(x->Filter) + ", count " + filter(x->Count) + ")";
    }
    if (const auto* x = dynamic_cast<const filter::ColumnEq*>(p)) {
      return x->Column->Name + " = parent." + x->ParentColumn->Name;
    }
    if (const auto* x = dynamic_cast<const filter::FullTextSearchFilter*>(p)) {
      return "matches " + source(x->SearchField) + " above " + text(x->Threshold);
    }
    return "?";
  }

  // Prints a clause when it is set and nothing otherwise, so adding a clause to a node adds a line
  // to its dump. The line order is fixed here and does not follow the order in which the clauses
  // were filled.
  void clauses(int d, const node::Clauses& c) {
    if (c.Where) line(d, "where: " + filter(c.Where));
    if (c.OrderBy) {
      std::string s = "orderBy:";
      for (const order::Order& o : *c.OrderBy) {
        std::string path;
        // An order may go through several sources; they are joined with dots, so a then b reads
        // `a.b`, followed by the direction.
        for (const auto& fs : o.FieldSources()) path += (path.empty() ? "" : ".") + source(fs);
        s += " " + path + " " + text(o.Direction);
      }
      line(d, s);
    }
    if (c.Limit) line(d, "limit: " + text(c.Limit));
    if (c.Offset) line(d, "offset: " + text(c.Offset));
    if (c.Distinct) line(d, "distinct");
    // The columns are printed under this flag alone; columns held without grouping do not show in
    // the dump.
    if (c.ShouldGroupBy) {
      std::string s = "groupBy:";
      for (const auto& col : c.Columns) s += " " + col->Name;
      line(d, s);
    }
    if (c.Having) line(d, "having: " + filter(c.Having));
  }

  // Writes the column names, then the rows and updates one step deeper. A null payload prints
  // nothing, but a payload that is present must have its Set, which is read without a test.
  void payload(int d, std::string_view name, const std::shared_ptr<const data::Data>& p) {
    if (p == nullptr) return;
    std::string cols;
    for (const auto& c : p->Set->Columns) cols += " " + c->Name;
    line(d, std::string(name) + " columns:" + cols);
    line(d + 1, "rows: " + text(p->Set->Val));
    updates(d + 1, p->Updates);
  }

  // A column without an Update still gets its line. With one, the number of transforms is printed
  // even when it is zero, for example `update c: (0 transforms)`; the transforms themselves are
  // not shown.
  void updates(int d, const data::TableUpdate& u) {
    for (const auto& cu : u) {
      std::string s = "update " + cu->Column->Name + ":";
      if (cu->Update != nullptr) {
        if (cu->Update->Set) s += " set " + text(cu->Update->Set);
        s += base::Sprintf(" (%d transforms)", cu->Update->Transforms.size());
      }
      line(d, s);
    }
  }

  // Writes the head line first, then the details of the node one step deeper, and last the nested
  // selection. The source must not be null, since its Nested() is called at the end.
  void field(int d, const gql::FieldSelect& f) {
    std::string head = f.Alias;
    // The schema name appears just when the alias differs: movie under the alias m starts with `m
    // (movie): `.
    if (f.Name != f.Alias) head += " (" + f.Name + ")";
    head += ": ";
    const gql::FieldSource* s = f.Source.get();
    std::string kind;
    if (const auto* x = dynamic_cast<const node::Select*>(s)) {
      kind = "Select " + (x->From ? x->From->Name : "?");
    } else if (const auto* x = dynamic_cast<const node::Insert*>(s)) {
      kind = "Insert " + (x->Into ? x->Into->Name : "?");
    } else if (const auto* x = dynamic_cast<const node::Upsert*>(s)) {
      kind = "Upsert " + (x->Table ? x->Table->Name : "?");
    } else if (const auto* x = dynamic_cast<const node::Update*>(s)) {
      kind = "Update " + (x->Table ? x->Table->Name : "?");
    } else if (const auto* x = dynamic_cast<const node::Delete*>(s)) {
      kind = "Delete " + (x->From ? x->From->Name : "?");
    } else if (const auto* x = dynamic_cast<const node::Embed*>(s)) {
      kind = "Embed " + x->Column->Name;
    } else if (dynamic_cast<const node::Metadata*>(s) != nullptr) {
      kind = "Metadata";
    } else if (const auto* x = dynamic_cast<const node::Resolver*>(s)) {
      kind = "Resolver " + text(x->Args);
    } else if (const auto* x = dynamic_cast<const node::Aggregate*>(s)) {
      kind = "Aggregate " + x->Function + (x->Of ? " " + x->Of->Name : "") + (x->Distinct ? " distinct" : "");
    } else if (const auto* x = dynamic_cast<const node::TypeName*>(s)) {
      kind = "TypeName " + x->Type;
    } else if (dynamic_cast<const gql::SelectionSet*>(s) != nullptr) {
      kind = "SelectionSet";
    } else {
      // What is no operation node is left to source, so a similarity or relevance expression also
      // appears after the word `Column`.
      kind = "Column " + source(f.Source);
    }
    if (f.LeafDataType) kind += base::Sprintf(" : %v", f.LeafDataType);
    if (f.NonNull) kind += " !";
    if (f.Redact) kind += " redact";
    line(d, head + kind);
    // The node type is tested a second time because these lines belong below the head line, which
    // could be written only after the whole kind text was known.
    if (const auto* x = dynamic_cast<const node::Select*>(s)) clauses(d + 1, *x);
    if (const auto* x = dynamic_cast<const node::Update*>(s)) {
      clauses(d + 1, *x);
      updates(d + 1, x->Set);
    }
    if (const auto* x = dynamic_cast<const node::Delete*>(s)) clauses(d + 1, *x);
    if (const auto* x = dynamic_cast<const node::Insert*>(s)) payload(d + 1, "values", x->Values);
    if (const auto* x = dynamic_cast<const node::Upsert*>(s)) {
      std::string conflict = "onConflict:";
      for (const auto& c : x->OnConflict) conflict += " " + c->Name;
      line(d + 1, conflict);
      for (const node::UpsertData& row : x->Rows) {
        payload(d + 1, "row", row.Value);
        // Depth d + 2 lines up with the rows line that payload has just written, so the updates
        // read as part of their row.
        updates(d + 2, row.Update);
      }
    }
    if (f.PostCheck) line(d + 1, base::Sprintf("postCheck: %T %v", f.PostCheck, f.PostCheck));
    // A null nested set ends the recursion; this is how leaf fields stop.
    if (std::shared_ptr<gql::SelectionSet> nested = f.Source->Nested()) {
      // The mode is printed as its number, so reordering the enum changes the dumps.
      line(d + 1, base::Sprintf("%s mode %d", nested->TypeName, static_cast<int>(nested->Mode)));
      for (const auto& sub : nested->Fields) field(d + 2, *sub);
    }
  }
};

}  // namespace

// The map key is the name of the source within the schema, not the path it was read from.
source::Sources FixtureSchema(bool with_vector) {
  source::Sources s{{"schema.gql", readFile("tests/fixture/movies/schema.gql")}};
  if (with_vector) s["vector.gql"] = readFile("tests/fixture/movies/vector.gql");
  return s;
}

Compiled Compile(const source::Sources& schema) {
  preview::Flags flags;
  flags.Set(std::string(preview::kResolver), true);
  flags.Set(std::string(preview::kFullTextSearch), true);
  tree::treetest::Reports reports;
  Compiled out;
  out.schema = module::moduletest::Compile(reports, schema, model::modeltest::Env(flags));
  // Copied before the test for a module, so that a failed compilation still returns its
  // diagnostics.
  out.errors = reports.Texts();
  // Without a module the loader stays null; a caller has to check for that before using it.
  if (out.schema.module == nullptr) return out;
  out.loader = std::make_unique<Loader>(out.schema.model, out.schema.module);
  return out;
}

// The errors pass through FinalErrors first, so the texts describe its result and not the raw
// list. No errors give an empty vector.
std::vector<std::string> Messages(const graphql::ErrorList& errs) {
  std::vector<std::string> texts;
  for (const auto& e : ev::FinalErrors(errs)) texts.push_back(graphql::PathString(e->path) + ": " + e->message);
  return texts;
}

// The sections come in a fixed order, with the operation's type and name at depth 0 and everything
// else from depth 1 on. An operation without its original definition shows its type alone.
std::string Dump(const Operation& op) {
  Dumper d;
  d.line(0, op.Type + (op.OriginalOperationDefinition ? " " + op.OriginalOperationDefinition->name : ""));
  for (const auto& v : op.VariableDefinitions.Entries) {
    d.line(1, base::Sprintf("var $%s: %v%s", v.Name, v.Type, v.NonNull ? "!" : ""));
  }
  // Both the type and the value are printed, so two checks of different types with the same text
  // stay distinguishable.
  for (const auto& p : op.PreChecks) d.line(1, base::Sprintf("preCheck: %T %v", p, p));
  if (op.UsesUID) d.line(1, "usesUID");
  for (const auto& path : op.Redact) d.line(1, "redact: " + path.String());
  for (const auto& f : op.Root) d.field(1, *f);
  return d.out;
}

}  // namespace tessaro::operation::optest
