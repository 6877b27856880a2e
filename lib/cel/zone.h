#pragma once

// Time zones named by expressions (timestamp(…).getHours("Europe/Paris")).
//
// A zone name comes from an expression, and so possibly from a request: it is
// never used as a path. Only names of the zone database (the zone files found
// under TZDIR, or /usr/share/zoneinfo, when first asked) are loaded; other
// names are refused without touching the file system. The loaded zones are
// cached by abseil, so the cache is bounded by the size of the database.

#include <optional>
#include <string_view>

#include "absl/time/time.h"

namespace cel {

// Longest accepted zone name, in bytes.
inline constexpr size_t kMaxZoneNameBytes = 64;

// Whether `name` has the form of a zone name: letters, digits, '_', '+', '-'
// and '/' separating non-empty segments, no segment starting with '.', at most
// kMaxZoneNameBytes bytes.
bool IsZoneName(std::string_view name);

// The zone of the database called `name`; nullopt for anything else.
std::optional<absl::TimeZone> LoadNamedZone(std::string_view name);

}  // namespace cel
