// The key classes, the enum classes, and the EnumValue wrapper with its
// serializer that lets a response carry enum values this package does not
// know yet.

#include "lib/base/format.h"
#include "sdkgen/kotlingen/templates/templates.h"

namespace tessaro::kotlingen::templates {

using kotlinast::EscapeKotlinKeywords;

namespace {

// Used by Keys and Enums. The suppression has to come before the package line, as Kotlin requires
// of file annotations.
void Header(CodeWriter& w, const ConnectorRootData& data) {
  SuppressWarningsInFileDeclaration(w);
  w.Line();
  w.Line(PackageLine(data.KotlinPackage));
}

}  // namespace

// Each key becomes a data class at the top level of the file, through the same KotlinDataClass
// that writes the variables and data classes of operations.
std::string Keys(const ConnectorRootData& data) {
  CodeWriter w;
  Header(w, data);
  for (const kotlinast::DataClass& key : data.Keys) {
    w.Line();
    KotlinDataClass(w, key);
  }
  w.Line();
  TrailingGeneratedFileMarkerComments(w, data.Connector);
  return w.Take();
}

std::string Enums(const ConnectorRootData& data) {
  CodeWriter w;
  Header(w, data);
  for (const kotlinast::EnumClass& e : data.Enums) {
    w.Line();
    // Lives until the end of the loop's turn, so the serializer object written further down is
    // nested inside the enum class.
    auto body = w.Block(base::Sprintf("public enum class %s {", e.Name), "}");
    const bool with_serializer = !e.EnumValueSerializerClass.empty();
    for (size_t i = 0; i < e.Values.size(); ++i) {
      const bool last = i + 1 == e.Values.size();
      // A renamed entry keeps its value's text on the wire.
      const std::string serial =
          e.Entry(i) == e.Values[i] ? "" : base::Sprintf("@kotlinx.serialization.SerialName(%s) ", KotlinString(e.Values[i]));
      // Kotlin needs a semicolon between the last entry and further members. Values A and B give
      // "A," and "B;" when a serializer object follows, and "A," and "B," when nothing does.
      w.Linef("%s%s%s", serial, kotlinast::EscapeKotlinEnumEntry(e.Entry(i)), with_serializer && last ? ";" : ",");
    }
    if (with_serializer) {
      w.Line();
      w.Linef("public object %s :", e.EnumValueSerializerClass);
      // The form with one argument fits both versions of the generated EnumValueSerializer, as
      // serialNames has a default there. The form with a map needs the longer constructor, which
      // is written only if HasRenamedSerializedEntries reports such an entry.
      if (!e.HasRenamedEntries()) {
        w.Linef("  %s.EnumValueSerializer<%s>(entries)", EscapeKotlinKeywords(data.KotlinPackage), e.Name);
      } else {
        std::string renamed;
        for (size_t i = 0; i < e.Values.size(); ++i) {
          // Entries that keep their value's name are left out, since the serializer falls back to
          // the name for whatever the map lacks.
          if (e.Entry(i) == e.Values[i]) continue;
          if (!renamed.empty()) renamed += ", ";
          // Builds one Kotlin pair: in an enum Color, the value name with the entry name_ gives
          // Color.name_ to "name".
          renamed += base::Sprintf("%s.%s to %s", e.Name, kotlinast::EscapeKotlinEnumEntry(e.Entry(i)),
                                   KotlinString(e.Values[i]));
        }
        w.Linef("  %s.EnumValueSerializer<%s>(entries, mapOf(%s))", EscapeKotlinKeywords(data.KotlinPackage), e.Name,
                renamed);
      }
    }
  }
  w.Line();
  TrailingGeneratedFileMarkerComments(w, data.Connector);
  return w.Take();
}

std::string EnumValue(const ConnectorRootData& data) {
  CodeWriter w;
  w.Line(PackageLine(data.KotlinPackage));
  // The raw string needs its kt delimiter: the Kotlin text contains a closing parenthesis followed
  // by a quote, in both toString functions, which would end an undelimited one. Unknown is an
  // EnumValue<Nothing>, and because T is declared out it fits wherever an EnumValue of a
  // particular enum is expected.
  w.Lines(R"kt(
/**
 * An enum value as the server sent it: [Known] when this package's enum class has the value, [Unknown] when it
 * does not. A server whose enum gained values after this code was generated sends values that only [Unknown]
 * can hold; reading them does not fail.
 */
public sealed interface EnumValue<out T : Enum<out T>> {

  /** The enum value, or null when the value is unknown to this package. */
  public val value: T?

  /** The value as the server spells it. */
  public val stringValue: String

  /**
   * A value that the enum class of this package lacks, kept as the server's text.
   *
   * Its hash code is that of [stringValue]; hash codes are not stable across restarts of the application.
   * [toString] is meant for debugging only: its form may change.
   */
  public class Unknown(
    override val stringValue: String
  ) : EnumValue<Nothing> {

    override val value: Nothing? = null

    override fun equals(other: Any?): Boolean =
      other is Unknown && other.stringValue == stringValue

    override fun hashCode(): Int = stringValue.hashCode()

    override fun toString(): String = "Unknown($stringValue)"

    public fun copy(stringValue: String = this.stringValue): Unknown = Unknown(stringValue)
  }

  /**
   * A value of the enum class of this package.
   *
   * Its hash code is that of [value]; hash codes are not stable across restarts of the application.
   * [toString] is meant for debugging only: its form may change.
   */
  public class Known<T : Enum<T>>(
    override val value: T
  ) : EnumValue<T> {

    override val stringValue: String
      get() = value.name

    override fun equals(other: Any?): Boolean =
      other is Known<*> && other.value == value

    override fun hashCode(): Int = value.hashCode()

    override fun toString(): String = "Known(${value.name})"

    public fun copy(value: T = this.value): Known<T> = Known(value)
  }
}
)kt");
  w.Line();
  TrailingGeneratedFileMarkerComments(w, data.Connector);
  return w.Take();
}

std::string EnumValueSerializer(const ConnectorRootData& data) {
  // The escaped form is for places where the package is Kotlin code, such as the imports. The
  // descriptor name below is string content and starts from the unescaped package.
  const std::string pkg = EscapeKotlinKeywords(data.KotlinPackage);
  CodeWriter w;
  w.Line(PackageLine(data.KotlinPackage));
  w.Line();
  // Known and Unknown are nested in EnumValue; importing them lets the templates below use the
  // short names.
  w.Linef("import %s.EnumValue.Known", pkg);
  w.Linef("import %s.EnumValue.Unknown", pkg);
  w.Line("import kotlinx.serialization.KSerializer");
  w.Line("import kotlinx.serialization.descriptors.PrimitiveKind");
  w.Line("import kotlinx.serialization.descriptors.PrimitiveSerialDescriptor");
  w.Line("import kotlinx.serialization.descriptors.SerialDescriptor");
  w.Line("import kotlinx.serialization.encoding.Decoder");
  w.Line("import kotlinx.serialization.encoding.Encoder");
  // The same test is made again for the lookup map and for serialize. The three choices must
  // agree, because the longer variants use serialNames, which only the longer constructor
  // declares.
  if (!data.HasRenamedSerializedEntries()) {
    // The text ends with the opening brace of the class; the members are then written indented,
    // and the closing brace comes after them.
    w.Lines(R"kt(
/**
 * Reads and writes an [EnumValue] as a JSON string: a name of the enum class gives [Known], any other string gives
 * [Unknown], and writing gives back [EnumValue.stringValue].
 *
 * @param values the values of the enum class, whose names must differ.
 */
public open class EnumValueSerializer<T : Enum<T>>(values: Iterable<T>) : KSerializer<EnumValue<T>> {
)kt");
  } else {
    // An enum of the package has an entry named apart from its value (a
    // value `name` is the entry name_): the server's text of such an entry
    // is given, and reading and writing go by it.
    w.Lines(R"kt(
/**
 * Reads and writes an [EnumValue] as a JSON string: the server's text of a value of the enum class gives [Known],
 * any other string gives [Unknown], and writing gives back the server's text of a [Known] value and
 * [EnumValue.stringValue] of an [Unknown] one. The server's text of a value is its name, or its entry in
 * `serialNames` where the enum class could not name the value like the server does.
 *
 * @param values the values of the enum class, whose texts must differ.
 * @param serialNames the server's text of each value named apart from it.
 */
public open class EnumValueSerializer<T : Enum<T>>(
  values: Iterable<T>,
  private val serialNames: Map<T, String> = emptyMap(),
) : KSerializer<EnumValue<T>> {
)kt");
  }
  {
    auto body = w.Indented();
    w.Line();
    w.Line("override val descriptor: SerialDescriptor =");
    // Goes through KotlinString as a whole, so the package and the suffix form one literal, such
    // as "a.b.EnumValue" for the package a.b.
    w.Linef("  PrimitiveSerialDescriptor(%s, PrimitiveKind.STRING)", KotlinString(data.KotlinPackage + ".EnumValue"));
    if (!data.HasRenamedSerializedEntries()) {
      // Filled once, when the serializer is constructed. A repeated name makes require throw at
      // that point, where a plain put would silently replace the earlier value.
      w.Lines(R"kt(
private val enumValueByStringValue: Map<String, T> = buildMap {
  for (value in values) {
    require(!containsKey(value.name)) { "duplicate value.name in values: ${value.name}" }
    put(value.name, value)
  }
}
)kt");
    } else {
      // Keyed by the server's text and not by the entry's name. If the entry name_ stands for the
      // value name, the key is "name", and the text "name_" finds nothing unless another value has
      // it. The duplicate check also compares these texts.
      w.Lines(R"kt(
private val enumValueByStringValue: Map<String, T> = buildMap {
  for (value in values) {
    val stringValue = serialNames[value] ?: value.name
    require(!containsKey(stringValue)) { "duplicate value.name in values: $stringValue" }
    put(stringValue, value)
  }
}
)kt");
    }
    // The same for both variants, as the difference lies wholly in how the map was filled. The map
    // holds no null values, so a null result can only mean that the text is not in it, and the
    // text is then kept in Unknown.
    w.Lines(R"kt(
/** Reads a string: [Known] for a name of the enum class, else [Unknown] with the string. */
override fun deserialize(decoder: Decoder): EnumValue<T> {
  val stringValue = decoder.decodeString()
  val enumValue = enumValueByStringValue[stringValue]
  return if (enumValue === null) Unknown(stringValue) else Known(enumValue)
}
)kt");
    if (!data.HasRenamedSerializedEntries()) {
      // Known gives its value's name, which is also the key used for reading, and Unknown gives
      // the text it was read from. What was read is thus written back unchanged.
      w.Lines(R"kt(
/** Writes [EnumValue.stringValue] as a string. */
override fun serialize(encoder: Encoder, value: EnumValue<T>) {
  encoder.encodeString(value.stringValue)
}
)kt");
    } else {
      // The stringValue of a Known is the entry's name, so a renamed entry has to be looked up in
      // serialNames: name_ is written as "name". An entry missing there falls back to its name,
      // the same rule by which the map was filled.
      w.Lines(R"kt(
/** Writes the server's text of a [Known] value, [EnumValue.stringValue] of an [Unknown] one, as a string. */
override fun serialize(encoder: Encoder, value: EnumValue<T>) {
  val known = value.value
  encoder.encodeString(if (known === null) value.stringValue else serialNames[known] ?: known.name)
}
)kt");
    }
  }
  // Ends the class whose opening brace is the last line of the header text chosen above.
  w.Line("}");
  w.Line();
  TrailingGeneratedFileMarkerComments(w, data.Connector);
  return w.Take();
}

}  // namespace tessaro::kotlingen::templates
