#include "lib/cel/activation.h"

#include "lib/base/strings.h"
#include "lib/cel/value_internal.h"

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

inline const Value* MapActivation::Read(const Entry& e) const {
  if (e.producer) [[unlikely]] {
    // Clear the producer before running it, so that a producer reading its
    // own name sees null instead of recursing without end. Out of line: the
    // plain read is on the path of every variable read.
    [&]() __attribute__((noinline)) {
      std::function<Value()> producer = std::move(e.producer);
      e.producer = nullptr;
      e.value = producer();
    }();
  }
  return &e.value;
}

void MapActivation::Bind(std::string name, Value value) {
  size_t hash = HashName(name);
  if (const Entry* e = Lookup(name, hash)) {
    e->value = std::move(value);
    e->producer = nullptr;
    return;
  }
  vars_.push_back(Entry{std::move(name), hash, std::move(value), nullptr});
}

void MapActivation::BindLazy(std::string name, std::function<Value()> producer) {
  size_t hash = HashName(name);
  if (const Entry* e = Lookup(name, hash)) {
    e->value = Value();
    e->producer = std::move(producer);
    return;
  }
  vars_.push_back(Entry{std::move(name), hash, Value(), std::move(producer)});
}

const MapActivation::Entry* MapActivation::Lookup(std::string_view name, size_t hash) const {
  for (const Entry& e : vars_) {
    if (e.hash == hash && SameText(e.name, name)) return &e;
  }
  return nullptr;
}

void MapActivation::BindFunction(std::string overload_id, std::shared_ptr<const Function> fn) {
  functions_[std::move(overload_id)] = std::move(fn);
}

void MapActivation::AddUnknownPattern(AttributePattern pattern) { patterns_.push_back(std::move(pattern)); }

size_t HashName(std::string_view name) {
  // FNV-1a: names are short, and the hash must be the same wherever it is
  // computed.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  return static_cast<size_t>(h);
}

const Value* MapActivation::FindVariable(std::string_view name) const {
  const Entry* e = Lookup(name, HashName(name));
  return e ? Read(*e) : nullptr;
}

const Value* MapActivation::FindHashedVariable(const HashedName& name) const {
  // The scan in place: every variable read of a program starts here.
  for (const Entry& e : vars_) {
    if (e.hash == name.hash && SameText(e.name, name.name)) return Read(e);
  }
  return nullptr;
}

const Value* MapActivation::FindHashedVariableAt(const HashedName& name, std::atomic<uint32_t>& position) const {
  for (size_t i = 0; i < vars_.size(); ++i) {
    const Entry& e = vars_[i];
    if (e.hash == name.hash && SameText(e.name, name.name)) {
      if (position.load(std::memory_order_relaxed) != i) position.store(static_cast<uint32_t>(i), std::memory_order_relaxed);
      return Read(e);
    }
  }
  return nullptr;
}

const Function* MapActivation::FindFunction(std::string_view overload_id) const {
  auto it = functions_.find(base::AsAbsl(overload_id));
  return it == functions_.end() ? nullptr : it->second.get();
}

}  // namespace cel
