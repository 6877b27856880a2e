#pragma once

// What one evaluation reads: variable values (given, or computed when first
// read), per-evaluation function implementations, and the attributes that are
// unknown in this evaluation.
//
//   cel::MapActivation act;
//   act.Bind("vars.limit", cel::Value::Int(10));
//   act.BindLazy("auth.uid", [&] { return ReadUid(); });   // only if read
//   act.BindFunction("uuidv4_func", uuid_impl);
//   act.AddUnknownPattern({"auth", {"uid"}});             // partial evaluation
//
// An activation belongs to one evaluation on one thread (lazy values are
// cached in it); programs are shared. Values found are read in place, so
// nothing may be bound while an evaluation runs (a lazy producer included).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "lib/cel/function.h"
#include "lib/cel/value.h"

namespace cel {

// An attribute that is unknown: a variable name (possibly dotted) and field
// names below it. An access matches when it reads the same variable and its
// qualifiers agree with the pattern's up to the shorter of the two; reading the
// bare variable therefore matches every pattern on it.
struct AttributePattern {
  std::string variable;
  std::vector<std::string> qualifiers;

  // Whether the access (variable, qualifiers) matches; `matched` receives how
  // many of the access's qualifiers the unknown trail keeps.
  bool Matches(std::string_view var, std::span<const Qualifier> quals, size_t* matched) const;
};

// A variable name with its hash, computed once when a program is planned, so
// that activations with hashed storage need not hash names per read.
struct HashedName {
  std::string_view name;
  size_t hash = 0;
};
size_t HashName(std::string_view name);

namespace interp {
class AttrNode;
}

class Activation {
 public:
  virtual ~Activation() = default;
  // The value of a variable by its declared (possibly dotted) name; nullptr
  // when it is not bound. The value must stay in place for the rest of the
  // evaluation.
  virtual const Value* FindVariable(std::string_view name) const = 0;
  // The same, for a name whose HashName is known.
  virtual const Value* FindHashedVariable(const HashedName& name) const { return FindVariable(name.name); }
  // An implementation of an overload that the environment left unbound.
  virtual const Function* FindFunction(std::string_view overload_id) const { return nullptr; }
  // The unknown attribute patterns; empty for a plain activation.
  virtual std::span<const AttributePattern> UnknownPatterns() const { return {}; }
};

class MapActivation : public Activation {
 public:
  MapActivation() = default;
  MapActivation(const MapActivation&) = delete;
  MapActivation& operator=(const MapActivation&) = delete;

  // Room for n names, for callers that bind many per evaluation.
  void Reserve(size_t n) { vars_.reserve(n); }
  void Bind(std::string name, Value value);
  // `producer` runs when the name is first read, at most once per activation;
  // an error value it returns fails only evaluations that read the name.
  void BindLazy(std::string name, std::function<Value()> producer);
  void BindFunction(std::string overload_id, std::shared_ptr<const Function> fn);
  // Makes the activation partial.
  void AddUnknownPattern(AttributePattern pattern);

  const Value* FindVariable(std::string_view name) const override;
  const Value* FindHashedVariable(const HashedName& name) const override;
  // FindHashedVariable that also sets `position` to where the name was
  // found. A planned variable read keeps one position and checks that entry
  // first (activations filled by the same code hold a name at the same
  // place): a hint that threads may share, so a wrong one costs this scan,
  // never a wrong answer.
  const Value* FindHashedVariableAt(const HashedName& name, std::atomic<uint32_t>& position) const;
  const Function* FindFunction(std::string_view overload_id) const override;
  std::span<const AttributePattern> UnknownPatterns() const override { return patterns_; }

 private:
  struct Entry {
    std::string name;
    size_t hash = 0;
    mutable Value value;
    mutable std::function<Value()> producer;  // empty once computed
  };
  const Entry* Lookup(std::string_view name, size_t hash) const;
  // The interpreter reads the entry at a planned read's position in place.
  friend class interp::AttrNode;
  const Value* Read(const Entry& e) const;

  // Activations hold a handful of names: a scan over the hashes beats a
  // hash table here.
  std::vector<Entry> vars_;
  absl::flat_hash_map<std::string, std::shared_ptr<const Function>> functions_;
  std::vector<AttributePattern> patterns_;
};

// Another activation with unknown attribute patterns added: the same
// bindings serve several phases, each with its own patterns.
class PartialActivation final : public Activation {
 public:
  PartialActivation(const Activation& base, std::vector<AttributePattern> patterns)
      : base_(base), patterns_(std::move(patterns)) {}
  const Value* FindVariable(std::string_view name) const override { return base_.FindVariable(name); }
  const Value* FindHashedVariable(const HashedName& name) const override { return base_.FindHashedVariable(name); }
  const Function* FindFunction(std::string_view overload_id) const override {
    return base_.FindFunction(overload_id);
  }
  std::span<const AttributePattern> UnknownPatterns() const override { return patterns_; }

 private:
  const Activation& base_;
  std::vector<AttributePattern> patterns_;
};

}  // namespace cel
