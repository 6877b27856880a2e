/*
 * Maps flag names to launch stages in one fixed table and checks sets of flags against it. The
 * stage checks look names up through StageOf, while the set with everything on is built by walking
 * the table itself.
 */
#include "core/engineapi/env/preview/preview.h"

namespace tessaro::preview {

const AllFlagsMap& AllFlags() {
  // Built on first call and never freed, so references to it stay valid even during static
  // destruction.
  static const AllFlagsMap* table = new AllFlagsMap{
      {std::string(kEmbed), {0}},
      {std::string(kResolver), {0}},
      {std::string(kHashIndex), {0}},
      {std::string(kValue), {0}},
      {std::string(kWebhooks), {0}},
      {std::string(kPellium), {0}},
      {std::string(kCache), {0}},
      {std::string(kTypename), {1}},
      {std::string(kUserEnum), {2}},
      {std::string(kLinterNamingConvention), {2}},
      {std::string(kLinterJointableKey), {2}},
      {std::string(kStringPattern), {2}},
      {std::string(kFullTextSearch), {2}},
      {std::string(kOrderByAggregate), {2}},
      {std::string(kGqlErrorDebugDetails), {2}},
      {std::string(kTransformOneof), {2}},
      {std::string(kNoSideEffectCheckWithoutTransaction), {2}},
      {std::string(kDisallowEmbedType), {2}},
      {std::string(kQtxDeprecated), {2}},
  };
  return *table;
}

LaunchStage StageOf(std::string_view name) {
  const AllFlagsMap& table = AllFlags();
  auto it = table.find(name);
  // An unlisted name gets stage 0, just like one listed with {0}; callers can't tell them apart.
  return it == table.end() ? LaunchStage{0} : it->second;
}

const bool* Flags::Find(std::string_view name) const {
  auto it = m_.find(name);
  // Null means the flag was not set, as distinct from set to false; the pointer refers into this
  // object's own map.
  return it == m_.end() ? nullptr : &it->second;
}

bool Flags::AllInBackend() const {
  for (const auto& [name, on] : m_) {
    // A flag set to false fails too when its stage is in the backend; flags not set are not
    // examined, so an empty set passes.
    if (on != StageOf(name).InBackend()) return false;
  }
  return true;
}

bool Flags::AllInEmulator() const {
  for (const auto& [name, on] : m_) {
    if (on != StageOf(name).InEmulator()) return false;
  }
  return true;
}

Flags Enable(const std::vector<std::string>& names) {
  Flags out;
  for (const std::string& n : names) out.Set(n, true);
  return out;
}

const std::shared_ptr<const Flags>& AllOn() {
  static const std::shared_ptr<const Flags>* all = [] {
    auto flags = std::make_shared<Flags>();
    for (const auto& [name, stage] : AllFlags()) {
      // Stage 4 is left out; no table entry has it now, so all of them are set.
      if (stage.stage != 4) flags->Set(name, true);
    }
    return new std::shared_ptr<const Flags>(std::move(flags));
  }();
  return *all;
}

}  // namespace tessaro::preview
