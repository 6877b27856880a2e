#pragma once

// Metric values and the tables of metric names by field kind.

#include <map>
#include <string>
#include <string_view>

#include "core/engineapi/metrics/feature/feature.h"

namespace tessaro::metric {

// A metric that is only a name.
class Name final : public feature::Metric {
 public:
  explicit Name(std::string name) : name_(std::move(name)) {}
  const std::string& String() const { return name_; }
  feature::Key Key() const override { return feature::Key{.Feature = name_}; }
  friend bool operator==(const Name&, const Name&) = default;

 private:
  std::string name_;
};

// A metric of a nested field: its name with the field's scalar and object
// types.
class WithLabels final : public feature::Metric {
 public:
  WithLabels(metric::Name name, std::string scalar_type, std::string object_type)
      : Name(std::move(name)), ScalarType(std::move(scalar_type)), ObjectType(std::move(object_type)) {}

  metric::Name Name;
  std::string ScalarType;
  std::string ObjectType;

  feature::Key Key() const override {
    return feature::Key{.Feature = Name.String(), .ScalarType = ScalarType, .ObjectType = ObjectType};
  }
};

// Root metric names by generated-field kind (0 to 11).
const std::map<int, Name>& PerLabel();
// Nested metric names by data-model field kind.
const std::map<std::string, Name, std::less<>>& PerFieldKind();
// Counted for a nested field whose kind has no name in PerFieldKind.
const Name& NestedUnknown();

}  // namespace tessaro::metric
