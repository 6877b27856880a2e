#pragma once

// The JVM's limits on the classes a Kotlin package compiles into, and the
// check that refuses, before the first file is written, a package one of
// whose classes would pass one: the compiler writes such a class (or stops
// with "Method too large"), and the JVM refuses to load it.
//
// Where each limit lies (the Kotlin compiler's code and the serialization
// plugin's; the numbers are what CheckJvmLimits holds the package to):
//
// - 255 parameter slots a method (this included): a data class's copy$default
//   passes the instance, every property, one int mask per 32 properties and
//   a marker, and the serialization plugin's constructor passes the same
//   (this, one int per 32 properties, the properties, a marker). A property
//   takes one slot, a non-null Double or Long two. A plain class instead of a
//   data class would drop copy but keep that constructor, so no class shape
//   takes more properties: a wider class is refused. The functions of an
//   operation with a builder (ref, execute, flow) take the receiver, the
//   required variables, the block, execute a continuation, and in their
//   $default forms one int per 32 parameters and a marker.
// - 4,094 values an enum class: its static initializer creates every entry
//   (at most 16 bytes of bytecode each, plus 16 to store the arrays) in one
//   method of at most 65,535 bytes; the entries' array and the serializer
//   object's map of renamed entries (14 bytes each) stay below that.
// - kMaxOperations operations a connector: the connector's implementation
//   class has a getter per operation, six constant-pool entries each (its
//   name, descriptor, the method it calls and the property's metadata), in
//   a pool of at most 65,535 entries; the interface four. The operations
//   themselves are made in groups of kOperationsPerGroup, each group a
//   class of its own (22 entries and 19 bytes of its constructor an
//   operation), so no class grows with the connector past that.

#include <string_view>

#include "lib/base/error.h"
#include "sdkgen/kotlingen/kotlinast/kotlinast.h"
#include "sdkgen/kotlingen/template_data.h"

namespace tessaro::kotlingen {

inline constexpr int kMaxParameterSlots = 255;
inline constexpr int kMaxEnumValues = 4094;
// Six entries an operation would allow 10,900; the rest is room for a
// compiler that spends one more.
inline constexpr int kMaxOperations = 10000;

// The slots a value of the type takes as a parameter: two for a non-null
// Double or Long (a JVM double or long), one for anything else (a reference,
// an int or a boolean).
int ParameterSlots(const kotlinast::TypeSpecification& type);

// The most parameter slots a method of the class takes: its copy$default and
// the serialization plugin's constructor.
int DataClassSlots(const kotlinast::DataClass& dc);

// The most parameter slots one of the operation's functions takes (its
// ref, execute and flow, with their $default forms), 0 without variables.
int OperationFunctionSlots(const OperationData& op);

// Every class of the package within the limits above; else the first class
// past one, named with its count and the limit.
base::Error CheckJvmLimits(const ConnectorRootData& data);

}  // namespace tessaro::kotlingen
