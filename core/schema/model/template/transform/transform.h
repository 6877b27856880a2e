#pragma once

// Update transforms: variants that change the value stored in a column
// (increment, append, remove, …). Beside a column x, the sibling x_update is
// a list ([T_Update!]) whose items are merged into one column update; read
// after x, the update decorates x's value (set, then transform).

#include <memory>
#include <string>
#include <string_view>

#include "core/schema/model/template/template.h"

namespace tessaro::transform {

class Transform final : public template_::VariantType {
 public:
  Transform(std::string field_suffix, std::string type_suffix, bool for_list)
      : field_suffix_(std::move(field_suffix)), type_suffix_(std::move(type_suffix)), for_list_(for_list) {}

  const std::string& FieldSuffix() const override { return field_suffix_; }
  const std::string& TypeSuffix() const { return type_suffix_; }
  std::string Of(std::string_view type_name) const override;
  bool IsList() const override { return true; }
  bool ForSelfList() const override { return for_list_; }
  template_::VariantKey Key() const override;
  std::string String() const override;
  // A new Update builder.
  listbuilder::ListBuilderPtr ListBuilder(const template_::ParamPtr& p) const override;

 private:
  std::string field_suffix_;
  std::string type_suffix_;
  bool for_list_;
};

// _update / _Update: update operations on a scalar column.
const std::shared_ptr<const Transform>& UpdateTransform();
// _update / _ListUpdate: update operations on a list column; makes the base
// of its Variants template the list [T!].
const std::shared_ptr<const Transform>& ListUpdateTransform();

}  // namespace tessaro::transform
