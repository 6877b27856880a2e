#pragma once

// Preview flags: named switches for features that are not yet generally
// available. Each flag has a launch stage in one process-wide table; a
// service's explicit settings (Flags) override what the stage implies.

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaro::preview {

using Flag = std::string;

inline constexpr std::string_view kEmbed = "embed";
inline constexpr std::string_view kResolver = "resolver";
inline constexpr std::string_view kHashIndex = "hash_index";
inline constexpr std::string_view kValue = "value";
inline constexpr std::string_view kWebhooks = "webhooks";
inline constexpr std::string_view kPellium = "pellium";
inline constexpr std::string_view kCache = "cache";
inline constexpr std::string_view kTypename = "typename";
inline constexpr std::string_view kUserEnum = "user_enum";
inline constexpr std::string_view kLinterNamingConvention = "linter_naming_convention";
inline constexpr std::string_view kLinterJointableKey = "linter_jointable_key";
inline constexpr std::string_view kStringPattern = "string_pattern";
inline constexpr std::string_view kFullTextSearch = "full_text_search";
inline constexpr std::string_view kOrderByAggregate = "order_by_aggregate";
inline constexpr std::string_view kGqlErrorDebugDetails = "gql_error_debug_details";
inline constexpr std::string_view kTransformOneof = "transform_oneof";
inline constexpr std::string_view kNoSideEffectCheckWithoutTransaction = "no_side_effect_check_without_transaction";
inline constexpr std::string_view kDisallowEmbedType = "disallow_embed_type";
inline constexpr std::string_view kQtxDeprecated = "qtx_deprecated";

// How far a flag is launched, 0 to 4; a name outside the table has stage 0.
struct LaunchStage {
  int stage = 0;

  // The value the stage implies in the backend: on for stages 1 and 2.
  constexpr bool InBackend() const { return stage == 1 || stage == 2; }
  // The value the stage implies in the emulator: on for stages 2 and 3.
  constexpr bool InEmulator() const { return stage == 2 || stage == 3; }
  friend bool operator==(LaunchStage, LaunchStage) = default;
};

using AllFlagsMap = std::map<Flag, LaunchStage, std::less<>>;

// The flag table.
const AllFlagsMap& AllFlags();
// The stage of `name`; 0 outside the table.
LaunchStage StageOf(std::string_view name);

// Explicit settings: a flag absent from the set is not set, which differs from
// set to false.
class Flags {
 public:
  Flags() = default;
  Flags(std::initializer_list<std::pair<const Flag, bool>> settings) : m_(settings) {}

  // The setting of `name`, or null when it is not set.
  const bool* Find(std::string_view name) const;
  void Set(Flag name, bool on) { m_[std::move(name)] = on; }
  bool empty() const { return m_.empty(); }
  size_t size() const { return m_.size(); }
  auto begin() const { return m_.begin(); }
  auto end() const { return m_.end(); }

  std::map<std::string, bool> AsMap() const { return {m_.begin(), m_.end()}; }
  // Whether every setting equals what its stage implies in the backend (true
  // for no settings).
  bool AllInBackend() const;
  // The same against the emulator.
  bool AllInEmulator() const;

  friend bool operator==(const Flags&, const Flags&) = default;

 private:
  std::map<Flag, bool, std::less<>> m_;
};

// A set switching on each of `names`.
Flags Enable(const std::vector<std::string>& names);

// Every flag of the table whose stage is not 4, switched on. Shared: copy it
// before changing it.
const std::shared_ptr<const Flags>& AllOn();

}  // namespace tessaro::preview
