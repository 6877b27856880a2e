#include "lib/base/value_message.h"

#include "lib/base/format.h"
#include "lib/base/strings.h"

namespace base {

namespace {

// `v` with every list and object cut to its first entries, and nesting past
// a few levels left out: what a message shows of it, made without copying
// the rest.
Value Shortened(const Value& v, int depth) {
  constexpr size_t kEntries = 32;
  if (v.is_list()) {
    List out;
    if (depth < 4) {
      for (const Value& e : *v.list()) {
        if (out.size() == kEntries) break;
        out.push_back(Shortened(e, depth + 1));
      }
    }
    return Value(std::move(out));
  }
  if (v.is_object() && v.object() != nullptr) {
    Object out;
    if (depth < 4) {
      for (const auto& [k, e] : *v.object()) {
        if (out.size() == kEntries) break;
        out.Set(k, Shortened(e, depth + 1));
      }
    }
    return Value(std::move(out));
  }
  return v;
}

}  // namespace

std::string ValueForMessage(const Value& v) {
  std::string text = Sprintf("%v", Shortened(v, 0));
  // A shortened list or object says so inside its brackets.
  if ((v.is_list() && v.list()->size() > 32) || (v.is_object() && v.object() != nullptr && v.object()->size() > 32)) {
    text.insert(text.size() - 1, " …");
  }
  return ClipForMessage(text);
}

}  // namespace base
