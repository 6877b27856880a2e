#pragma once

// Lexical operations on slash-separated file paths, as Go's path/filepath
// does them on Unix: nothing here looks at the file system, so links and
// missing folders do not change a result.

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace base::path {

// The longest file or folder name, in bytes, that every platform generated
// code is built on takes (ext4, APFS and NTFS all stop at 255): a generated
// name, or one a compiler derives from it, must fit.
inline constexpr size_t kMaxNameBytes = 255;

// The shortest equivalent path: repeated separators dropped, "." elements
// removed, each ".." removed with the element before it (".." at the root
// stays the root; leading ".." of a relative path stay); "" becomes ".".
std::string Clean(std::string_view p);
// The non-empty elements joined by "/" and cleaned; "" when all are empty.
std::string Join(std::string_view a, std::string_view b);
bool IsAbs(std::string_view p);
// A relative path that joined to `base` gives `target`, both taken
// lexically; fails when one is absolute and the other not, or when `base`
// climbs out with ".." where `target` does not.
Result<std::string> Rel(std::string_view base, std::string_view target);

}  // namespace base::path
