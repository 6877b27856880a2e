/*
 * Supplies the extensions map behind typed access, creating it when absent.
 */
#include "core/ev/exts/exts.h"

namespace tessaro::exts {

graphql::Extensions& Extensions(graphql::GQLError& err) { return err.MutableExtensions(); }

}  // namespace tessaro::exts
