/*
 * Gives update variants their type names, identity and list builder; a type T with suffix _Update
 * is named T_Update, and its parsed items go to an update builder.
 */
#include "core/schema/model/template/transform/transform.h"

namespace tessaro::transform {

std::string Transform::Of(std::string_view type_name) const { return std::string(type_name) + type_suffix_; }

template_::VariantKey Transform::Key() const { return {"Transform", field_suffix_, type_suffix_, for_list_}; }

std::string Transform::String() const {
  return "Transform{" + field_suffix_ + " " + type_suffix_ + (for_list_ ? " true}" : " false}");
}

listbuilder::ListBuilderPtr Transform::ListBuilder(const template_::ParamPtr&) const {
  return listbuilder::NewUpdate();
}

const std::shared_ptr<const Transform>& UpdateTransform() {
  // The pointer is allocated once and never freed, so the returned reference stays valid even
  // while other static objects are destroyed.
  static const auto* kind =
      new std::shared_ptr<const Transform>(std::make_shared<Transform>("_update", "_Update", false));
  return *kind;
}

const std::shared_ptr<const Transform>& ListUpdateTransform() {
  static const auto* kind =
      new std::shared_ptr<const Transform>(std::make_shared<Transform>("_update", "_ListUpdate", true));
  return *kind;
}

}  // namespace tessaro::transform
