#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

#include "lib/base/format.h"
#include "lib/base/unicode.h"
#include "lib/base/value_json.h"
#include "lib/http/http.h"
#include "lib/http/internal/json.h"

namespace http {

using internal::PrintDouble;
using internal::PrintString;

bool AppendValueJson(const base::Value& v, std::string* out) {
  switch (v.kind()) {
    case base::Value::Kind::kNull: out->append("null"); return true;
    case base::Value::Kind::kBool: out->append(v.bool_value() ? "true" : "false"); return true;
    case base::Value::Kind::kInt: return PrintDouble(v.int_value(), out);
    // Through a double, as the Struct form carries every number.
    case base::Value::Kind::kInt64: return PrintDouble(static_cast<double>(v.int64_value()), out);
    case base::Value::Kind::kFloat: return PrintDouble(v.float_value(), out);
    // Every digit as it came: the answer's JSON, unlike its Struct form, can
    // carry it.
    case base::Value::Kind::kNumber: out->append(v.number().text); return true;
    case base::Value::Kind::kString: return PrintString(v.string_value(), out);
    case base::Value::Kind::kList: {
      out->push_back('[');
      bool first = true;
      for (const base::Value& e : *v.list()) {
        if (!first) out->push_back(',');
        first = false;
        if (!AppendValueJson(e, out)) return false;
      }
      out->push_back(']');
      return true;
    }
    case base::Value::Kind::kObject: {
      out->push_back('{');
      bool first = true;
      for (const auto& [key, e] : *v.object()) {
        if (!base::utf8::Valid(key)) return false;
        if (!first) out->push_back(',');
        first = false;
        out->append(QuoteJson(key));
        out->push_back(':');
        if (!AppendValueJson(e, out)) return false;
      }
      out->push_back('}');
      return true;
    }
    case base::Value::Kind::kVector: {
      out->push_back('[');
      bool first = true;
      for (double d : *v.vector()) {
        if (!first) out->push_back(',');
        first = false;
        if (!PrintDouble(d, out)) return false;
      }
      out->push_back(']');
      return true;
    }
    case base::Value::Kind::kRemove: return false;
    // The text forms of UUIDs, dates and timestamps are ASCII without
    // anything to escape, and so is an enum's valid UTF-8 text after its
    // escaping: the JSON round trip below gives each back unchanged, so it is
    // left out for these, the common ones in an answer's rows.
    case base::Value::Kind::kUUID: return PrintString(v.uuid_value().String(), out);
    case base::Value::Kind::kDate: return PrintString(v.date_value().String(), out);
    case base::Value::Kind::kTimestamp: return PrintString(v.timestamp_value().RFC3339Nano(), out);
    case base::Value::Kind::kEnum:
      if (base::utf8::Valid(v.enum_value().text)) return PrintString(v.enum_value().text, out);
      [[fallthrough]];
    case base::Value::Kind::kBytes:
    case base::Value::Kind::kDuration: {
      // Bytes, durations and enum texts that are not UTF-8: their JSON text
      // read back, as the Struct form takes them.
      base::Result<std::string> text = base::ToJSON(v);
      if (!text.ok()) return false;
      base::Result<base::Value> back = base::ParseJSON(*text);
      return back.ok() && AppendValueJson(*back, out);
    }
  }
  return false;
}

}  // namespace http
