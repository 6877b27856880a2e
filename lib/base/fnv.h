#pragma once

// The 32-bit FNV-1a hash (exclusive-or each byte in, then multiply by the
// prime), for names that must come out the same in every process and on
// every machine: the hash is written into SQL object names.
//
//   base::Fnv1a32("abc") == 0x1a47e90b
//
// Not the FNV-1 variant (multiply first), which the migration lock ids use.

#include <cstdint>
#include <string_view>

namespace base {

inline constexpr uint32_t kFnv32OffsetBasis = 0x811c9dc5u;
inline constexpr uint32_t kFnv32Prime = 0x01000193u;

constexpr uint32_t Fnv1a32(std::string_view data) {
  uint32_t h = kFnv32OffsetBasis;
  for (char c : data) {
    h ^= static_cast<unsigned char>(c);
    h *= kFnv32Prime;
  }
  return h;
}

}  // namespace base
