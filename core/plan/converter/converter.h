#pragma once

// Two-way converters between a program-side interface (graph nodes, data
// types) and a plan message type. An encoder is chosen by the exact kind of
// the program-side value (its dynamic C++ type), a decoder by a key computed
// from the message, so that a kind joins a plan format by registration alone.
//
//   converter::Proto<graph::Node, step::Node> main("...", converter::OneofKey<step::Node>("kind"));
//   main.MustRegister(ctx, sample, encode, decode);
//   BASE_ASSIGN_OR_RETURN(std::unique_ptr<step::Node> msg, main.ToProto(ctx, node));
//
// Converters are filled at start-up, on one thread; afterwards their tables
// are only read, by any number of threads at once.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>

#include "core/engineapi/request/context.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/message.h"
#include "lib/base/error.h"
#include "lib/base/exit.h"
#include "lib/base/format.h"
#include "lib/base/result.h"

namespace tessaro::converter {

// The name of the field set in the oneof `oneof` of `msg`; empty when none is
// set (or the message has no such oneof).
std::string SetCase(const google::protobuf::Message& msg, std::string_view oneof);

// A key function: the set case of the oneof `oneof`.
template <class P>
std::function<std::string(const P&)> OneofKey(std::string oneof) {
  return [oneof = std::move(oneof)](const P& msg) { return SetCase(msg, oneof); };
}

template <class G, class P>
class Proto {
 public:
  using GPtr = std::shared_ptr<const G>;
  using MessagePtr = std::unique_ptr<P>;
  // An encoder: the value's message, possibly absent, or an error.
  using ToProtoFunc = std::function<base::Result<MessagePtr>(const request::Context&, const GPtr&)>;
  // A decoder: the value, possibly absent, or an error.
  using FromProtoFunc = std::function<base::Result<GPtr>(const request::Context&, const P&)>;
  using ProtoKey = std::function<std::string(const P&)>;

  // `type_name` is what %T prints for this converter in registration
  // failures.
  Proto(std::string type_name, ProtoKey key) : type_name_(std::move(type_name)), protoKey_(std::move(key)) {}

  // No value: no message and no error. Otherwise the encoder registered for
  // the value's exact kind.
  base::Result<MessagePtr> ToProto(const request::Context& ctx, const GPtr& v) const {
    if (v == nullptr) return MessagePtr();
    auto it = toProto_.find(std::type_index(typeid(*v)));
    if (it == toProto_.end()) return base::Errorf("ToProto(%T) no toProto converter registered", *v);
    base::Result<MessagePtr> msg = it->second(ctx, v);
    if (!msg.ok()) return base::Errorf("ToProto(%#v) failed to convert to proto: %w", *v, msg.error());
    return msg;
  }

  // No message: no value and no error. Otherwise the decoder registered under
  // the message's key.
  base::Result<GPtr> FromProto(const request::Context& ctx, const P* msg) const {
    if (msg == nullptr) return GPtr();
    std::string key = protoKey_(*msg);
    auto it = fromProto_.find(key);
    if (it == fromProto_.end()) {
      // The decoder gives no value on a failure, hence "<nil>" for its kind.
      return base::Errorf("FromProto(%T) no fromProto converter registered at key: %v", nullptr, key);
    }
    base::Result<GPtr> v = it->second(ctx, *msg);
    if (!v.ok()) {
      return base::Errorf("FromProto(%T) failed to convert from proto: %w\nProto: %v", nullptr, v.error(),
                          msg->DebugString());
    }
    return v;
  }

  // Files `to` under the sample's exact kind and `from` under the key of the
  // sample's message, replacing earlier entries. A sample that `to` cannot
  // encode ends the process.
  void MustRegister(const request::Context& ctx, const GPtr& sample, ToProtoFunc to, FromProtoFunc from) {
    if (sample == nullptr) base::BrokenInvariant("%s.Register: no sample", type_name_);
    base::Result<MessagePtr> msg = to(ctx, sample);
    if (!msg.ok()) {
      base::BrokenInvariant("%s.Register(%T): failed to convert to proto: %v", type_name_, *sample, msg.error());
    }
    std::string key = *msg != nullptr ? protoKey_(**msg) : protoKey_(P());
    toProto_[std::type_index(typeid(*sample))] = std::move(to);
    fromProto_[std::move(key)] = std::move(from);
  }

  std::string Key(const P& msg) const { return protoKey_(msg); }

 private:
  std::string type_name_;
  ProtoKey protoKey_;
  std::unordered_map<std::type_index, ToProtoFunc> toProto_;
  std::unordered_map<std::string, FromProtoFunc> fromProto_;
};

}  // namespace tessaro::converter
