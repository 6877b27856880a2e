#pragma once

// From the client model to Kotlin declarations: the type of a field, the
// constructor parameter of a field, and the trees of data classes of an
// operation's variables, an operation's response and a key type. Mapping
// registers every key type and enum it meets in the run's registry, from
// which the key and enum classes are built afterwards.
//
// The three trees differ only in their options:
//
//   tree                 class       renameSingleField  generateBuilder  wrapEnums  outerClassName
//   operation variables  Variables   no                 yes              no         the operation's class
//   operation response   Data        yes                no               yes        the operation's class
//   key type             MovieKey    no                 no               yes        none
//
// Nested classes (one per selection of an object type) take their tree's
// options, with the declaring class's simple name as their outer class.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "sdkgen/kotlingen/kotlinast/kotlinast.h"
#include "sdkgen/model/model.h"
#include "sdkgen/model/naming.h"

namespace tessaro::kotlingen {

// The date classes a package can use for Date, the first being the default.
inline constexpr std::string_view kDefaultKotlinDateClass = "com.halvorn.corvane.tessaro.LocalDate";
inline constexpr std::string_view kJavaTimeLocalDate = "java.time.LocalDate";
inline constexpr std::string_view kKotlinxDatetimeLocalDate = "kotlinx.datetime.LocalDate";

// The classes the generated classes declare inside themselves: an
// operation's Data and Variables, the companion object, a builder's Builder
// and BuilderDsl. Inside those classes the names mean the nested ones, so
// no package class (an enum, a key) and no other nested class takes them.
inline constexpr std::string_view kNestedClassNames[] = {"Data", "Variables", "Companion", "Builder", "BuilderDsl"};

// What one generation run has met while mapping types, by Kotlin class name;
// a later registration under the same name replaces the earlier one.
struct KotlinTypeRegistry {
  // Key class name → the key's TypeInfo (kind TypeKey).
  std::map<std::string, const sdkmodel::TypeInfo*> keyTypeInfos;
  // Enum class name → the enum's TypeInfo.
  std::map<std::string, const sdkmodel::TypeInfo*> enumTypeInfos;
  // Enum class name → "EnumValueSerializer", for enums wrapped somewhere.
  std::map<std::string, std::string> enumValueSerializers;

  // The names of the package's top-level classes: those the package and the
  // platform declare (reserved by the caller), then every class claimed.
  sdkmodel::NameScope classes;
  // The first piece of the package's name, which the generated code writes
  // at the start of qualified names (com of com.example.EnumValueSerializer).
  std::string packageRoot;
  // GraphQL name of a key type or an enum → its Kotlin class.
  std::map<std::string, std::string> typeNames;
  // The Kotlin class of a key type or an enum: its upper camel case (a
  // leading digit behind "_"), claimed in `classes` the first time (the
  // caller claims every one of them with the operations' classes first).
  std::string ClassOf(const sdkmodel::TypeInfo& type);
};

// How one tree of data classes is built.
struct DataClassOptions {
  // A class with exactly one field renames it: "key" for a key type,
  // "count" for an Int, keeping the field's name as its serial name.
  bool renameSingleField = false;
  // Classes with an optional parameter get a builder.
  bool generateBuilder = false;
  // Enums become EnumValue<E> with E's serializer object.
  bool wrapEnums = false;
  std::string outerClassName;
  // The validated date class, never empty.
  std::string kotlinDateClass;
};

// Unit for an operation without variables, else its Variables class.
base::Result<kotlinast::DataClassOrUnit> NewKotlinDataClassOrUnitForOperationVariables(
    const sdkmodel::OperationInfo& op, std::string_view op_class, std::string_view date_class,
    KotlinTypeRegistry& registry);
// The operation's Data class; "empty response is not supported" without
// response fields.
base::Result<kotlinast::DataClass> NewKotlinDataClassForOperationResponse(const sdkmodel::OperationInfo& op,
                                                                          std::string_view op_class,
                                                                          std::string_view date_class,
                                                                          KotlinTypeRegistry& registry);
// The top-level class of a key type.
base::Result<kotlinast::DataClass> NewKotlinDataClassFromKotlinTypeNameAndTypeInfo(std::string_view name,
                                                                                   const sdkmodel::TypeInfo& key,
                                                                                   std::string_view date_class,
                                                                                   KotlinTypeRegistry& registry);
// The common builder of the three above. Names inside one class: its nested
// classes are claimed in a scope that holds the package's classes (a nested
// class would hide one where it is used), kNestedClassNames and the class's
// own properties (a class and a property of one name conflict), so a second
// selection that camel-cases alike, an alias `companion` or an alias Movie
// of a single object gets "_" appended. No property is called Companion; a
// Variables class's properties keep clear of the names its builder and the
// operation's functions use (block_, value_, ref, field, …) the same way; a
// renamed property keeps its JSON key as its serial name.
base::Result<kotlinast::DataClass> NewKotlinDataClassFromNameAndFields(std::string_view name,
                                                                       const std::vector<sdkmodel::FieldInfo>& fields,
                                                                       KotlinTypeRegistry& registry,
                                                                       const DataClassOptions& options);

// A field's constructor parameter: required unless nullable or defaulted.
base::Result<kotlinast::FunctionParameter> NewKotlinFunctionParameterForFieldInfo(const sdkmodel::FieldInfo& field,
                                                                                  std::string_view date_class,
                                                                                  bool wrap_enums,
                                                                                  KotlinTypeRegistry& registry);

// A field's type: its component, in a List for a list field (elements never
// nullable), nullable as the field is.
base::Result<kotlinast::TypeSpecification> KotlinTypeFromFieldInfo(const sdkmodel::FieldInfo& field,
                                                                   std::string_view date_class, bool wrap_enums,
                                                                   KotlinTypeRegistry& registry);
// The component type by the kind of the field's type.
base::Result<kotlinast::TypeSpecification> KotlinComponentTypeFromFieldInfo(const sdkmodel::FieldInfo& field,
                                                                            std::string_view date_class,
                                                                            bool wrap_enums,
                                                                            KotlinTypeRegistry& registry);
// Int, Long, Double, String, Boolean, java.util.UUID, Timestamp, the date
// class and AnyValue, with their serializers; "Unsupported scalar type: …"
// for every other scalar (ID and Vector too).
base::Result<kotlinast::TypeSpecification> KotlinTypeFromScalarName(std::string_view name,
                                                                    std::string_view date_class);
// The nested class of a selection: upper camel case of the response key,
// followed by "Item" for a list (actors → ActorsItem, hero: movie → Hero); a
// leading digit gets "_" in front (_2nd → _2ndItem). The class that declares
// it may rename it further (see NewKotlinDataClassFromNameAndFields).
std::string KotlinComponentTypeNameFromPartialType(const sdkmodel::FieldInfo& field);
base::Result<kotlinast::TypeSpecification> KotlinTypeFromTypeKey(const sdkmodel::TypeInfo& type,
                                                                 KotlinTypeRegistry& registry);
kotlinast::TypeSpecification KotlinTypeFromEnum(const sdkmodel::TypeInfo& type, KotlinTypeRegistry& registry,
                                                 bool wrap_enums);

}  // namespace tessaro::kotlingen
