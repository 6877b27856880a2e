#pragma once

// The directive argument messages under a short name:
// tessaro::directive::proto::Table, ...

#include "core/schema/directive/proto/directive.pb.h"

namespace tessaro::directive {

namespace proto = ::corvane::tessaro::schema::directive::proto;

}  // namespace tessaro::directive
