/*
 * Decides whether selections nest list-valued introspection fields too deeply, following fragment
 * spreads on the way. TooDeep walks a selection set and hands spreads to FragmentTooDeep, which
 * calls TooDeep again on the fragment's selections. InCycle chooses how the cost is bounded: a
 * memo outside cycles, a budget inside them. The memo and the cycle answers last as long as the
 * validator, while the budget and the visiting set start afresh with each IntrospectionTooDeep
 * call.
 */
#include "lib/graphql/internal/validator.h"

namespace graphql::internal {

bool Validator::TooDeep(const SelectionSet& set, int depth, Visiting& visiting) {
  for (const auto& s : set) {
    if (const Field* f = s->AsField()) {
      int d = depth;
      if (f->name == "fields" || f->name == "interfaces" || f->name == "possibleTypes" || f->name == "inputFields") {
        // Only the selections below this field see the higher depth, so siblings do not add up.
        // With a limit of 3, fields > interfaces > fields is refused at the third.
        if (++d >= kMaxIntrospectionListDepth) return true;
      }
      if (TooDeep(f->selection_set, d, visiting)) return true;
    } else if (const InlineFragment* in = s->AsInlineFragment()) {
      if (TooDeep(in->selection_set, depth, visiting)) return true;
    } else if (const FragmentSpread* sp = s->AsFragmentSpread()) {
      if (FragmentTooDeep(sp->name, depth, visiting)) return true;
    }
  }
  return false;
}

bool Validator::FragmentTooDeep(std::string_view name, int depth, Visiting& visiting) {
  const auto key = std::make_pair(name, depth);
  if (visiting.count(key)) return false;
  const FragmentDefinition* frag = Fragment(name);
  if (!frag) return false;
  // Outside cycles the answer depends only on the fragment and the depth,
  // so it is remembered; inside a cycle it also depends on the fragments
  // being visited, and the search is bounded instead.
  const bool cyclic = InCycle(name);
  if (!cyclic) {
    auto it = depth_memo_.find(key);
    if (it != depth_memo_.end()) return it->second;
  } else if (--depth_budget_ < 0) {
    return true;
  }
  visiting.insert(key);
  SpreadDepth nested(*this);
  const bool result = TooDeep(frag->selection_set, depth, visiting);
  // Only fragments still open count as visited; a later spread at the same depth is looked at
  // again.
  visiting.erase(key);
  if (!cyclic) depth_memo_[key] = result;
  return result;
}

bool Validator::InCycle(std::string_view name) {
  auto [it, inserted] = in_cycle_.try_emplace(name, false);
  if (!inserted) return it->second;
  std::unordered_set<std::string_view> seen;
  std::vector<std::string_view> stack = {name};
  bool cyclic = false;
  while (!stack.empty() && !cyclic) {
    const FragmentDefinition* frag = Fragment(stack.back());
    stack.pop_back();
    if (!frag) continue;
    for (const FragmentSpread* sp : Spreads(frag->selection_set)) {
      if (sp->name == name) {
        cyclic = true;
        break;
      }
      if (seen.insert(sp->name).second) stack.push_back(sp->name);
    }
  }
  in_cycle_[name] = cyclic;
  return cyclic;
}

}  // namespace graphql::internal
