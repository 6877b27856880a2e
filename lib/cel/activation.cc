#include "lib/cel/activation.h"

#include "lib/base/strings.h"

namespace cel {

bool AttributePattern::Matches(std::string_view var, std::span<const Qualifier> quals, size_t* matched) const {
  if (var != variable) return false;
  size_t n = std::min(quals.size(), qualifiers.size());
  for (size_t i = 0; i < n; ++i) {
    if (quals[i].kind() != Qualifier::Kind::kString || quals[i].string_value() != qualifiers[i]) return false;
  }
  *matched = n;
  return true;
}

void MapActivation::Bind(std::string name, Value value) { vars_[std::move(name)] = Entry{std::move(value), nullptr}; }

void MapActivation::BindLazy(std::string name, std::function<Value()> producer) {
  vars_[std::move(name)] = Entry{Value(), std::move(producer)};
}

void MapActivation::BindFunction(std::string overload_id, std::shared_ptr<const Function> fn) {
  functions_[std::move(overload_id)] = std::move(fn);
}

void MapActivation::AddUnknownPattern(AttributePattern pattern) { patterns_.push_back(std::move(pattern)); }

std::optional<Value> MapActivation::FindVariable(std::string_view name) const {
  auto it = vars_.find(base::AsAbsl(name));
  if (it == vars_.end()) return std::nullopt;
  const Entry& e = it->second;
  if (e.producer) {
    // Clear the producer before running it, so that a producer reading its
    // own name sees null instead of recursing without end.
    std::function<Value()> producer = std::move(e.producer);
    e.producer = nullptr;
    e.value = producer();
  }
  return e.value;
}

const Function* MapActivation::FindFunction(std::string_view overload_id) const {
  auto it = functions_.find(base::AsAbsl(overload_id));
  return it == functions_.end() ? nullptr : it->second.get();
}

}  // namespace cel
