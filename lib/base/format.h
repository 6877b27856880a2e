#pragma once

// Go-style formatting: Sprintf with Go's verbs and flags.
//
//   base::Sprintf("%q has %d items (%v)", name, n, value)
//
// Supported: %v %+v %#v %T %d %s %q %#q %x %X %o %b %c %U %e %E %f %F %g %G %t
// %p is not supported. %w behaves like %v here; base::Errorf wraps the errors it
// names. Flags + - # space 0, widths and precisions (also from '*'), explicit
// argument indexes (%[2]d). Wrong verbs, missing and extra arguments print as Go
// does: "%!d(string=hi)", "%!d(MISSING)", "%!(EXTRA int=1)".
//
// Arguments are booleans, integers, floats, strings, base::Error, std::vector and
// std::map of formattable values, nullptr (Go's nil), and any type T for which
// one of these is found:
//   void GoFormat(base::Printer&, const T&, const base::FormatSpec&)  (by ADL)
//   std::string T::String() const       (used for %v %s %q, like Go's Stringer)
//   std::string T::GoString() const     (used for %#v)
// The %T name of a custom type comes from `std::string_view GoTypeName(const T&)`
// (by ADL) or a static member `kGoTypeName`; otherwise the C++ name is printed.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace base {

class Error;
class Printer;

struct FormatSpec {
  char verb = 'v';
  bool plus = false;
  bool minus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  int width = -1;      // -1: none
  int precision = -1;  // -1: none
};

// Output sink during one Sprintf call, with Go's primitive formatters. Custom
// GoFormat functions use these so that verbs, widths and flags behave as Go's.
class Printer {
 public:
  std::string& out() { return out_; }
  void Write(std::string_view s) { out_.append(s); }

  // Each formats one value of a Go kind under `spec`; `type` is the %T name
  // used in "%!verb(type=value)" when the verb does not fit the kind.
  void Bool(bool v, const FormatSpec& spec, std::string_view type = "bool");
  void Int(int64_t v, const FormatSpec& spec, std::string_view type = "int");
  void Uint(uint64_t v, const FormatSpec& spec, std::string_view type = "uint64");
  // bits is 64 for float64 and 32 for float32 (shortest forms differ).
  void Float(double v, int bits, const FormatSpec& spec, std::string_view type = "float64");
  void String(std::string_view v, const FormatSpec& spec, std::string_view type = "string");
  // Go's []byte: %s and %q treat it as text, %v as a list of numbers.
  void Bytes(std::string_view v, const FormatSpec& spec, std::string_view type = "[]uint8");
  // Go's nil: "<nil>" for %v, "%!d(<nil>)" for other verbs.
  void Nil(const FormatSpec& spec);
  // Writes "%!verb(type=value)" with the value printed by %v.
  void BadVerb(const FormatSpec& spec, std::string_view type, std::string_view value);
  // Pads `s` to the width of `spec` (left or right aligned), counting runes.
  void Pad(std::string_view s, const FormatSpec& spec);

 private:
  std::string out_;
};

