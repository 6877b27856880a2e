/*
 * Reads by reflection which member of a named oneof a message has set, so the same code serves
 * generated message types without their headers.
 */
#include "core/plan/converter/converter.h"

namespace tessaro::converter {

std::string SetCase(const google::protobuf::Message& msg, std::string_view oneof) {
  const google::protobuf::OneofDescriptor* o =
      msg.GetDescriptor()->FindOneofByName(std::string(oneof));
  if (o == nullptr) return "";
  const google::protobuf::FieldDescriptor* f = msg.GetReflection()->GetOneofFieldDescriptor(msg, o);
  return f == nullptr ? "" : f->name();
}

}  // namespace tessaro::converter
