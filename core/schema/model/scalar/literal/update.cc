// The update variants (`_update`): a column changed relative to its value
// (increment, decrement, list prepend, append, add, remove) instead of
// overwritten. Each input object gives one data::Update; a list of them is
// merged by the update list builder.
//
// With the preview flag transform_oneof (on unless switched off) one object
// holds one transform; a list of objects holds several. Date and timestamp
// updates and the list operations add and remove never combine.

#include "core/execution/graph/time/time.h"
#include "core/operation/node/data/data.h"
#include "core/schema/model/scalar/literal/variants_internal.h"
#include "core/schema/model/scalar/scalar.h"
#include "core/schema/model/template/servervalue/servervalue.h"

namespace tessaro::literal::internal {

namespace {

constexpr std::string_view kTransformOneOf = "transform_oneof";

bool TransformOneOf(const template_::ParseArgsInfo& info) {
  return (info.Env != nullptr ? info.Env : engineenv::DefaultEnv())->Has(kTransformOneOf);
}

using UpdatePtr = std::shared_ptr<data::Update>;

// Reads the keys of one update object; nothing after a conflict. The keys it
// did not read (also those after a conflict) are reported by the caller's
// check.
std::any ParseUpdate(const std::string& name, const template_::ParseArgsInfo& info, input::Map& m) {
  // inc and dec may be given as expressions too (inc_expr, dec_expr).
  static const auto* with_expr = new template_::TypePtr(template_::Variants::Make({servervalue::ExprServerValue()}));
  auto update = std::make_shared<data::Update>();
  std::optional<input::KeyValue> inc = m.AsValueE("inc", **with_expr);
  if (inc) update->Transforms.push_back(std::make_shared<const data::Inc>(inc->Value));
  if (std::optional<input::KeyValue> dec = m.AsValueE("dec", **with_expr)) {
    if (inc && TransformOneOf(info)) {
      m.AddErr(
          {ev::Message("%s_Update can contain one of inc or dec, but not both. To use multiple transforms, pass in a "
                       "list of %s_Update",
                       name, name)});
      return {};
    }
    update->Transforms.push_back(std::make_shared<const data::Dec>(dec->Value));
  }
  return update;
}

std::any ParseDateTimestampUpdate(const std::string& name, input::Map& m) {
  bool date_only = name == "Date";
  auto duration = [&](input::Map& nested) {
    auto d = std::make_shared<graphtime::DurationValue>();
    ParseDuration(nested, *d);
    d->IsDateOnly = date_only;
    return d;
  };
  auto update = std::make_shared<data::Update>();
  std::optional<input::Map> inc = m.Nested("inc");
  if (inc) update->Transforms.push_back(std::make_shared<const data::Inc>(duration(*inc)));
  if (std::optional<input::Map> dec = m.Nested("dec")) {
    // One direction per object, whatever the preview flag says.
    if (inc) {
      m.AddErr(
          {ev::Message("%s_Update can contain one of inc or dec, but not both. To use multiple transforms, pass in a "
                       "list of %s_Update",
                       name, name)});
      return {};
    }
    update->Transforms.push_back(std::make_shared<const data::Dec>(duration(*dec)));
  }
  return update;
}

template <class T>
data::TransformPtr Make(value::ValuePtr v) {
  return std::make_shared<const T>(std::move(v));
}

std::any ParseListUpdate(const std::string& name, const template_::ParseArgsInfo& info, input::Map& m) {
  // When a key conflicts with a transform read before it: prepend never,
  // append under transform_oneof, add and remove always.
  enum class Conflict { kNever, kUnderFlag, kAlways };
  struct Key {
    const char* name;
    Conflict conflict;
    data::TransformPtr (*make)(value::ValuePtr);
  };
  static constexpr Key kKeys[] = {
      {"prepend", Conflict::kNever, &Make<data::Prepend>},
      {"append", Conflict::kUnderFlag, &Make<data::Append>},
      {"add", Conflict::kAlways, &Make<data::Add>},
      {"remove", Conflict::kAlways, &Make<data::Remove>},
  };
  auto update = std::make_shared<data::Update>();
  bool transformed = false;
  for (const Key& key : kKeys) {
    std::optional<input::KeyValue> v = m.AsValueE(key.name, *template_::SelfList());
    if (!v) continue;
    if (transformed &&
        (key.conflict == Conflict::kAlways || (key.conflict == Conflict::kUnderFlag && TransformOneOf(info)))) {
      m.AddErr(
          {ev::Message("%s_ListUpdate can contain one of prepend, append, add, or remove, but not multiple. To "
                       "use multiple transforms, pass in a list of %s_ListUpdate",
                       name, name)});
      return {};
    }
    update->Transforms.push_back(key.make(v->Value));
    transformed = true;
  }
  return update;
}

// The parse of one update input: the object's map (with `param` as its
// parameter), `read`, then the check of unread keys, which runs however
// `read` ends.
template <class F>
template_::ParseArgsFunc Parser(std::string type_name, scalar::ScalarPtr param, F read) {
  return [type_name = std::move(type_name), param = std::move(param), read = std::move(read)](
             const template_::ParseArgsInfo& info, const ev::Reporter& r, const template_::Raw& v) -> std::any {
    std::optional<input::Map> m = ObjectMap(type_name, param, info, r, v);
    if (!m) return {};
    std::any out = read(info, *m);
    m->Check();
    return out;
  };
}

}  // namespace

template_::ParseArgsFunc UpdateParser(std::string scalar_name) {
  return Parser(
      scalar_name + "_Update", scalar::Scalar::Named(scalar_name),
      [scalar_name](const template_::ParseArgsInfo& info, input::Map& m) { return ParseUpdate(scalar_name, info, m); });
}

template_::ParseArgsFunc DateTimestampUpdateParser(std::string scalar_name) {
  return Parser(scalar_name + "_Update", nullptr, [scalar_name](const template_::ParseArgsInfo&, input::Map& m) {
    return ParseDateTimestampUpdate(scalar_name, m);
  });
}

template_::ParseArgsFunc ListUpdateParser(std::string scalar_name) {
  return Parser(scalar_name + "_ListUpdate", scalar::Scalar::Named(scalar_name),
                [scalar_name](const template_::ParseArgsInfo& info, input::Map& m) {
                  return ParseListUpdate(scalar_name, info, m);
                });
}

}  // namespace tessaro::literal::internal
