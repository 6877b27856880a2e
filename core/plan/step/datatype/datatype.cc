/*
 * Turns data types into plan messages and back through encoder and decoder pairs that the Register
 * functions file in a Registry. Objects and lists call back into the same registry for their
 * parts, so nested types convert by recursion, and an object's default values go out to the node
 * converter. Built-in scalars and enums are stored by name and looked up again on reading, while
 * user enums and CEL types carry their whole definition. A kind has to be registered before a type
 * that contains it is converted.
 */
#include "core/plan/step/datatype/datatype.h"

#include <utility>

#include "core/cel/bindings/bindings.h"
#include "lib/cel/serialize.h"

namespace tessaro::stepdatatype {

Registry::Registry()
    : converter::Proto<value::DataType, step::DataType>("*converter.Proto[value.DataType,*step.DataType]",
                                                        converter::OneofKey<step::DataType>("kind")) {}

base::Result<std::unique_ptr<step::DataType>> Registry::ToProto(const request::Context& ctx,
                                                                const value::DataTypePtr& type) const {
  // The qualified call reaches the base converter; an unqualified one would find this method again
  // and recurse without end.
  return Proto::ToProto(ctx, type);
}

base::Result<value::DataTypePtr> Registry::FromProto(const request::Context& ctx, const step::DataType* msg) const {
  // A message without a case has no key to find a decoder by, so it is answered here. RegisterList
  // depends on this to read back a list without an element type.
  if (msg == nullptr || msg->kind_case() == step::DataType::KIND_NOT_SET) return value::DataTypePtr();
  return Proto::FromProto(ctx, msg);
}

// Goes through the general ToProto, so it needs the encoder that RegisterObject files and fails
// with whatever error a nested type or default value gives.
base::Result<step::Object> Registry::ObjectToProto(const request::Context& ctx,
                                                   const std::vector<value::ObjectEntry>& entries) const {
  BASE_ASSIGN_OR_RETURN(std::unique_ptr<step::DataType> msg,
                        ToProto(ctx, std::make_shared<const value::Object>(entries)));
  // Only a misregistered object encoder writes another case; refuse it rather
  // than lose the entries.
  if (msg == nullptr || !msg->has_object()) {
    return base::Errorf("object type encoded as %q", msg == nullptr ? "" : Key(*msg));
  }
  return std::move(*msg->mutable_object());
}

base::Result<std::vector<value::ObjectEntry>> Registry::ObjectFromProto(const request::Context& ctx,
                                                                        const step::Object* msg) const {
  step::DataType wrapped;
  // Both branches set the object case. If it stayed unset for a null msg, FromProto would return a
  // null type and the cast below would report an error instead of giving no entries.
  if (msg != nullptr) *wrapped.mutable_object() = *msg;
  else wrapped.mutable_object();
  BASE_ASSIGN_OR_RETURN(value::DataTypePtr t, FromProto(ctx, &wrapped));
  const auto* obj = dynamic_cast<const value::Object*>(t.get());
  if (obj == nullptr) return base::Errorf("object message decoded as %T", t);
  return obj->Entries;
}

Registry& Default() {
  // Never deleted, so it stays usable while other statics are destroyed at exit. It starts out
  // empty and converts nothing until kinds are registered.
  static auto* r = new Registry();
  return *r;
}

// The stored functions hold r and nodes by reference, so both must live as long as conversions are
// made. The sample has no entries, so registering it needs neither other kinds nor a working node
// converter.
void RegisterObject(Registry& r, const NodeConverter& nodes) {
  RegisterKind<value::Object>(
      r, std::make_shared<const value::Object>(),
      [&r, &nodes](const request::Context& ctx, const value::Object& o) -> base::Result<step::DataType> {
        step::DataType msg;
        // This sets the object case even when the loop adds no fields; without it an empty object
        // would read back as no data type.
        step::Object* obj = msg.mutable_object();
        for (const value::ObjectEntry& e : o.Entries) {
          step::Object::Field* f = obj->add_fields();
          f->set_name(e.Name);
          BASE_ASSIGN_OR_RETURN(std::unique_ptr<step::DataType> type, r.ToProto(ctx, e.Type));
          // The message takes ownership of the released pointer. An entry without a type gives
          // null here, which leaves the field unset, and the decoder maps that back to a null
          // type.
          f->set_allocated_type(type.release());
          f->set_not_null(e.NonNull);
          if (e.DefaultValue != nullptr) {
            BASE_ASSIGN_OR_RETURN(std::unique_ptr<step::Node> def, nodes.ToProto(ctx, e.DefaultValue));
            f->set_allocated_default_value(def.release());
          }
          f->set_retired(e.Retired);
          f->set_redacted(e.Redacted);
        }
        return msg;
      },
      [&r, &nodes](const request::Context& ctx,
                   const step::DataType& msg) -> base::Result<std::shared_ptr<const value::Object>> {
        std::vector<value::ObjectEntry> entries;
        for (const step::Object::Field& f : msg.object().fields()) {
          // The encoder does not write an entry's Position, so a decoded entry has none.
          value::ObjectEntry e;
          e.Name = f.name();
          BASE_ASSIGN_OR_RETURN(e.Type, r.FromProto(ctx, f.has_type() ? &f.type() : nullptr));
          e.NonNull = f.not_null();
          if (f.has_default_value()) {
            BASE_ASSIGN_OR_RETURN(e.DefaultValue, nodes.FromProto(ctx, &f.default_value()));
          }
          e.Retired = f.retired();
          e.Redacted = f.redacted();
          entries.push_back(std::move(e));
        }
        return std::make_shared<const value::Object>(std::move(entries));
      });
}

void RegisterList(Registry& r) {
  RegisterKind<value::List>(
      r, std::make_shared<const value::List>(nullptr),
      [&r](const request::Context& ctx, const value::List& l) -> base::Result<step::DataType> {
        step::DataType msg;
        BASE_ASSIGN_OR_RETURN(std::unique_ptr<step::DataType> elem, r.ToProto(ctx, l.Elem));
        // A oneof case cannot hold an absent message: an element type of
        // none is an element message without a case, which reads as none.
        if (elem != nullptr) msg.set_allocated_list(elem.release());
        else msg.mutable_list();
        // The flag sits beside the list case on the outer message, since the case itself holds the
        // element's own DataType. In a list of lists each level therefore keeps its own flag.
        msg.set_not_null_elements(l.ElemNonNull);
        return msg;
      },
      [&r](const request::Context& ctx, const step::DataType& msg) -> base::Result<std::shared_ptr<const value::List>> {
        BASE_ASSIGN_OR_RETURN(value::DataTypePtr elem, r.FromProto(ctx, &msg.list()));
        return std::make_shared<const value::List>(std::move(elem), msg.not_null_elements());
      });
}

namespace {

// Returns the shared instance from the table, not a copy, so a decoded built-in scalar is the same
// object as the table's. An unknown name is an error, never a null result.
base::Result<std::shared_ptr<const value::Scalar>> LookUpScalar(const std::string& name) {
  const auto& scalars = value::ColumnScalars();
  auto it = scalars.find(name);
  if (it == scalars.end()) return base::Errorf("scalar %s is not defined", name);
  return it->second;
}

}  // namespace

void RegisterScalar(Registry& r, std::shared_ptr<const value::Scalar> sample) {
  RegisterKind<value::Scalar>(
      r, std::move(sample),
      [](const request::Context&, const value::Scalar& s) -> base::Result<step::DataType> {
        step::DataType msg;
        msg.set_scalar(s.Name());
        return msg;
      },
      [](const request::Context&, const step::DataType& msg) { return LookUpScalar(msg.scalar()); });
}

void RegisterScalarWithSize(Registry& r, std::shared_ptr<const value::WithSize> sample) {
  RegisterKind<value::WithSize>(
      r, std::move(sample),
      [](const request::Context&, const value::WithSize& s) -> base::Result<step::DataType> {
        step::DataType msg;
        std::shared_ptr<const value::Scalar> scalar = s.Scalar();
        // Scalar() is checked because it may return null, and Name() must not be called through
        // that.
        msg.mutable_scalar_with_size()->set_scalar(scalar == nullptr ? "" : scalar->Name());
        msg.mutable_scalar_with_size()->set_size(s.Size());
        return msg;
      },
      [](const request::Context&, const step::DataType& msg) -> base::Result<std::shared_ptr<const value::WithSize>> {
        BASE_ASSIGN_OR_RETURN(std::shared_ptr<const value::Scalar> scalar,
                              LookUpScalar(msg.scalar_with_size().scalar()));
        return value::NewWithSize(std::move(scalar), msg.scalar_with_size().size());
      });
}

void RegisterEnum(Registry& r, std::shared_ptr<const value::Enum> sample) {
  RegisterKind<value::Enum>(
      r, std::move(sample),
      [](const request::Context&, const value::Enum& e) -> base::Result<step::DataType> {
        step::DataType msg;
        // The trailing underscore is how protobuf's C++ code spells a field named after a keyword.
        msg.set_enum_(e.Name());
        return msg;
      },
      [](const request::Context&, const step::DataType& msg) -> base::Result<std::shared_ptr<const value::Enum>> {
        const auto& enums = value::BuiltinEnums();
        auto it = enums.find(msg.enum_());
        if (it == enums.end()) return base::Errorf("enum %s is not defined", msg.enum_());
        return it->second;
      });
}

void RegisterUserEnum(Registry& r, std::shared_ptr<const value::UserEnum> sample) {
  RegisterKind<value::UserEnum>(
      r, std::move(sample),
      [](const request::Context&, const value::UserEnum& e) -> base::Result<step::DataType> {
        step::DataType msg;
        msg.mutable_user_enum()->set_name(e.Name());
        // The values travel with the name because there is no table to look a user's enum up in;
        // their order is kept.
        for (const std::string& v : e.SupportedValues()) msg.mutable_user_enum()->add_values(v);
        return msg;
      },
      [](const request::Context&, const step::DataType& msg) {
        const step::UserDefinedEnum& e = msg.user_enum();
        return value::NewUserEnum(e.name(), std::vector<std::string>(e.values().begin(), e.values().end()));
      });
}

void RegisterCELOnlyType(Registry& r) {
  // An absent CEL type cannot be converted: the sample carries one.
  RegisterKind<bindings::CELOnlyType>(
      r, std::make_shared<const bindings::CELOnlyType>(::cel::Type::Dyn()),
      [](const request::Context&, const bindings::CELOnlyType& t) -> base::Result<step::DataType> {
        step::DataType msg;
        *msg.mutable_cel_type() = ::cel::TypeToProto(t.Type);
        return msg;
      },
      [](const request::Context&,
         const step::DataType& msg) -> base::Result<std::shared_ptr<const bindings::CELOnlyType>> {
        // Parsing can fail on a malformed type: a LIST without its element parameter is refused,
        // and the error is passed on.
        BASE_ASSIGN_OR_RETURN(::cel::Type t, ::cel::TypeFromProto(msg.cel_type()));
        return std::make_shared<const bindings::CELOnlyType>(std::move(t));
      });
}

}  // namespace tessaro::stepdatatype
