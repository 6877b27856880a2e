#include "core/operation/traverse/traverse.h"

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/operation/traverse/limits.h"
#include "core/schema/directive/directive.h"
#include "lib/base/exit.h"
#include "lib/base/format.h"

namespace tessaro::traverse {

namespace {

using KeyCounts = std::map<std::string, int>;

// What one walk has spent of its budgets.
struct Budget {
  int selections = 0;
  int aliases = 0;
  bool exceeded = false;
};

// One level of selections: its response keys and the fragments expanded at
// it, each with the distinct keys it selects (recorded while it is walked the
// first time, for spreads of the same fragment at the same level).
struct Level {
  KeyCounts counts;
  std::map<std::pair<const graphql::FragmentDefinition*, bool>, std::set<std::string>> expanded;
  std::vector<std::set<std::string>*> recording;

  void Count(const std::string& key) {
    ++counts[key];
    for (std::set<std::string>* keys : recording) keys->insert(key);
  }
};

void walk(const ev::Reporter& r, Traverser& t, const graphql::SelectionSet& selections, Budget& budget, int depth);
void visitAll(const ev::Reporter& r, Traverser& t, const graphql::SelectionSet& selections, Level& level,
              bool redact, Budget& budget, int depth);

// Counts one visited field against the budgets; false (after reporting)
// once one is exceeded.
bool spend(const ev::Reporter& r, const graphql::Field& field, Budget& budget, int depth) {
  if (budget.exceeded) return false;
  auto exceed = [&](const std::string& what) {
    budget.exceeded = true;
    r({ev::Message("the operation is too large: %s", what)});
    return false;
  };
  if (++budget.selections > kMaxExpandedSelections) {
    return exceed(base::Sprintf("it selects more than %d fields once its fragments are expanded",
                                kMaxExpandedSelections));
  }
  if (!field.alias.empty() && ++budget.aliases > kMaxAliases) {
    return exceed(base::Sprintf("it has more than %d aliased fields once its fragments are expanded", kMaxAliases));
  }
  if (depth > kMaxSelectionDepth) {
    return exceed(base::Sprintf("its selections nest more than %d levels deep", kMaxSelectionDepth));
  }
  return true;
}

// The selections of a fragment, walked at the caller's level once the
// fragment's own directives were read: only @redact is accepted there, and
// it passes to the fragment's fields.
void visitFragment(const ev::Reporter& r, Traverser& t, const graphql::Selection& sel, std::string path_element,
                   const graphql::SelectionSet& selections, Level& level, bool redact, Budget& budget, int depth) {
  ev::Reporter fr = ev::Then(r, {At(sel.position), ev::Path({std::move(path_element)})});
  dmap::DMap dm = directive::ParseDMap(fr, sel.directives, &t);
  dm.ExpectOnly(fr, {"redact"});
  visitAll(r, t, selections, level, redact || dm.Redact(), budget, depth);
}

void visitAll(const ev::Reporter& r, Traverser& t, const graphql::SelectionSet& selections, Level& level,
              bool redact, Budget& budget, int depth) {
  for (const auto& sel : selections) {
    if (budget.exceeded) return;
    switch (sel->kind) {
      case graphql::SelectionKind::kField: {
        const graphql::Field& field = *sel->AsField();
        const std::string& key = field.ResponseKey();
        ev::Reporter fr = ev::Then(r, {At(field.position), ev::Path({key})});
        if (!spend(fr, field, budget, depth)) return;
        level.Count(key);
        const bool redacted = redact || graphql::FindDirective(field.directives, "redact") != nullptr;
        if (TraverserPtr sub = t.Visit(fr, field, redacted)) walk(fr, *sub, field.selection_set, budget, depth + 1);
        break;
      }
      case graphql::SelectionKind::kFragmentSpread: {
        const graphql::FragmentSpread& spread = *sel->AsFragmentSpread();
        if (spread.definition == nullptr) {
          base::BrokenInvariant("fragment spread ...%s is not bound to its definition", spread.name);
        }
        const bool redacted = redact || graphql::FindDirective(spread.directives, "redact") != nullptr;
        auto [it, first] = level.expanded.try_emplace({spread.definition, redacted});
        if (!first) {
          // Every key it selects is selected again: refused below, whatever
          // its fields hold.
          for (const std::string& key : it->second) level.Count(key);
          break;
        }
        level.recording.push_back(&it->second);
        visitFragment(r, t, spread, "<..." + spread.name + ">", spread.definition->selection_set, level, redact,
                      budget, depth);
        level.recording.pop_back();
        break;
      }
      case graphql::SelectionKind::kInlineFragment: {
        const graphql::InlineFragment& inline_fragment = *sel->AsInlineFragment();
        visitFragment(r, t, inline_fragment, "<..." + inline_fragment.type_condition.name + ">",
                      inline_fragment.selection_set, level, redact, budget, depth);
        break;
      }
      default:
        base::BrokenInvariant("unexpected type of ast.Selection: %s %d", "*ast.Selection", static_cast<int>(sel->kind));
    }
  }
}

void walk(const ev::Reporter& r, Traverser& t, const graphql::SelectionSet& selections, Budget& budget, int depth) {
  Level level;
  visitAll(r, t, selections, level, false, budget, depth);
  if (budget.exceeded) return;
  // In key order, so the reports do not depend on the walk.
  for (const auto& [key, n] : level.counts) {
    if (n < 2) continue;
    r({ev::Path({key}), ev::Message("%s: selecting `%s` again is not yet supported", kRepeatedKeyIssue, key)});
  }
}

}  // namespace

ev::ErrorOption At(const graphql::Position& pos) {
  if (!pos.IsValid()) return ev::At(nullptr);
  ev::Position p{pos.line, pos.column, pos.SourceName()};
  return ev::At(&p);
}

void VisitAll(const ev::Reporter& r, Traverser& t, const graphql::SelectionSet& selections) {
  Budget budget;
  walk(r, t, selections, budget, 1);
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
