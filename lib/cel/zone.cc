#include "lib/cel/zone.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>

#include "lib/base/strings.h"

namespace cel {

namespace {

namespace fs = std::filesystem;

bool IsZoneChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '+' ||
         c == '-' || c == '/';
}

bool Within(const fs::path& p, const fs::path& root) {
  fs::path rel = p.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

// Whether the file starts as a compiled zone does.
bool IsZoneFile(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return false;
  std::ifstream in(p, std::ios::binary);
  char magic[4] = {};
  return in.read(magic, sizeof magic) && std::string_view(magic, sizeof magic) == "TZif";
}

// The names of the zone database: every zone file below the zone folder,
// links included when they point to a zone file inside it.
std::set<std::string, std::less<>> ReadZoneNames() {
  std::set<std::string, std::less<>> names;
  const char* dir = std::getenv("TZDIR");
  std::error_code ec;
  fs::path root = fs::canonical(dir && *dir ? dir : "/usr/share/zoneinfo", ec);
  if (ec) return names;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::error_code sec;
    fs::file_status own = entry.symlink_status(sec);
    if (sec || fs::is_directory(own)) continue;
    fs::path target = entry.path();
    if (fs::is_symlink(own)) {
      target = fs::canonical(entry.path(), sec);
      if (sec || !Within(target, root)) continue;
    }
    std::string name = entry.path().lexically_relative(root).generic_string();
    if (IsZoneName(name) && IsZoneFile(target)) names.insert(std::move(name));
  }
  return names;
}

}  // namespace

bool IsZoneName(std::string_view name) {
  if (name.empty() || name.size() > kMaxZoneNameBytes) return false;
  for (char c : name) {
    if (!IsZoneChar(c)) return false;
  }
  // Segments are non-empty ("a//b", "/a" and "a/" are refused); '.' is no
  // zone character, so "." and ".." cannot appear.
  return name.front() != '/' && name.back() != '/' && name.find("//") == std::string_view::npos;
}

std::optional<absl::TimeZone> LoadNamedZone(std::string_view name) {
  if (!IsZoneName(name)) return std::nullopt;
  static const auto* known = new std::set<std::string, std::less<>>(ReadZoneNames());
  if (!known->contains(name)) return std::nullopt;
  absl::TimeZone tz;
  if (!absl::LoadTimeZone(base::AsAbsl(name), &tz)) return std::nullopt;
  return tz;
}

}  // namespace cel
