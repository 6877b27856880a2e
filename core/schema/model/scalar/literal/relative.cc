// Relative times and dates (`_time`, `_date`): a timestamp or date computed
// from the request's (or a given one) when the operation runs, and the
// duration objects they and the date updates share.

#include <functional>
#include <map>

#include "core/operation/node/value/sql.h"
#include "core/schema/model/enum/enum.h"
#include "core/schema/model/scalar/literal/variants_internal.h"
#include "core/schema/model/scalar/scalar.h"

namespace tessaro::literal::internal {

namespace {

// What sets the two relative inputs apart.
struct RelativeParser {
  // The computed value is typed as this scalar, and its name also decides whether the computation
  // is date-only.
  scalar::ScalarPtr Scalar;
  enum_::EnumPtr TruncateType;
  // The key that starts from the request's time, "now" or "today"; `at` is the key that gives a
  // base instead, "at" or "on".
  std::string now;
  std::string at;
};

// Builds a Computed node from the input object. Nothing is calculated here; the node only holds
// the base, the durations and the truncation until the operation runs. Input that is no object
// gives an empty result.
std::any ParseRelative(const RelativeParser& p, const template_::ParseArgsInfo& info, const ev::Reporter& r,
                       const template_::Raw& raw) {
  std::optional<input::Map> m = ObjectMap(p.Scalar->Name() + "_Relative", nullptr, info, r, raw);
  if (!m) return {};
  bool date_only = p.Scalar->Name() == "Date";
  auto node = std::make_shared<graphtime::Computed>();
  node->IsDateOnly = date_only;
  // Only marks the key as given (and refuses anything but true): without a
  // base the computation starts at the request's time.
  m->AsTrue(p.now);
  if (auto v = m->AsValueE(p.at, *p.Scalar)) node->From = v->Value;
  // `add` and `sub` are both optional and may come together, each with its own duration.
  if (auto add = m->Nested("add")) {
    ParseDuration(*add, node->Add);
    node->Add.IsDateOnly = date_only;
  }
  if (auto sub = m->Nested("sub")) {
    ParseDuration(*sub, node->Sub);
    node->Sub.IsDateOnly = date_only;
  }
  if (auto v = m->AsValueE("truncateTo", *p.TruncateType)) node->TruncateTo = v->Value;
  // Comes after all the reads, because the check also covers keys that nobody has read. The node
  // is returned whatever the check finds.
  m->Check({input::ExactlyOneOf{{p.now, p.at}}});
  // The wrapper gives the computation the data type of the scalar.
  return value::ValuePtr(std::make_shared<const value::Of>(std::move(node), p.Scalar));
}

}  // namespace

// Reports input that is not an object and returns nullopt, on which callers return an empty value
// without a second report.
std::optional<input::Map> ObjectMap(std::string_view type_name, template_::ParamPtr param,
                                    const template_::ParseArgsInfo& info, const ev::Reporter& r,
                                    const template_::Raw& v) {
  if (!v.is_map()) {
    r({ev::Message("%s expected an input object (map[string]interface {}) but was %T %v", type_name, v, v)});
    return std::nullopt;
  }
  return input::Map(v.map(), std::move(param), info, r);
}

// Fills one field of `d` for each known key: {"days": 2, "hours": 3} sets Day and Hour and leaves
// the others as they were. An empty object fails the closing check.
void ParseDuration(input::Map& m, graphtime::DurationValue& d) {
  static const auto* units = new std::map<std::string, value::ValuePtr graphtime::DurationValue::*, std::less<>>{
      {"milliseconds", &graphtime::DurationValue::Millisecond},
      {"seconds", &graphtime::DurationValue::Second},
      {"minutes", &graphtime::DurationValue::Minute},
      {"hours", &graphtime::DurationValue::Hour},
      {"days", &graphtime::DurationValue::Day},
      {"weeks", &graphtime::DurationValue::Week},
      {"months", &graphtime::DurationValue::Month},
      {"years", &graphtime::DurationValue::Year},
  };
  std::vector<std::string> keys;
  // The keys are copied first, so that the loop does not walk m.Args while AsValueE works on the
  // same map.
  for (const auto& [key, raw] : m.Args) keys.push_back(key);
  for (const std::string& key : keys) {
    // The value is read before the unit is looked up, because the error for an unknown unit is
    // attached to the value read.
    std::optional<input::KeyValue> v = m.AsValueE(key, *scalar::Int());
    if (!v) continue;
    auto unit = units->find(key);
    if (unit == units->end()) {
      v->AddErr({ev::Message("unexpected interval: %v", key)});
      continue;
    }
    d.*(unit->second) = v->Value;
  }
  m.Check({input::NonEmpty{}});
}

std::any ParseTimestampRelative(const template_::ParseArgsInfo& info, const ev::Reporter& r, const template_::Raw& v) {
  // Built on the first parse and then kept, so the scalar and the enum are not fetched during
  // static initialisation.
  static const auto* parser = new RelativeParser{scalar::Timestamp(), enum_::TimestampIntervalEnum(), "now", "at"};
  return ParseRelative(*parser, info, r, v);
}

std::any ParseDateRelative(const template_::ParseArgsInfo& info, const ev::Reporter& r, const template_::Raw& v) {
  static const auto* parser = new RelativeParser{scalar::Date(), enum_::DateIntervalEnum(), "today", "on"};
  return ParseRelative(*parser, info, r, v);
}

}  // namespace tessaro::literal::internal
