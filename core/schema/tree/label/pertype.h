#pragma once

// The per-type labels as input-type templates: a field declared with the
// template `Filter` gets the parameter's filter input (`Int_Filter` for the
// scalar Int, `Movie_Filter` for the table Movie). The parameter decides: it
// answers the suffixes it has inputs for and none for the rest.

#include <memory>
#include <string>
#include <string_view>

#include "core/schema/model/template/template.h"
#include "core/schema/tree/label/label.h"

namespace tessaro::label {

class PerType final : public template_::ParamBasedType {
 public:
  explicit PerType(std::string suffix) : suffix_(std::move(suffix)) {}

  // "Filter"
  const std::string& Suffix() const { return suffix_; }
  // "Movie_Filter"
  std::string Of(std::string_view type_name) const { return PerTypeOf(suffix_, type_name); }
  // The generated input type's description (empty for KeyOutput).
  std::string Description(std::string_view table_name) const { return PerTypeDescription(suffix_, table_name); }
  // Data: a data builder; Order: an order builder; Filter, Having,
  // ListFilter: a filter builder; any other: none.
  listbuilder::ListBuilderPtr ListBuilder(const template_::ParamPtr& p) const override;

  friend bool operator==(const PerType& a, const PerType& b) { return a.suffix_ == b.suffix_; }

 private:
  std::string suffix_;
};

using PerTypePtr = std::shared_ptr<const PerType>;

// The shared per-type templates.
namespace pertype {
const PerTypePtr& Key();
const PerTypePtr& Data();
const PerTypePtr& Filter();
const PerTypePtr& ListFilter();
const PerTypePtr& Having();
const PerTypePtr& Order();
const PerTypePtr& FirstRow();
const PerTypePtr& KeyOutput();
}  // namespace pertype

}  // namespace tessaro::label
