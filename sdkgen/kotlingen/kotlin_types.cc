#include "sdkgen/kotlingen/kotlin_types.h"

#include <map>
#include <optional>
#include <string_view>

#include "lib/base/format.h"

namespace tessaro::kotlingen {

using kotlinast::DataClass;
using kotlinast::FunctionParameter;
using kotlinast::TypeSpecification;
using sdkmodel::FieldInfo;
using sdkmodel::TypeInfo;
using sdkmodel::TypeKind;

namespace {

constexpr std::string_view kSerializers = "com.halvorn.corvane.tessaro.serializers.";

}  // namespace

base::Result<TypeSpecification> KotlinTypeFromScalarName(std::string_view name, std::string_view date_class) {
  std::optional<sdkmodel::BuiltinScalar> scalar = sdkmodel::BuiltinScalarNamed(name);
  if (!scalar) return base::New("Unsupported scalar type: " + std::string(name));
  switch (*scalar) {
    case sdkmodel::BuiltinScalar::kInt:
      return TypeSpecification{.Name = "Int"};
    case sdkmodel::BuiltinScalar::kInt64:
      return TypeSpecification{.Name = "Long"};
    case sdkmodel::BuiltinScalar::kFloat:
      return TypeSpecification{.Name = "Double"};
    case sdkmodel::BuiltinScalar::kString:
      return TypeSpecification{.Name = "String"};
    case sdkmodel::BuiltinScalar::kBoolean:
      return TypeSpecification{.Name = "Boolean"};
    case sdkmodel::BuiltinScalar::kUUID:
      return TypeSpecification{.Name = "java.util.UUID",
                               .SerializerClass = std::string(kSerializers) + "UUIDSerializer"};
    case sdkmodel::BuiltinScalar::kTimestamp:
      return TypeSpecification{.Name = "com.halvorn.corvane.Timestamp",
                               .SerializerClass = std::string(kSerializers) + "TimestampSerializer"};
    case sdkmodel::BuiltinScalar::kDate: {
      TypeSpecification date{.Name = std::string(date_class)};
      if (date_class == kJavaTimeLocalDate) {
        date.SerializerClass = std::string(kSerializers) + "JavaTimeLocalDateSerializer";
      } else if (date_class == kKotlinxDatetimeLocalDate) {
        date.SerializerClass = std::string(kSerializers) + "KotlinxDatetimeLocalDateSerializer";
      }
      return date;
    }
    case sdkmodel::BuiltinScalar::kAny:
      return TypeSpecification{.Name = "com.halvorn.corvane.tessaro.AnyValue"};
    case sdkmodel::BuiltinScalar::kID:
      // The Kotlin package has no class for ID: an operation that uses it is
      // refused.
      break;
  }
  return base::New("Unsupported scalar type: " + std::string(name));
}

std::string KotlinTypeRegistry::ClassOf(const TypeInfo& type) {
  auto [it, fresh] = typeNames.emplace(type.Name, "");
  if (fresh) it->second = classes.Claim(sdkmodel::CamelName(type.Name, true, "_"));
  return it->second;
}

std::string KotlinComponentTypeNameFromPartialType(const FieldInfo& field) {
  std::string name = field.UpperCamelCaseName();
  // A response key of underscores only leaves no name: the class is named
  // after the selected type.
  if (name.empty() && field.FullTypeInfo != nullptr) name = field.FullTypeInfo->UpperCamelCaseName();
  if (name.empty()) name = "Selection";
  return sdkmodel::PrefixLeadingDigit(name + (field.IsList ? "Item" : ""), "_");
}

base::Result<TypeSpecification> KotlinTypeFromTypeKey(const TypeInfo& type, KotlinTypeRegistry& registry) {
  if (const std::string camel = type.UpperCamelCaseName(); !camel.ends_with("Key")) {
    return base::Errorf(
        "INTERNAL ERROR: expected Kotlin type name of TypeInfo with Kind==TypeKey and Name=%s to end with \"Key\", "
        "but got: %v",
        type.Name, camel);
  }
  std::string name = registry.ClassOf(type);
  registry.keyTypeInfos[name] = &type;
  return TypeSpecification{.Name = std::move(name)};
}

TypeSpecification KotlinTypeFromEnum(const TypeInfo& type, KotlinTypeRegistry& registry, bool wrap_enums) {
  std::string name = registry.ClassOf(type);
  registry.enumTypeInfos[name] = &type;
  if (!wrap_enums) return TypeSpecification{.Name = std::move(name)};
  registry.enumValueSerializers[name] = "EnumValueSerializer";
  TypeSpecification wrapped{.Name = "EnumValue", .SerializerClass = name + ".EnumValueSerializer"};
  wrapped.AppendTypeParameter(TypeSpecification{.Name = std::move(name)});
  return wrapped;
}

base::Result<TypeSpecification> KotlinComponentTypeFromFieldInfo(const FieldInfo& field, std::string_view date_class,
                                                                 bool wrap_enums, KotlinTypeRegistry& registry) {
  const TypeInfo* type = field.TypeInfo;
  if (type == nullptr) return base::Errorf("INTERNAL ERROR: expected typeInfo != nil, but got nil (fieldName=%v)", field.Name);
  switch (type->Kind) {
    case TypeKind::kPartial:
      if (field.FullTypeInfo == nullptr) {
        return base::Errorf("INTERNAL ERROR: expected fullTypeInfo != nil, but got nil (fieldName=%v, typeInfo.Name=%v)",
                            field.Name, type->Name);
      }
      return TypeSpecification{.Name = KotlinComponentTypeNameFromPartialType(field)};
    case TypeKind::kTypeKey:
      return KotlinTypeFromTypeKey(*type, registry);
    case TypeKind::kEnum:
      return KotlinTypeFromEnum(*type, registry, wrap_enums);
    case TypeKind::kNativeScalar:
    case TypeKind::kCustomScalar:
      return KotlinTypeFromScalarName(type->Name, date_class);
    default:
      return base::New("Unsupported typeInfo.Kind: " + std::string(sdkmodel::KindName(type->Kind)));
  }
}

base::Result<TypeSpecification> KotlinTypeFromFieldInfo(const FieldInfo& field, std::string_view date_class,
                                                        bool wrap_enums, KotlinTypeRegistry& registry) {
  BASE_ASSIGN_OR_RETURN(TypeSpecification component,
                        KotlinComponentTypeFromFieldInfo(field, date_class, wrap_enums, registry));
  if (!field.IsList) {
    component.IsNullable = field.IsNullable;
    return component;
  }
  // The model knows nothing of the elements' nullability: they are not null.
  TypeSpecification list{.Name = "List", .IsNullable = field.IsNullable};
  list.AppendTypeParameter(std::move(component));
  return list;
}

base::Result<FunctionParameter> NewKotlinFunctionParameterForFieldInfo(const FieldInfo& field,
                                                                       std::string_view date_class, bool wrap_enums,
                                                                       KotlinTypeRegistry& registry) {
  BASE_ASSIGN_OR_RETURN(TypeSpecification type, KotlinTypeFromFieldInfo(field, date_class, wrap_enums, registry));
  return FunctionParameter{.Name = field.Name, .Type = std::move(type), .IsRequired = !field.IsValueOptional()};
}

namespace {

// What a Variables class's properties may not be called: the builder's
// parameters and the names the operation's functions use beside them.
// `field` is the backing field inside the builder's setters.
constexpr std::string_view kVariablesReserved[] = {"block_", "value_", "ref", "querySubscriptionResult",
                                                   "_flow_filterNotNull", "_flow_map", "field"};

// What no property of a data class may be called: its companion object
// (the serialization plugin's, and the builder's), which the class's code
// names unqualified, and the first pieces of the qualified names its
// annotations and functions write (com.halvorn.….UUIDSerializer,
// java.util.UUID, kotlin.…, kotlinx.serialization.…).
constexpr std::string_view kPropertiesReserved[] = {"Companion", "com", "java", "kotlin", "kotlinx"};

// Whether the JVM accessors of a property keep its name: `isOpen` is read by
// isOpen() and written by setOpen(), `island` by getIsland().
bool StartsWithIsPrefix(std::string_view name) {
  return name.size() > 2 && name.starts_with("is") && !(name[2] >= 'a' && name[2] <= 'z');
}

std::string CapitalizeAscii(std::string name) {
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

// A property's name and the names of its JVM accessors (getter, and setter
// for a `var`), which two properties of one class may not share: `encoder`
// and `Encoder` are both read by getEncoder(), `isOpen` and `open` both
// written by setOpen(). The accessors are kept apart from the Kotlin names
// by a prefix no identifier has, so a property named `getEncoder` stays.
std::vector<std::string> PropertyAndAccessors(const std::string& name, bool writable) {
  const bool is = StartsWithIsPrefix(name);
  std::vector<std::string> out = {name, "jvm " + (is ? name : "get" + CapitalizeAscii(name))};
  if (writable) out.push_back("jvm set" + (is ? name.substr(2) : CapitalizeAscii(name)));
  return out;
}

}  // namespace

base::Result<DataClass> NewKotlinDataClassFromNameAndFields(std::string_view name, const std::vector<FieldInfo>& fields,
                                                            KotlinTypeRegistry& registry,
                                                            const DataClassOptions& options) {
  DataClass out{.Name = std::string(name), .OuterClassName = options.outerClassName};

  // The properties' names first, then the nested classes' beside them: a
  // class and a property of one name conflict (an alias Movie of a single
  // movie), and the properties' types name the nested classes.
  sdkmodel::NameScope properties;
  properties.ReserveAll(kPropertiesReserved);
  properties.Reserve(registry.packageRoot);
  // The enum and key classes the properties' annotations name in
  // expressions (Genre.EnumValueSerializer::class): a property of that name
  // would hide the class.
  for (const FieldInfo& field : fields) {
    const TypeInfo* t = field.TypeInfo;
    if (t != nullptr && (t->Kind == TypeKind::kEnum || t->Kind == TypeKind::kTypeKey)) {
      properties.Reserve(registry.ClassOf(*t));
    }
  }
  if (options.generateBuilder) {
    properties.ReserveAll(kVariablesReserved);
    // The builder's nested interface and annotation class.
    properties.Reserve({"Builder", "BuilderDsl"});
    // The operation's functions name its class (ListMoviesQuery.Variables)
    // beside the parameters.
    properties.Reserve(options.outerClassName);
  }
  // The Variables classes' builders declare their properties `var`.
  const bool writable = options.generateBuilder;
  std::vector<sdkmodel::NameScope::Declared> declared;
  for (const FieldInfo& field : fields) {
    declared.push_back({.name = field.Name, .wire = field.Name, .names = [writable](const std::string& base) {
                          return PropertyAndAccessors(base, writable);
                        }});
  }
  const std::vector<std::string> property_names = properties.ClaimDeclared(declared);

  sdkmodel::NameScope nested_scope = registry.classes;
  nested_scope.ReserveAll(kNestedClassNames);
  nested_scope.ReserveAll(property_names);
  std::vector<sdkmodel::NameScope::Declared> nested_declared;
  std::vector<size_t> nested_of;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].TypeInfo != nullptr && fields[i].TypeInfo->Kind == TypeKind::kPartial) {
      nested_declared.push_back({.name = KotlinComponentTypeNameFromPartialType(fields[i]), .wire = fields[i].Name});
      nested_of.push_back(i);
    }
  }
  std::vector<std::string> nested_names(fields.size());
  const std::vector<std::string> nested_claimed = nested_scope.ClaimDeclared(nested_declared);
  for (size_t j = 0; j < nested_of.size(); ++j) nested_names[nested_of[j]] = nested_claimed[j];

  for (size_t i = 0; i < fields.size(); ++i) {
    const FieldInfo& field = fields[i];
    base::Result<FunctionParameter> param =
        NewKotlinFunctionParameterForFieldInfo(field, options.kotlinDateClass, options.wrapEnums, registry);
    if (!param.ok()) {
      return base::Errorf("initializing constructor parameter '%v' (type=%v) failed: %w", field.Name, field.TypeName,
                          param.error());
    }
    if (!nested_names[i].empty()) {
      TypeSpecification& component = param->Type.TypeParameters.empty() ? param->Type : param->Type.TypeParameters[0];
      component.Name = nested_names[i];
    }
    param->Name = property_names[i];
    if (param->Name != field.Name) param->SerialName = field.Name;
    out.ConstructorParameters.push_back(std::move(*param));
  }

  if (options.renameSingleField && out.ConstructorParameters.size() == 1 && fields[0].TypeInfo != nullptr) {
    const TypeInfo& type = *fields[0].TypeInfo;
    FunctionParameter& param = out.ConstructorParameters[0];
    if (type.Kind == TypeKind::kTypeKey) {
      param.Name = "key";
      param.SerialName = fields[0].Name;
    } else if (type.Kind == TypeKind::kNativeScalar && type.Name == "Int") {
      param.Name = "count";
      param.SerialName = fields[0].Name;
    }
  }

  for (size_t i = 0; i < fields.size(); ++i) {
    const FieldInfo& field = fields[i];
    if (nested_names[i].empty()) continue;
    DataClassOptions nested_options = options;
    nested_options.outerClassName = out.Name;
    base::Result<DataClass> nested =
        NewKotlinDataClassFromNameAndFields(nested_names[i], field.TypeInfo->Fields, registry, nested_options);
    if (!nested.ok()) {
      return base::Errorf("initializing nested class '%v' for field '%v' failed: (%w)", field.TypeName, field.Name,
                          nested.error());
    }
    out.NestedDataClasses.push_back(std::move(*nested));
  }

  if (options.generateBuilder) {
    for (const FunctionParameter& p : out.ConstructorParameters) {
      if (!p.IsRequired) out.HasBuilder = true;
    }
  }
  return out;
}

