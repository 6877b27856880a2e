#include "core/engineapi/metrics/feature/feature.h"

#include <algorithm>
#include <limits>

namespace tessaro::feature {

void Counters::Inc(const Key& key, int64_t n) { counts_[key] += n; }

int64_t Counters::Get(const Key& key) const {
  auto it = counts_.find(key);
  return it == counts_.end() ? 0 : it->second;
}

std::vector<metrics::FeatureUsage> Counters::ToProtoList() const {
  std::vector<metrics::FeatureUsage> out;
  out.reserve(counts_.size());
  // The map's order is the message order: the five texts compared byte by
  // byte, field by field (the count never decides, keys being unique).
  for (const auto& [key, count] : counts_) {
    metrics::FeatureUsage& m = out.emplace_back();
    m.set_feature(key.Feature);
    m.set_scalar_type(key.ScalarType);
    m.set_operation_type(key.OperationType);
    m.set_input_value_type(key.InputValueType);
    m.set_object_type(key.ObjectType);
    // The message holds 32 bits; a count beyond them stays at the limit
    // rather than wrapping around.
    m.set_count(static_cast<int32_t>(
        std::clamp<int64_t>(count, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max())));
  }
  return out;
}

namespace {

template <class Messages>
Counters FromMessages(const Messages& messages) {
  Counters out;
  for (const metrics::FeatureUsage& m : messages) {
    out.Inc(Key{m.feature(), m.scalar_type(), m.operation_type(), m.input_value_type(), m.object_type()}, m.count());
  }
  return out;
}

}  // namespace

Counters FromProtoList(const google::protobuf::RepeatedPtrField<metrics::FeatureUsage>& messages) {
  return FromMessages(messages);
}

Counters FromProtoList(const std::vector<metrics::FeatureUsage>& messages) { return FromMessages(messages); }

}  // namespace tessaro::feature
