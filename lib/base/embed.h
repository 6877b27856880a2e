#pragma once

#include <string_view>

namespace base {

// One file built into the program by the tessaro_embed CMake helper.
struct EmbeddedFile {
  std::string_view name;  // path relative to the embedding's base folder
  std::string_view data;
};

}  // namespace base