base::Result<kotlinast::DataClassOrUnit> NewKotlinDataClassOrUnitForOperationVariables(
    const sdkmodel::OperationInfo& op, std::string_view op_class, std::string_view date_class,
    KotlinTypeRegistry& registry) {
  if (op.Variables.empty()) return kotlinast::DataClassOrUnit{};
  DataClassOptions options{.generateBuilder = true,
                           .outerClassName = std::string(op_class),
                           .kotlinDateClass = std::string(date_class)};
  BASE_ASSIGN_OR_RETURN(DataClass variables,
                        NewKotlinDataClassFromNameAndFields("Variables", op.Variables, registry, options));
  return kotlinast::DataClassOrUnit{.DataClass = std::move(variables)};
}

base::Result<DataClass> NewKotlinDataClassForOperationResponse(const sdkmodel::OperationInfo& op,
                                                               std::string_view op_class, std::string_view date_class,
                                                               KotlinTypeRegistry& registry) {
  if (op.Response.empty()) return base::New("empty response is not supported");
  DataClassOptions options{.renameSingleField = true,
                           .wrapEnums = true,
                           .outerClassName = std::string(op_class),
                           .kotlinDateClass = std::string(date_class)};
  return NewKotlinDataClassFromNameAndFields("Data", op.Response, registry, options);
}

base::Result<DataClass> NewKotlinDataClassFromKotlinTypeNameAndTypeInfo(std::string_view name, const TypeInfo& key,
                                                                        std::string_view date_class,
                                                                        KotlinTypeRegistry& registry) {
  DataClassOptions options{.wrapEnums = true, .kotlinDateClass = std::string(date_class)};
  return NewKotlinDataClassFromNameAndFields(name, key.Fields, registry, options);
}

}  // namespace tessaro::kotlingen
