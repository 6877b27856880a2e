#pragma once

// Feature-usage counters: while a schema or an operation is compiled, the
// compiler counts which features it uses (kinds of root and nested fields,
// directives and their arguments). An operation's counts travel inside its
// plan and come back with every execution result.

#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/engineapi/metrics/metrics.h"
#include "google/protobuf/repeated_field.h"

namespace tessaro::feature {

// The identity of one counter; fields that do not apply are empty.
struct Key {
  // The metric name.
  std::string Feature;
  // The built-in scalar type of the counted field.
  std::string ScalarType;
  // "query" or "mutation": the kind of operation the use was counted in.
  std::string OperationType;
  // Reserved: no metric sets it.
  std::string InputValueType;
  // The object type that defines the counted field.
  std::string ObjectType;

  friend auto operator<=>(const Key&, const Key&) = default;
};

// One countable use.
class Metric {
 public:
  virtual ~Metric() = default;
  virtual feature::Key Key() const = 0;
};

// Where uses are counted.
class MetricConsumer {
 public:
  virtual ~MetricConsumer() = default;
  virtual void Inc(const Metric& metric) = 0;
};

class Counters {
 public:
  // Adds n to the count of `key` (from 0 for a new key).
  void Inc(const Key& key, int64_t n);
  // The count of `key`; 0 when it was never counted.
  int64_t Get(const Key& key) const;

  bool empty() const { return counts_.empty(); }
  size_t size() const { return counts_.size(); }
  const std::map<Key, int64_t>& counts() const { return counts_; }

  // The counters as messages, ordered by feature, scalar type, operation
  // type, input value type, object type and then count, so a plan does not
  // depend on the order of counting. No messages for no counters.
  std::vector<metrics::FeatureUsage> ToProtoList() const;

  friend bool operator==(const Counters&, const Counters&) = default;

 private:
  std::map<Key, int64_t> counts_;
};

// Counters from messages; equal keys are added up.
Counters FromProtoList(const google::protobuf::RepeatedPtrField<metrics::FeatureUsage>& messages);
Counters FromProtoList(const std::vector<metrics::FeatureUsage>& messages);

}  // namespace tessaro::feature
