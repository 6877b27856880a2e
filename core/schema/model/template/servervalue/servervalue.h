#pragma once

// Server values: variants that stand in for a value and are computed by the
// server when the operation runs (a CEL expression, a time or date relative
// to the request's, an embedding of a text). Beside a key x, the sibling
// x<fieldSuffix> of type <T><typeSuffix> is an alternative to x: at most one
// of them may be given.

#include <memory>
#include <string>
#include <string_view>

#include "core/schema/model/template/template.h"

namespace tessaro::servervalue {

class ServerValue final : public template_::VariantType {
 public:
  ServerValue(std::string field_suffix, std::string type_suffix)
      : field_suffix_(std::move(field_suffix)), type_suffix_(std::move(type_suffix)) {}

  const std::string& FieldSuffix() const override { return field_suffix_; }
  const std::string& TypeSuffix() const { return type_suffix_; }
  std::string Of(std::string_view type_name) const override;
  bool IsList() const override { return false; }
  bool ForSelfList() const override { return false; }
  template_::VariantKey Key() const override;
  std::string String() const override;
  // None: a list of server values is not supported.
  listbuilder::ListBuilderPtr ListBuilder(const template_::ParamPtr& p) const override;

 private:
  std::string field_suffix_;
  std::string type_suffix_;
};

// _expr / _Expr: a CEL expression computed at execution time.
const std::shared_ptr<const ServerValue>& ExprServerValue();
// _embed / _Embed: a vector computed as the embedding of a text.
const std::shared_ptr<const ServerValue>& EmbedServerValue();
// _time / _Relative: a timestamp relative to the request time.
const std::shared_ptr<const ServerValue>& RelativeTimeServerValue();
// _date / _Relative: a date relative to the request date.
const std::shared_ptr<const ServerValue>& RelativeDateServerValue();

// Variants of _expr, _time and _date, in this order: a value that may also
// be given as an expression, a relative time or a relative date.
const template_::TypePtr& ServerValueVariants();

}  // namespace tessaro::servervalue
