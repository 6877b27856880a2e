// libFuzzer target for the JSON reader of base::Value: any input must parse or
// fail with an error, never crash or hang. What parses has objects whose keys
// are distinct and found where they stand (the index of large objects agrees
// with the entries), writes to JSON that parses to an equal value and writes
// identically again.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/base/value_json.h"

namespace {

[[noreturn]] void Die(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  std::abort();
}

void CheckObjects(const base::Value& v, int depth = 0) {
  if (v.is_list()) {
    for (const base::Value& e : *v.list()) CheckObjects(e, depth + 1);
    return;
  }
  if (!v.is_object()) return;
  base::Object& obj = *v.object();
  for (auto& [key, value] : obj) {
    if (obj.Find(key) != &value) Die("a key is not found at its own entry", key);
    CheckObjects(value, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto numbers : {base::JSONParseOptions::Numbers::kInt, base::JSONParseOptions::Numbers::kInt64}) {
    auto v = base::ParseJSON(text, {.numbers = numbers, .max_depth = 64});
    if (v.ok()) CheckObjects(*v);
  }
  // Exact numbers: what parses writes back to the same value, numbers kept
  // as text digit for digit.
  auto exact = base::ParseJSON(text, {.numbers = base::JSONParseOptions::Numbers::kExact});
  if (exact.ok()) {
    CheckObjects(*exact);
    auto written = base::ToJSON(*exact);
    if (!written.ok()) Die("an exactly parsed value does not write", written.error().Message());
    auto back = base::ParseJSON(*written, {.numbers = base::JSONParseOptions::Numbers::kExact});
    if (!back.ok() || !base::DeepEqual(*exact, *back)) Die("exact numbers do not read back", *written);
  }
  auto v = base::ParseJSON(text);
  if (!v.ok()) {
    if (v.error().Message().empty()) Die("empty error", std::string(text));
    return 0;
  }
  if (!exact.ok()) Die("exact numbers refuse what the default takes", exact.error().Message());
  CheckObjects(*v);
  auto written = base::ToJSON(*v);
  if (!written.ok()) Die("a parsed value does not write", written.error().Message());
  auto back = base::ParseJSON(*written);
  if (!back.ok()) Die("written JSON does not parse", *written + "\n" + back.error().Message());
  if (!base::DeepEqual(*v, *back)) Die("written JSON parses to another value", *written);
  auto again = base::ToJSON(*back);
  if (!again.ok() || *again != *written) Die("writing is not stable", *written);
  if (!base::ToJSON(*v, {.sort_keys = true, .escape_html = true, .indent = "  "}).ok()) {
    Die("a parsed value does not write indented", *written);
  }
  return 0;
}
