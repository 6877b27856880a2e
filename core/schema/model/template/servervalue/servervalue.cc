/*
 * Defines the server value kinds and the template that offers three of them beside a plain value.
 * A kind is no more than a pair of suffixes; the parsing is left to the parameter being filled.
 */
#include "core/schema/model/template/servervalue/servervalue.h"

namespace tessaro::servervalue {

std::string ServerValue::Of(std::string_view type_name) const { return std::string(type_name) + type_suffix_; }

// The relative time and date kinds share the type suffix "_Relative", so only the field suffix
// keeps their keys apart.
template_::VariantKey ServerValue::Key() const { return {"ServerValue", field_suffix_, type_suffix_, false}; }

std::string ServerValue::String() const { return "ServerValue{" + field_suffix_ + " " + type_suffix_ + "}"; }

// ListOf::Parse turns this null into the message "does not support List".
listbuilder::ListBuilderPtr ServerValue::ListBuilder(const template_::ParamPtr&) const { return nullptr; }

const std::shared_ptr<const ServerValue>& ExprServerValue() {
  // Allocated once and never freed, so the returned reference stays valid even during shutdown.
  static const auto* kind = new std::shared_ptr<const ServerValue>(std::make_shared<ServerValue>("_expr", "_Expr"));
  return *kind;
}

const std::shared_ptr<const ServerValue>& EmbedServerValue() {
  static const auto* kind = new std::shared_ptr<const ServerValue>(std::make_shared<ServerValue>("_embed", "_Embed"));
  return *kind;
}

const std::shared_ptr<const ServerValue>& RelativeTimeServerValue() {
  static const auto* kind = new std::shared_ptr<const ServerValue>(std::make_shared<ServerValue>("_time", "_Relative"));
  return *kind;
}

const std::shared_ptr<const ServerValue>& RelativeDateServerValue() {
  static const auto* kind = new std::shared_ptr<const ServerValue>(std::make_shared<ServerValue>("_date", "_Relative"));
  return *kind;
}

// The embedding kind is not among these; a template that wants it has to name it.
const template_::TypePtr& ServerValueVariants() {
  static const auto* variants = new template_::TypePtr(
      template_::Variants::Make({ExprServerValue(), RelativeTimeServerValue(), RelativeDateServerValue()}));
  return *variants;
}

}  // namespace tessaro::servervalue
