/*
 * Converts, reads and prints raw argument values, which are held in one variant whose index
 * doubles as the kind. FromValue builds a raw tree from plain data and Literal builds plain data
 * from a raw tree, both by recursion over lists and maps. The round trip can change the type: a
 * timestamp goes in as a timestamp and comes back as text. The typed accessors go through Get, so
 * a caller has to test the kind before reading. TypeName and GoFormat serve messages and switch
 * over the same kinds.
 */
#include "core/schema/model/template/raw.h"

#include "lib/base/exit.h"

namespace tessaro::template_ {
namespace {

// T has to be exactly one of the variant's alternatives. Lists and maps are therefore fetched as
// shared pointers, which the accessors then dereference. The text in `what` brings its own
// article: "raw value is not a list".
template <class T>
const T& Get(const std::variant<std::monostate, bool, int64_t, double, std::string, std::shared_ptr<const Raw::List>,
                                std::shared_ptr<const Raw::Map>, value::ValuePtr, base::NumberText>& v,
             std::string_view what) {
  const T* p = std::get_if<T>(&v);
  // The next line dereferences p, so this call must not return.
  if (p == nullptr) base::BrokenInvariant("raw value is not %s", what);
  return *p;
}

}  // namespace

Raw::Raw(value::ValuePtr node) {
  // A null pointer leaves v_ at its first alternative, so kind() gives kNull and not kNode. Code
  // that sees a node from this constructor need not test it for null.
  if (node != nullptr) v_ = std::move(node);
}

Raw Raw::FromValue(const base::Value& v) {
  switch (v.kind()) {
    case base::Value::Kind::kNull:
    case base::Value::Kind::kDuration:
    case base::Value::Kind::kRemove:
      return Raw();
    case base::Value::Kind::kBool:
      return Raw(v.bool_value());
    case base::Value::Kind::kInt:
      // Int and Int64 both end as kInt, so the two can't be told apart afterwards.
      return Raw(static_cast<int64_t>(v.int_value()));
    case base::Value::Kind::kInt64:
      return Raw(v.int64_value());
    case base::Value::Kind::kFloat:
      return Raw(v.float_value());
    case base::Value::Kind::kNumber:
      return Raw(v.number());
    case base::Value::Kind::kString:
    case base::Value::Kind::kBytes:
      // Bytes are taken over as they are, without any encoding, and come back from Literal as a
      // text.
      return Raw(v.string_value());
    case base::Value::Kind::kTimestamp:
      return Raw(v.timestamp_value().RFC3339Nano());
    case base::Value::Kind::kDate:
      return Raw(v.date_value().String());
    case base::Value::Kind::kUUID:
      return Raw(v.uuid_value().String());
    case base::Value::Kind::kEnum:
      return Raw(v.enum_value().text);
    case base::Value::Kind::kList: {
      List out;
      out.reserve(v.list()->size());
      // An element without a raw form becomes null but keeps its slot, so indexes still match the
      // source: 1, a duration, 3 gives 1, null, 3.
      for (const base::Value& e : *v.list()) out.push_back(FromValue(e));
      return Raw(std::move(out));
    }
    case base::Value::Kind::kVector: {
      List out;
      out.reserve(v.vector()->size());
      // emplace_back is needed because the constructor from double is explicit; push_back(d) would
      // not compile. A whole number such as 2.0 stays a float.
      for (double d : *v.vector()) out.emplace_back(d);
      return Raw(std::move(out));
    }
    case base::Value::Kind::kObject: {
      Map out;
      // The result is sorted by key, so the order of the source object is lost here.
      for (const auto& [k, e] : *v.object()) out.insert_or_assign(k, FromValue(e));
      return Raw(std::move(out));
    }
  }
  // Each case above returns; this line only catches a kind outside the enum and treats it as null.
  return Raw();
}

bool Raw::bool_value() const { return Get<bool>(v_, "a boolean"); }
int64_t Raw::int_value() const { return Get<int64_t>(v_, "an integer"); }
double Raw::float_value() const { return Get<double>(v_, "a float"); }
const std::string& Raw::string_value() const { return Get<std::string>(v_, "a text"); }
// The reference points into the shared list, so it stays valid only while this Raw or a copy of it
// still holds that list. The same goes for map().
const Raw::List& Raw::list() const { return *Get<std::shared_ptr<const List>>(v_, "a list"); }
const Raw::Map& Raw::map() const { return *Get<std::shared_ptr<const Map>>(v_, "a map"); }
const value::ValuePtr& Raw::node() const { return Get<value::ValuePtr>(v_, "a node"); }
const base::NumberText& Raw::number() const { return Get<base::NumberText>(v_, "a number kept as text"); }

// Two empty answers have to be kept apart: a raw null gives an optional that holds a null value,
// while a node gives no value at all.
std::optional<base::Value> Raw::Literal() const {
  switch (kind()) {
    case Kind::kNull:
      return base::Value();
    case Kind::kBool:
      return base::Value(bool_value());
    case Kind::kInt:
      return base::Value(int_value());
    case Kind::kFloat:
      return base::Value(float_value());
    case Kind::kString:
      return base::Value(string_value());
    case Kind::kList: {
      base::List out;
      out.reserve(list().size());
      for (const Raw& e : list()) {
        std::optional<base::Value> c = e.Literal();
        // One node discards the whole conversion: [1, $x] gives nothing, not [1], and the check
        // passes up through each enclosing list or map.
        if (!c) return std::nullopt;
        out.push_back(std::move(*c));
      }
      return base::Value(std::move(out));
    }
    case Kind::kMap: {
      base::Object out;
      for (const auto& [k, e] : map()) {
        std::optional<base::Value> c = e.Literal();
        if (!c) return std::nullopt;
        out.Set(k, std::move(*c));
      }
      return base::Value(std::move(out));
    }
    case Kind::kNumber:
      return base::Value(number());
    case Kind::kNode:
      return std::nullopt;
  }
  return std::nullopt;
}

std::string Raw::TypeName() const {
  switch (kind()) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int64";
    case Kind::kFloat:
      return "float64";
    case Kind::kString:
      return "string";
    case Kind::kList:
      return "[]interface {}";
    case Kind::kMap:
      return "map[string]interface {}";
    case Kind::kNode:
      // Other kinds have fixed names; for a node the name depends on the concrete node, so the
      // formatter is asked.
      return base::Sprintf("%T", node());
    case Kind::kNumber:
      return "json.Number";
  }
  return "<nil>";
}

