#pragma once

// Data types in plans: one process-wide Registry turns the data types of the
// value model into DataType messages and back. Every data-type kind is
// registered at start-up with an encoder and a decoder; a message's decoder
// is the one filed under the case of `kind` that it sets.
//
//   BASE_ASSIGN_OR_RETURN(step::Object vars, stepdatatype::Default().ObjectToProto(ctx, entries));
//   BASE_ASSIGN_OR_RETURN(value::DataTypePtr t, stepdatatype::Default().FromProto(ctx, &msg));
//
// Registrations happen on one thread during start-up; afterwards the registry
// is only read, by any number of threads.

#include <functional>
#include <memory>
#include <vector>

#include "core/engineapi/request/context.h"
#include "core/execution/graph/graph.h"
#include "core/operation/node/value/builtin.h"
#include "core/operation/node/value/value.h"
#include "core/plan/converter/converter.h"
#include "core/plan/step/step.h"
#include "lib/base/result.h"

namespace tessaro::stepdatatype {

// What object types need of the node registry, which builds on this package:
// default values are nodes.
class NodeConverter {
 public:
  virtual ~NodeConverter() = default;
  virtual base::Result<std::unique_ptr<step::Node>> ToProto(const request::Context& ctx,
                                                            const graph::NodePtr& node) const = 0;
  virtual base::Result<graph::NodePtr> FromProto(const request::Context& ctx, const step::Node* msg) const = 0;
};

class Registry : public converter::Proto<value::DataType, step::DataType> {
 public:
  Registry();
  // Registered functions refer to the registry itself.
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // No data type: no message.
  base::Result<std::unique_ptr<step::DataType>> ToProto(const request::Context& ctx,
                                                        const value::DataTypePtr& type) const;
  // No message, or one without a case: no data type.
  base::Result<value::DataTypePtr> FromProto(const request::Context& ctx, const step::DataType* msg) const;
  // The object message of an object type (an empty one for no entries).
  base::Result<step::Object> ObjectToProto(const request::Context& ctx,
                                           const std::vector<value::ObjectEntry>& entries) const;
  // The entries of an object message; none for no message.
  base::Result<std::vector<value::ObjectEntry>> ObjectFromProto(const request::Context& ctx,
                                                                const step::Object* msg) const;
};

// The process-wide registry.
Registry& Default();

template <class K>
using ToFunc = std::function<base::Result<step::DataType>(const request::Context&, const K&)>;
template <class K>
using FromFunc = std::function<base::Result<std::shared_ptr<const K>>(const request::Context&, const step::DataType&)>;

// Registers the exact kind of `sample` (K may be an interface that the sample
// implements): `to` writes its case, `from` reads the case that the sample's
// message sets. A sample that cannot be encoded ends the process; no round
// trip is made.
template <class K>
void RegisterKind(Registry& r, std::shared_ptr<const K> sample, ToFunc<K> to, FromFunc<K> from) {
  const std::type_info& want = typeid(*sample);
  std::string want_name(sample->TypeName());
  auto encode = [to = std::move(to), &want, want_name](
                    const request::Context& ctx,
                    const value::DataTypePtr& v) -> base::Result<std::unique_ptr<step::DataType>> {
    if (typeid(*v) != want) return base::Errorf("unexpected type %T want %s", *v, want_name);
    BASE_ASSIGN_OR_RETURN(step::DataType msg, to(ctx, static_cast<const K&>(*v)));
    return std::make_unique<step::DataType>(std::move(msg));
  };
  auto decode = [from = std::move(from)](const request::Context& ctx,
                                         const step::DataType& msg) -> base::Result<value::DataTypePtr> {
    BASE_ASSIGN_OR_RETURN(std::shared_ptr<const K> k, from(ctx, msg));
    return value::DataTypePtr(std::move(k));
  };
  r.MustRegister(request::Context(), sample, std::move(encode), std::move(decode));
}

// ---- the data-type kinds of the value model ----

// Object types (case `object`); default values go through `nodes`.
void RegisterObject(Registry& r, const NodeConverter& nodes);
// List types (case `list`).
void RegisterList(Registry& r);
// The following register the scalar layer's kinds by a sample of each.
// Built-in scalars by name (case `scalar`), read back from ColumnScalars().
void RegisterScalar(Registry& r, std::shared_ptr<const value::Scalar> sample);
// Scalars with size (case `scalar_with_size`), rebuilt by value::NewWithSize.
void RegisterScalarWithSize(Registry& r, std::shared_ptr<const value::WithSize> sample);
// Built-in enums by name (case `enum`), read back from BuiltinEnums().
void RegisterEnum(Registry& r, std::shared_ptr<const value::Enum> sample);
// User-defined enums (case `user_enum`), rebuilt by value::NewUserEnum without
// a position.
void RegisterUserEnum(Registry& r, std::shared_ptr<const value::UserEnum> sample);
// Types that exist only inside CEL (case `cel_type`), in lib/cel's serialised
// form.
void RegisterCELOnlyType(Registry& r);

}  // namespace tessaro::stepdatatype
