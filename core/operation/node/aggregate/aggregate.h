#pragma once

// Aggregate functions of selected fields.

#include <string>
#include <string_view>

namespace tessaro::aggregate {

// The name of an aggregate function, one of the constants below (exact upper
// case); other texts are refused where they are rendered or typed.
using Function = std::string;

inline constexpr std::string_view Count = "COUNT";
inline constexpr std::string_view Sum = "SUM";
inline constexpr std::string_view Avg = "AVG";
inline constexpr std::string_view Min = "MIN";
inline constexpr std::string_view Max = "MAX";

}  // namespace tessaro::aggregate