namespace internal {

template <class T>
concept HasGoFormat = requires(Printer& p, const T& v, const FormatSpec& s) { GoFormat(p, v, s); };
template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasGoString = requires(const T& v) {
  { v.GoString() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasGoTypeName = requires(const T& v) {
  { GoTypeName(v) } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasStaticTypeName = requires { std::string_view(T::kGoTypeName); };

std::string DemangledName(const char* mangled);
// A String() result under `spec`; verbs other than those of text are bad verbs
// of `type`.
void FormatStringer(Printer& p, const std::string& s, const FormatSpec& spec, std::string_view type = "string");

template <class T>
std::string TypeName(const T& v);

template <class T>
void FormatAny(Printer& p, const T& v, const FormatSpec& spec);

}  // namespace internal

// A view of one argument; built implicitly from the caller's values.
class FormatArg {
 public:
  enum class Kind { kNil, kBool, kInt, kUint, kFloat, kString, kError, kCustom };

  FormatArg(std::nullptr_t) : kind_(Kind::kNil) {}
  FormatArg(bool v) : kind_(Kind::kBool), b_(v) {}
  FormatArg(char v) : kind_(Kind::kInt), i_(v), type_("int8") {}
  FormatArg(signed char v) : kind_(Kind::kInt), i_(v), type_("int8") {}
  FormatArg(short v) : kind_(Kind::kInt), i_(v), type_("int16") {}
  FormatArg(int v) : kind_(Kind::kInt), i_(v), type_("int") {}
  FormatArg(long v) : kind_(Kind::kInt), i_(v), type_("int64") {}
  FormatArg(long long v) : kind_(Kind::kInt), i_(v), type_("int64") {}
  // Go's rune.
  FormatArg(char32_t v) : kind_(Kind::kInt), i_(v), type_("int32") {}
  FormatArg(unsigned char v) : kind_(Kind::kUint), u_(v), type_("uint8") {}
  FormatArg(unsigned short v) : kind_(Kind::kUint), u_(v), type_("uint16") {}
  FormatArg(unsigned v) : kind_(Kind::kUint), u_(v), type_("uint32") {}
  FormatArg(unsigned long v) : kind_(Kind::kUint), u_(v), type_("uint64") {}
  FormatArg(unsigned long long v) : kind_(Kind::kUint), u_(v), type_("uint64") {}
  FormatArg(float v) : kind_(Kind::kFloat), f_(v), bits_(32), type_("float32") {}
  FormatArg(double v) : kind_(Kind::kFloat), f_(v), bits_(64), type_("float64") {}
  FormatArg(const char* v);
  FormatArg(const std::string& v) : kind_(Kind::kString), s_(v), type_("string") {}
  FormatArg(std::string_view v) : kind_(Kind::kString), s_(v), type_("string") {}
  FormatArg(const Error& e);

  template <class T>
    requires(!std::is_arithmetic_v<T> && !std::is_convertible_v<const T&, std::string_view> &&
             !std::is_same_v<T, Error>)
  FormatArg(const T& v)
      : kind_(Kind::kCustom),
        ptr_(&v),
        fmt_([](Printer& p, const void* x, const FormatSpec& s) {
          internal::FormatAny(p, *static_cast<const T*>(x), s);
        }),
        type_fn_([](const void* x) { return internal::TypeName(*static_cast<const T*>(x)); }) {}

  Kind kind() const { return kind_; }
  const Error* error() const { return kind_ == Kind::kError ? err_ : nullptr; }
  // The %T name.
  std::string TypeName() const;
  // Formats the argument under `spec` (the verb 'w' is treated as 'v' for a
  // non-nil error and is a bad verb for anything else).
  void Format(Printer& p, const FormatSpec& spec) const;
  // The value as an int, for '*' widths; false when it is not an integer.
  bool AsInt(int64_t* out) const;

 private:
  Kind kind_;
  union {
    bool b_;
    int64_t i_;
    uint64_t u_;
    double f_;
    const Error* err_;
    const void* ptr_;
  };
  int bits_ = 64;
  std::string_view s_;
  std::string_view type_;
  void (*fmt_)(Printer&, const void*, const FormatSpec&) = nullptr;
  std::string (*type_fn_)(const void*) = nullptr;
};

namespace internal {
// Formats `args` by `format`; collects the indexes of the non-nil errors
// named by %w into `wrapped` (sorted, each once) when it is given.
std::string Format(std::string_view format, std::span<const FormatArg> args,
                   std::vector<int>* wrapped = nullptr);
}  // namespace internal

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return internal::Format(format, {});
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return internal::Format(format, list);
  }
}

// Go's fmt.Sprint: operands are formatted with %v and separated by a blank when
// neither side is a string.
template <class... Args>
std::string Sprint(const Args&... args);

// ---- implementation details of custom formatting ----

namespace internal {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

// The element type of a list or map: an error slot is Go's `error` whether
// or not it holds one; otherwise the sample's (or a default value's) name.
template <class E>
std::string ElemTypeName(const E* sample) {
  if constexpr (std::is_same_v<E, Error>) {
    return "error";
  } else if (sample != nullptr) {
    return FormatArg(*sample).TypeName();
  } else {
    return FormatArg(E{}).TypeName();
  }
}

template <class T>
std::string TypeName(const T& v) {
  if constexpr (HasGoTypeName<T>) {
    return std::string(GoTypeName(v));
  } else if constexpr (HasStaticTypeName<T>) {
    return std::string(T::kGoTypeName);
  } else if constexpr (IsVector<T>::value) {
    return "[]" + ElemTypeName<typename T::value_type>(v.empty() ? nullptr : &v.front());
  } else if constexpr (IsMap<T>::value) {
    using K = typename T::key_type;
    using V = typename T::mapped_type;
    return "map[" + ElemTypeName<K>(nullptr) + "]" + ElemTypeName<V>(nullptr);
  } else {
    return DemangledName(typeid(T).name());
  }
}

void FormatListOpen(Printer& p, const FormatSpec& spec, std::string_view type_name);
void FormatListClose(Printer& p, const FormatSpec& spec);

template <class T>
void FormatAny(Printer& p, const T& v, const FormatSpec& spec) {
  if constexpr (HasGoFormat<T>) {
    GoFormat(p, v, spec);
  } else if constexpr (IsVector<T>::value) {
    FormatListOpen(p, spec, TypeName(v));
    bool first = true;
    for (const auto& e : v) {
      if (!first) p.Write(spec.sharp && spec.verb == 'v' ? ", " : " ");
      first = false;
      FormatArg(e).Format(p, spec);
    }
    FormatListClose(p, spec);
  } else if constexpr (IsMap<T>::value) {
    // std::map iterates in key order, which is Go's printing order.
    if (spec.sharp && spec.verb == 'v') {
      p.Write(TypeName(v));
      p.Write("{");
    } else {
      p.Write("map[");
    }
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) p.Write(spec.sharp && spec.verb == 'v' ? ", " : " ");
      first = false;
      FormatArg(k).Format(p, spec);
      p.Write(":");
      FormatArg(e).Format(p, spec);
    }
    p.Write(spec.sharp && spec.verb == 'v' ? "}" : "]");
  } else if constexpr (HasGoString<T>) {
    if (spec.sharp && spec.verb == 'v') {
      p.Write(v.GoString());
    } else if constexpr (HasString<T>) {
      FormatStringer(p, v.String(), spec, TypeName(v));
    } else {
      p.BadVerb(spec, TypeName(v), "?");
    }
  } else if constexpr (HasString<T>) {
    FormatStringer(p, v.String(), spec, TypeName(v));
  } else {
    static_assert(sizeof(T) == 0, "type cannot be formatted: give it GoFormat or String()");
  }
}

}  // namespace internal

template <class... Args>
std::string Sprint(const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return "";
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    std::string out;
    bool prev_string = false;
    for (size_t i = 0; i < sizeof...(Args); ++i) {
      bool is_string = list[i].kind() == FormatArg::Kind::kString;
      if (i > 0 && !is_string && !prev_string) out += ' ';
      Printer p;
      list[i].Format(p, FormatSpec{});
      out += p.out();
      prev_string = is_string;
    }
    return out;
  }
}

}  // namespace base
