/*
 * Rejects a connector whose generated Kotlin would exceed what the JVM can hold in a class or
 * method, with an error that tells the project what to change. Slot counts are worked out from the
 * Kotlin model alone: ParameterSlots sizes one type, and two further functions add up the widest
 * methods of a data class and of an operation. CheckJvmLimits compares these with the limits and
 * returns the first problem found.
 */
#include "sdkgen/kotlingen/jvm_limits.h"

#include <algorithm>
#include <functional>
#include <string>

#include "lib/base/format.h"

namespace tessaro::kotlingen {

namespace {

// One int mask a started 32 parameters with a default ($default methods),
// or properties seen (the plugin's constructor).
int Masks(int params) { return (params + 31) / 32; }

// How many properties of the class take two slots.
int WideProperties(const kotlinast::DataClass& dc) {
  int wide = 0;
  for (const kotlinast::FunctionParameter& p : dc.ConstructorParameters) {
    // A builder's optional property is an OptionalVariable, one reference.
    if (!(dc.HasBuilder && !p.IsRequired) && ParameterSlots(p.Type) == 2) ++wide;
  }
  return wide;
}

}  // namespace

// Only a non-null Double or Long is passed as a two-slot primitive. A nullable one is boxed, and a
// type with type parameters is a reference, so each takes one slot.
int ParameterSlots(const kotlinast::TypeSpecification& type) {
  if (type.IsNullable || !type.TypeParameters.empty()) return 1;
  return type.Name == "Double" || type.Name == "Long" ? 2 : 1;
}

// Ten properties, two of them non-null Long in a class without a builder, take 1 + 10 + 2 + 1 + 1
// = 15 slots. With one-slot properties only, 245 of them reach 1 + 245 + 8 + 1 = 255.
int DataClassSlots(const kotlinast::DataClass& dc) {
  const int properties = static_cast<int>(dc.ConstructorParameters.size());
  // copy$default(instance, properties…, masks…, marker) and
  // <init>(this, seen…, properties…, marker) alike.
  return 1 + properties + WideProperties(dc) + Masks(properties) + 1;
}

int OperationFunctionSlots(const OperationData& op) {
  const auto& variables = op.VariablesClassOrUnit.DataClass;
  // An operation without variables has no class here; zero keeps it under the limit.
  if (!variables) return 0;
  int required = 0;
  int required_slots = 0;
  for (const kotlinast::FunctionParameter& p : variables->ConstructorParameters) {
    // Optional variables are set inside the builder block, so they aren't parameters of execute.
    if (variables->HasBuilder && !p.IsRequired) continue;
    ++required;
    required_slots += ParameterSlots(p.Type);
  }
  // execute(receiver, variables…, continuation) without a builder; with one,
  // execute$default(receiver, required…, block, continuation, masks…, marker).
  if (!variables->HasBuilder) return 1 + required_slots + 1;
  // The block has a default too, hence the `required + 1`. Three required variables, one a
  // non-null Long, give 1 + 4 + 1 + 1 + 1 + 1 = 9; with 32 required ones a second mask is needed.
  return 1 + required_slots + 1 + 1 + Masks(required + 1) + 1;
}

base::Error CheckJvmLimits(const ConnectorRootData& data) {
  if (data.OperationCount() > kMaxOperations) {
    return base::Errorf(
        "the connector %q has %d operations, past the %d its Kotlin package holds: the class implementing the "
        "connector (%sImpl) names every operation in its constant pool, of at most 65,535 entries; split the "
        "operations among connectors",
        data.Connector.Name, data.OperationCount(), kMaxOperations, data.Connector.KotlinClass);
  }
  for (const kotlinast::EnumClass& e : data.Enums) {
    if (static_cast<int>(e.Values.size()) > kMaxEnumValues) {
      return base::Errorf(
          "the Kotlin enum class %s has %d values, past the %d an enum class holds: its static initializer creates "
          "every value in one method, of at most 65,535 bytes of bytecode; the connector can use an enum of at most "
          "%d values",
          e.Name, e.Values.size(), kMaxEnumValues, kMaxEnumValues);
    }
  }
  // Shared by the checks below, which write it only while it is empty, so the first class found is
  // the one reported.
  base::Error err;
  // `remedy` says what the project can change: the class holds a selection
  // set, an operation's variables or a table's key.
  std::function<void(const std::string&, const kotlinast::DataClass&, const std::string&)> check =
      [&](const std::string& outer, const kotlinast::DataClass& dc, const std::string& remedy) {
        // Nested classes are named by their path, such as `Outer.Data.Item`; an empty `outer`
        // leaves the bare name, as for keys.
        const std::string name = outer.empty() ? dc.Name : outer + "." + dc.Name;
        const int slots = DataClassSlots(dc);
        if (!err && slots > kMaxParameterSlots) {
          err = base::Errorf(
              "the Kotlin class %s has %d properties (%d of them a non-null Double or Long, which take two "
              "parameter slots), so its constructor and copy take %d parameter slots with one for every 32 "
              "properties and two more, past the JVM's limit of %d a method: %s",
              name, dc.ConstructorParameters.size(), WideProperties(dc), slots, kMaxParameterSlots, remedy);
        }
        // The lambda calls itself through the std::function variable it captures by reference,
        // which `auto` wouldn't allow.
        for (const kotlinast::DataClass& inner : dc.NestedDataClasses) check(name, inner, remedy);
      };
  for (const OperationData& op : data.Operations) {
    if (op.VariablesClassOrUnit.DataClass) {
      check(op.KotlinClass, *op.VariablesClassOrUnit.DataClass,
            base::Sprintf("declare fewer variables in %s", op.Name));
    }
    if (op.DataClassOrUnit.DataClass) {
      check(op.KotlinClass, *op.DataClassOrUnit.DataClass, "select fewer fields in that selection set");
    }
    // Returning before the execute check reports an oversized class first, with its own remedy.
    if (err) return err;
    // A count above the limit implies a variables class, since operations without one count as
    // zero, so the dereference below has a value.
    if (const int slots = OperationFunctionSlots(op); slots > kMaxParameterSlots) {
      const auto& variables = *op.VariablesClassOrUnit.DataClass;
      // "Three more" are the receiver, the continuation and the marker; without a builder only the
      // first two remain.
      return base::Errorf(
          "the Kotlin function %s.execute takes %d parameter slots, past the JVM's limit of %d a method: it passes "
          "the operation's %d required variables (a non-null Double or Long in two slots)%s; declare fewer "
          "required variables in %s",
          op.KotlinClass, slots, kMaxParameterSlots, variables.RequiredConstructorParameters().size(),
          variables.HasBuilder ? ", the builder block, one slot for every 32 parameters and three more"
                               : " and two more",
          op.Name);
    }
  }
  for (const kotlinast::DataClass& key : data.Keys) {
    check("", key, "a key class holds the fields of its table's primary key: give the table a key of fewer fields");
  }
  return err;
}

}  // namespace tessaro::kotlingen
