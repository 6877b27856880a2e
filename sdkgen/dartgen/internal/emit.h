#pragma once

// The fragments the Dart generator's files share: operation.cc writes the
// operation files, library.cc the library file and the README.

#include <string>
#include <string_view>

#include "sdkgen/dartgen/dartgen.h"
#include "sdkgen/model/code_writer.h"

namespace tessaro::dartgen::internal {

// The expression reading `field` from `json`, and the one writing it (the
// field's Dart name `x`); the flag says the field belongs to a class under an
// operation's variables.
std::string GetFromJson(const FieldInfo& field, bool is_var);
std::string GetToJson(const FieldInfo& field, bool is_var, std::string_view x);

// One generated class: fields, fromJson, toJson and the constructor.
void DataClass(sdkmodel::CodeWriter& w, const DartTypeInfo& type);

// Text inside a single-quoted Dart string literal.
std::string DartString(std::string_view text);

}  // namespace tessaro::dartgen::internal
