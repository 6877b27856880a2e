#pragma once

// Small text helpers over std::string_view.
//
// Debian's abseil is built with its own absl::string_view, which does not
// convert from std::string_view; use these helpers, or wrap with AsAbsl().

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/string_view.h"

namespace base {

inline absl::string_view AsAbsl(std::string_view s) { return absl::string_view(s.data(), s.size()); }
inline std::string_view AsStd(absl::string_view s) { return std::string_view(s.data(), s.size()); }

// Splits at every `sep` (Go's strings.Split: "" gives one empty part).
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);
std::vector<std::string_view> SplitSkipEmpty(std::string_view s, char sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string_view TrimSpace(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
// Decimal integers with an optional sign; false on syntax errors or overflow.
bool ParseInt64(std::string_view s, int64_t* out);
bool ParseInt(std::string_view s, int* out);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// How much of a caller's text a message quotes (ClipForMessage).
inline constexpr size_t kMaxQuotedInput = 256;
// `s` cut to at most `max` bytes at a UTF-8 character boundary, with "…"
// after a cut: messages that quote what a caller sent stay small however
// large the input was.
std::string ClipForMessage(std::string_view s, size_t max = kMaxQuotedInput);

}  // namespace base
