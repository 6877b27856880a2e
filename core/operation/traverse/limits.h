#pragma once

// The budgets of one walk (traverse::VisitAll), so that a small hostile
// document cannot expand into millions of fields: at most
// kMaxExpandedSelections fields are visited once fragments are expanded, at
// most kMaxAliases of them aliased, and no selection nests deeper than
// kMaxSelectionDepth. Past a limit the walk reports one error naming it and
// stops. A fragment spread again at a level where it was already expanded is
// not walked again: its fields are counted as selected once more (the
// repeated keys are refused anyway), so spreads that double at every level
// cost only their count.

namespace tessaro::traverse {

inline constexpr int kMaxExpandedSelections = 10'000;
inline constexpr int kMaxAliases = 1'000;
inline constexpr int kMaxSelectionDepth = 64;

}  // namespace tessaro::traverse
