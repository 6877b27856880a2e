#include "core/operation/traverse/traverse.h"

#include <map>
#include <string>

#include "core/schema/directive/directive.h"
#include "lib/base/exit.h"

namespace tessaro::traverse {

namespace {

using KeyCounts = std::map<std::string, int>;

void visitAll(const ev::Reporter& r, Traverser& t, const graphql::SelectionSet& selections, KeyCounts& counts,
              bool redact);

// The selections of a fragment, walked at the caller's level once the
// fragment's own directives were read: only @redact is accepted there, and
// it passes to the fragment's fields.
void visitFragment(const ev::Reporter& r, Traverser& t, const graphql::Selection& sel, std::string path_element,
                   const graphql::SelectionSet& selections, KeyCounts& counts, bool redact) {
  ev::Reporter fr = ev::Then(r, {At(sel.position), ev::Path({std::move(path_element)})});
  dmap::DMap dm = directive::ParseDMap(fr, sel.directives, &t);
  dm.ExpectOnly(fr, {"redact"});
  visitAll(r, t, selections, counts, redact || dm.Redact());
}

void visitAll(const ev::Reporter& r, Traverser& t, const graphql::SelectionSet& selections, KeyCounts& counts,
              bool redact) {
  for (const auto& sel : selections) {
    switch (sel->kind) {
      case graphql::SelectionKind::kField: {
        const graphql::Field& field = *sel->AsField();
        const std::string& key = field.ResponseKey();
        ev::Reporter fr = ev::Then(r, {At(field.position), ev::Path({key})});
        ++counts[key];
        const bool redacted = redact || graphql::FindDirective(field.directives, "redact") != nullptr;
        if (TraverserPtr sub = t.Visit(fr, field, redacted)) VisitAll(fr, *sub, field.selection_set);
        break;
      }
      case graphql::SelectionKind::kFragmentSpread: {
        const graphql::FragmentSpread& spread = *sel->AsFragmentSpread();
        if (spread.definition == nullptr) {
          base::BrokenInvariant("fragment spread ...%s is not bound to its definition", spread.name);
        }
        visitFragment(r, t, spread, "<..." + spread.name + ">", spread.definition->selection_set, counts, redact);
        break;
      }
      case graphql::SelectionKind::kInlineFragment: {
        const graphql::InlineFragment& inline_fragment = *sel->AsInlineFragment();
        visitFragment(r, t, inline_fragment, "<..." + inline_fragment.type_condition.name + ">",
                      inline_fragment.selection_set, counts, redact);
        break;
      }
      default:
        base::BrokenInvariant("unexpected type of ast.Selection: %s %d", "*ast.Selection", static_cast<int>(sel->kind));
    }
  }
}

}  // namespace

ev::ErrorOption At(const graphql::Position& pos) {
  if (!pos.IsValid()) return ev::At(nullptr);
  ev::Position p{pos.line, pos.column, pos.SourceName()};
  return ev::At(&p);
}

void VisitAll(const ev::Reporter& r, Traverser& t, const graphql::SelectionSet& selections) {
  KeyCounts counts;
  visitAll(r, t, selections, counts, false);
  // In key order, so the reports do not depend on the walk.
  for (const auto& [key, n] : counts) {
    if (n < 2) continue;
    r({ev::Path({key}), ev::Message("%s: selecting `%s` again is not yet supported", kRepeatedKeyIssue, key)});
  }
}

void Traversers::Inc(const feature::Metric& metric) {
  if (!members_.empty() && members_.front() != nullptr) members_.front()->Inc(metric);
}

TraverserPtr Traversers::Visit(const ev::Reporter& r, const graphql::Field& field, bool redact) {
  std::vector<TraverserPtr> out;
  for (const TraverserPtr& m : members_) {
    if (m == nullptr) continue;
    if (TraverserPtr sub = m->Visit(r, field, redact)) out.push_back(std::move(sub));
  }
  if (out.empty()) return nullptr;
  return std::make_shared<Traversers>(std::move(out));
}

}  // namespace tessaro::traverse
