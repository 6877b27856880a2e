/*
 * Picks a list builder from a label's suffix, and defines the accessors that hand out one shared
 * label object for each suffix.
 */
#include "core/schema/tree/label/pertype.h"

namespace tessaro::label {

listbuilder::ListBuilderPtr PerType::ListBuilder(const template_::ParamPtr&) const {
  if (suffix_ == pertype::kData) return listbuilder::NewData();
  if (suffix_ == pertype::kOrder) return listbuilder::NewOrder();
  if (suffix_ == pertype::kFilter || suffix_ == pertype::kHaving || suffix_ == pertype::kListFilter) {
    return listbuilder::NewFilter();
  }
  return nullptr;
}

namespace pertype {

// The pointer is allocated once, on the first call, and not deleted, so the returned reference
// stays valid even during static destruction. `TESSARO_PER_TYPE(Key)` defines `Key()` and passes
// `kKey` as the suffix.
#define TESSARO_PER_TYPE(NAME)                                                                    \
  const PerTypePtr& NAME() {                                                                      \
    static const auto* t = new PerTypePtr(std::make_shared<const PerType>(std::string(k##NAME))); \
    return *t;                                                                                    \
  }
TESSARO_PER_TYPE(Key)
TESSARO_PER_TYPE(Data)
TESSARO_PER_TYPE(Filter)
TESSARO_PER_TYPE(ListFilter)
TESSARO_PER_TYPE(Having)
TESSARO_PER_TYPE(Order)
TESSARO_PER_TYPE(FirstRow)
TESSARO_PER_TYPE(KeyOutput)
#undef TESSARO_PER_TYPE

}  // namespace pertype

}  // namespace tessaro::label
