/*
 * Treats paths as lists of elements: Elements splits at slashes, and Clean resolves "." and ".."
 * on a stack and joins what is left. Join and Rel both go through Clean, so their results are in
 * shortest form. No call touches the file system.
 */
#include "lib/base/path.h"

#include <vector>

#include "lib/base/format.h"

namespace base::path {
namespace {

// The views returned point into `p`, which must outlive them; Rel keeps its cleaned strings in
// locals for this.
std::vector<std::string_view> Elements(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

bool IsAbs(std::string_view p) { return !p.empty() && p.front() == '/'; }

std::string Clean(std::string_view p) {
  const bool rooted = IsAbs(p);
  std::vector<std::string_view> kept;
  for (std::string_view e : Elements(p)) {
    if (e == ".") continue;
    if (e == "..") {
      // For "a/../../b", "a" is popped, the second ".." is kept and "b" follows, giving "../b". At
      // the root an extra ".." is dropped.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(e);
      }
      continue;
    }
    kept.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out.append(kept[i]);
  }
  return out.empty() ? "." : out;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  return Clean(std::string(a) + "/" + std::string(b));
}

Result<std::string> Rel(std::string_view base, std::string_view target) {
  const std::string b = Clean(base);
  const std::string t = Clean(target);
  if (b == t) return std::string(".");
  if (IsAbs(b) != IsAbs(t)) return Errorf("Rel: can't make %s relative to %s", target, base);
  std::vector<std::string_view> be = b == "." ? std::vector<std::string_view>{} : Elements(b);
  std::vector<std::string_view> te = t == "." ? std::vector<std::string_view>{} : Elements(t);
  size_t common = 0;
  while (common < be.size() && common < te.size() && be[common] == te[common]) ++common;
  // A ".." left in the base cannot be undone, since the name of the folder it climbed out of is
  // unknown: "../a" to "b" fails.
  for (size_t i = common; i < be.size(); ++i) {
    if (be[i] == "..") return Errorf("Rel: can't make %s relative to %s", target, base);
  }
  std::string out;
  for (size_t i = common; i < be.size(); ++i) out += out.empty() ? ".." : "/..";
  for (size_t i = common; i < te.size(); ++i) {
    if (!out.empty()) out += '/';
    out.append(te[i]);
  }
  return out;
}

}  // namespace base::path