// The spec is handed down to the elements of lists and maps, while brackets, separators and keys
// are written plain. A map with key a holding the list 1, null prints as "map[a:[1 <nil>]]".
void GoFormat(base::Printer& p, const Raw& v, const base::FormatSpec& spec) {
  switch (v.kind()) {
    case Raw::Kind::kNull:
      p.Write("<nil>");
      return;
    case Raw::Kind::kBool:
      p.Bool(v.bool_value(), spec);
      return;
    case Raw::Kind::kInt:
      p.Int(v.int_value(), spec, "int64");
      return;
    case Raw::Kind::kFloat:
      p.Float(v.float_value(), 64, spec);
      return;
    case Raw::Kind::kNumber:
      // The text is written unchanged, so the spec has no effect on it and no digits are lost.
      p.Write(v.number().text);
      return;
    case Raw::Kind::kString:
      base::FormatArg(v.string_value()).Format(p, spec);
      return;
    case Raw::Kind::kList: {
      p.Write("[");
      bool first = true;
      for (const Raw& e : v.list()) {
        if (!first) p.Write(" ");
        first = false;
        GoFormat(p, e, spec);
      }
      p.Write("]");
      return;
    }
    case Raw::Kind::kMap: {
      p.Write("map[");
      bool first = true;
      for (const auto& [k, e] : v.map()) {
        if (!first) p.Write(" ");
        first = false;
        p.Write(k);
        p.Write(":");
        GoFormat(p, e, spec);
      }
      p.Write("]");
      return;
    }
    case Raw::Kind::kNode:
      base::FormatArg(v.node()).Format(p, spec);
      return;
  }
}

}  // namespace tessaro::template_
