/*
 * Turns command-line arguments into values stored in variables that the caller owns. Each typed
 * definer writes the default to its target and then registers a FlagValue holding a raw pointer to
 * it, so the targets must outlive the FlagSet. Parse takes arguments from the front of args_
 * through ParseOne until a non-flag, a "--" or an error; what remains in args_ is the positional
 * rest. A successful set is recorded in actual_, while formal_ holds the definitions that lookup
 * and the usage text read. The number, bool and duration parsers below store nothing in a target
 * when they fail.
 */
#include "lib/base/flag.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iostream>

#include "lib/base/strings.h"

namespace base {

// Errors compare by identity, so this has to be one object: Parse checks for it to choose between
// exit status 0 and 2.
const Error& ErrHelp() {
  static const Error e = New("flag: help requested");
  return e;
}

namespace {

const Error& ErrParse() {
  static const Error e = New("parse error");
  return e;
}
const Error& ErrRange() {
  static const Error e = New("value out of range");
  return e;
}

// strconv.ParseInt with base 0: sign, 0x/0o/0b/0 prefixes and underscores
// between digits.
Error ParseGoInt(std::string_view s, int bits, int64_t* out) {
  bool neg = false;
  std::string_view t = s;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  // The prefix picks the base: 0x1F is 31, 0o17 and 017 are both 15, 0b101 is 5. A lone "0" is too
  // short for this branch and stays decimal.
  int base = 10;
  if (t.size() >= 2 && t[0] == '0') {
    // Setting bit 0x20 lower-cases an ASCII letter, so 0X and 0x are treated alike.
    char c = static_cast<char>(t[1] | 0x20);
    if (c == 'x') {
      base = 16;
      t.remove_prefix(2);
    } else if (c == 'o') {
      base = 8;
      t.remove_prefix(2);
    } else if (c == 'b') {
      base = 2;
      t.remove_prefix(2);
    } else {
      base = 8;
      t.remove_prefix(1);
    }
  }
  std::string digits;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '_') {
      // An underscore may not start or end the digits or stand next to another: 1_000 reads as
      // 1000, but 1__0 and 1_ are syntax errors.
      if (i == 0 || i + 1 == t.size() || t[i + 1] == '_') return ErrParse();
      continue;
    }
    digits += t[i];
  }
  if (digits.empty()) return ErrParse();
  uint64_t v;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (ec == std::errc::result_out_of_range) return ErrRange();
  // Stopping short of the end means a character that is no digit in this base, as in 12z or 08.
  if (ec != std::errc() || p != digits.data() + digits.size()) return ErrParse();
  // The negative side reaches one further than the positive. For 32 bits the limit is 2147483648:
  // with a minus sign it is accepted, without one it is out of range.
  uint64_t limit = uint64_t(1) << (bits - 1);
  if (!neg && v >= limit) return ErrRange();
  if (neg && v > limit) return ErrRange();
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return Error();
}

// Takes no sign at all, not even a plus. Prefixes and underscores work as in ParseGoInt, and a
// value of 2^63 or more comes back as a range error.
Error ParseGoUint(std::string_view s, uint64_t* out) {
  if (s.empty() || s[0] == '-' || s[0] == '+') return ErrParse();
  int64_t v;
  // Reuse the signed parser for syntax; values above int64 are rare in flags.
  if (Error e = ParseGoInt(s, 64, &v)) return e;
  *out = static_cast<uint64_t>(v);
  return Error();
}

std::string FloatText(double d) { return Sprintf("%v", d); }

class BoolValue : public FlagValue {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  std::string String() const override { return *p_ ? "true" : "false"; }
  Error Set(std::string_view s) override {
    auto b = ParseGoBool(s);
    if (!b.ok()) return ErrParse();
    *p_ = *b;
    return Error();
  }
  bool IsBoolFlag() const override { return true; }
  std::string_view TypeWord() const override { return ""; }
  std::string ZeroString() const override { return "false"; }

 private:
  bool* p_;
};

// The width of T sets the accepted range, so the narrowing cast in Set cannot lose bits.
template <class T>
class IntValue : public FlagValue {
 public:
  explicit IntValue(T* p) : p_(p) {}
  std::string String() const override { return std::to_string(*p_); }
  Error Set(std::string_view s) override {
    int64_t v;
    if (Error e = ParseGoInt(s, sizeof(T) * 8, &v)) return e;
    *p_ = static_cast<T>(v);
    return Error();
  }
  std::string_view TypeWord() const override { return "int"; }
  std::string ZeroString() const override { return "0"; }

 private:
  T* p_;
};

class UintValue : public FlagValue {
 public:
  explicit UintValue(uint64_t* p) : p_(p) {}
  std::string String() const override { return std::to_string(*p_); }
  Error Set(std::string_view s) override { return ParseGoUint(s, p_); }
  std::string_view TypeWord() const override { return "uint"; }
  std::string ZeroString() const override { return "0"; }

 private:
  uint64_t* p_;
};

class FloatValue : public FlagValue {
 public:
  explicit FloatValue(double* p) : p_(p) {}
  std::string String() const override { return FloatText(*p_); }
  Error Set(std::string_view s) override {
    // strtod needs a terminated string, which a string_view does not promise.
    std::string t(s);
    if (t.empty()) return ErrParse();
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so a stale ERANGE would
    // otherwise be mistaken for its own.
    errno = 0;
    double d = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size()) return ErrParse();
    // ERANGE is also reported on underflow. Only overflow is refused: 1e999 fails, while 1e-400 is
    // accepted as the tiny or zero result.
    if (errno == ERANGE && std::isinf(d)) return ErrRange();
    *p_ = d;
    return Error();
  }
  std::string_view TypeWord() const override { return "float"; }
  std::string ZeroString() const override { return "0"; }

 private:
  double* p_;
};

class StringValue : public FlagValue {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  std::string String() const override { return *p_; }
  Error Set(std::string_view s) override {
    *p_ = std::string(s);
    return Error();
  }
  std::string_view TypeWord() const override { return "string"; }
  bool QuoteDefault() const override { return true; }

 private:
  std::string* p_;
};

class DurationValue : public FlagValue {
 public:
  explicit DurationValue(absl::Duration* p) : p_(p) {}
  std::string String() const override { return FormatGoDuration(*p_); }
  Error Set(std::string_view s) override {
    auto d = ParseGoDuration(s);
    if (!d.ok()) return ErrParse();
    *p_ = *d;
    return Error();
  }
  std::string_view TypeWord() const override { return "duration"; }
  std::string ZeroString() const override { return "0s"; }

 private:
  absl::Duration* p_;
};

}  // namespace

FlagSet::FlagSet(std::string name, ErrorHandling handling) : name_(std::move(name)), handling_(handling) {}

std::ostream& FlagSet::Output() const { return output_ ? *output_ : std::cerr; }

// The default text is read back from the value, so the target must already hold its default when
// this runs. It is kept as text because later sets change the target. Defining a name again
// replaces the earlier flag.
void FlagSet::Define(std::unique_ptr<FlagValue> value, std::string name, std::string usage) {
  Flag f;
  f.name = name;
  f.usage = std::move(usage);
  f.default_text = value->String();
  f.value = std::move(value);
  formal_[std::move(name)] = std::move(f);
}

void FlagSet::BoolVar(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  Define(std::make_unique<BoolValue>(target), std::move(name), std::move(usage));
}
void FlagSet::IntVar(int* target, std::string name, int def, std::string usage) {
  *target = def;
  Define(std::make_unique<IntValue<int>>(target), std::move(name), std::move(usage));
}
void FlagSet::Int64Var(int64_t* target, std::string name, int64_t def, std::string usage) {
  *target = def;
  Define(std::make_unique<IntValue<int64_t>>(target), std::move(name), std::move(usage));
}
void FlagSet::UintVar(uint64_t* target, std::string name, uint64_t def, std::string usage) {
  *target = def;
  Define(std::make_unique<UintValue>(target), std::move(name), std::move(usage));
}
void FlagSet::Float64Var(double* target, std::string name, double def, std::string usage) {
  *target = def;
  Define(std::make_unique<FloatValue>(target), std::move(name), std::move(usage));
}
void FlagSet::StringVar(std::string* target, std::string name, std::string def, std::string usage) {
  *target = std::move(def);
  Define(std::make_unique<StringValue>(target), std::move(name), std::move(usage));
}
void FlagSet::DurationVar(absl::Duration* target, std::string name, absl::Duration def, std::string usage) {
  *target = def;
  Define(std::make_unique<DurationValue>(target), std::move(name), std::move(usage));
}
void FlagSet::Var(std::unique_ptr<FlagValue> value, std::string name, std::string usage) {
  Define(std::move(value), std::move(name), std::move(usage));
}

// The pointer refers to an entry owned by this set; null means the name is not defined.
const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

// Sets one flag from code instead of from arguments. Errors are only returned here, without the
// printed message and usage that ParseOne adds, and a refused value does not count as set.
Error FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return Errorf("no such flag -%v", name);
  if (Error e = it->second.value->Set(value)) return e;
  actual_[std::string(name)] = true;
  return Error();
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [_, f] : formal_) fn(f);
}

void FlagSet::CallUsage() {
  if (Usage) {
    Usage();
    return;
  }
  if (name_.empty()) {
    Output() << "Usage:\n";
  } else {
    Output() << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
}

// Reports a parse failure: message first, then usage, then the same text as a new error. Its fresh
// identity keeps it from being equal to ErrHelp.
Error FlagSet::Failf(const std::string& message) {
  Output() << message << "\n";
  CallUsage();
  return New(message);
}

namespace {

// A back-quoted word in the usage text names the flag's argument.
void UnquoteUsage(const Flag& f, std::string* word, std::string* usage) {
  *usage = f.usage;
  size_t a = f.usage.find('`');
  if (a != std::string::npos) {
    // With usage "read `file` first" the word is file and the text loses its quotes. A single
    // unpaired quote is left in the text and the type word is used.
    size_t b = f.usage.find('`', a + 1);
    if (b != std::string::npos) {
      *word = f.usage.substr(a + 1, b - a - 1);
      *usage = f.usage.substr(0, a) + *word + f.usage.substr(b + 1);
      return;
    }
  }
  *word = std::string(f.value->TypeWord());
}

}  // namespace

void FlagSet::PrintDefaults() const {
  std::ostream& out = Output();
  for (const auto& [name, f] : formal_) {
    std::string line = "  -" + name;
    std::string word, usage;
    UnquoteUsage(f, &word, &usage);
    if (!word.empty()) line += " " + word;
    // Only a one-letter flag without an argument word, such as "  -v", is this short; its usage
    // fits on the same line after a tab. Longer ones continue on the next line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    line += ReplaceAll(usage, "\n", "\n    \t");
    // The default is shown only when its text differs from the type's zero text, so an int flag
    // defaulting to 0 prints none.
    if (f.default_text != f.value->ZeroString()) {
      if (f.value->QuoteDefault()) {
        line += Sprintf(" (default %q)", f.default_text);
      } else {
        line += " (default " + f.default_text + ")";
      }
    }
    out << line << "\n";
  }
}

// Handles one argument. True means a flag was set and there may be more; false with *err empty
// means the flags have ended, and false with *err filled means failure.
bool FlagSet::ParseOne(Error* err) {
  if (args_.empty()) return false;
  // A copy, because erasing from args_ below would invalidate a reference.
  const std::string s = args_[0];
  // A lone "-" counts as a positional argument and stays in args_.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    // "--" ends the flags and is itself dropped, so what follows is positional even if it starts
    // with a dash.
    if (s.size() == 2) {
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    *err = Failf("bad flag syntax: " + s);
    return false;
  }
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // The first "=" splits name from value: --opt=a=b gives the name opt and the value a=b. An empty
  // value, as in --opt=, still counts as given.
  size_t eq = name.find('=', 1);
  if (eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Reached only when the name is not defined, so a program can define its own help or h flag.
    if (name == "help" || name == "h") {
      CallUsage();
      *err = ErrHelp();
      return false;
    }
    *err = Failf(Sprintf("flag provided but not defined: -%s", name));
    return false;
  }
  Flag& f = it->second;
  // A bool flag never takes the next argument: "-v false" sets v to true and leaves false as the
  // first positional argument.
  if (f.value->IsBoolFlag()) {
    if (has_value) {
      if (Error e = f.value->Set(value)) {
        *err = Failf(Sprintf("invalid boolean value %q for -%s: %v", value, name, e));
        return false;
      }
    } else if (Error e = f.value->Set("true")) {
      *err = Failf(Sprintf("invalid boolean flag %s: %v", name, e));
      return false;
    }
  } else {
    // The next argument is taken whatever it looks like, so "-n -5" gives n the value -5.
    if (!has_value && !args_.empty()) {
      has_value = true;
      value = args_[0];
      args_.erase(args_.begin());
    }
    if (!has_value) {
      *err = Failf(Sprintf("flag needs an argument: -%s", name));
      return false;
    }
    if (Error e = f.value->Set(value)) {
      *err = Failf(Sprintf("invalid value %q for flag -%s: %v", value, name, e));
      return false;
    }
  }
  actual_[name] = true;
  return true;
}

// Replaces args_ but keeps the marks in actual_ from earlier calls. Flags set before a failing one
// keep their new values.
Error FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  args_ = args;
  while (true) {
    Error err;
    if (ParseOne(&err)) continue;
    if (!err) return Error();
    if (handling_ == ErrorHandling::kExitOnError) {
      // _exit runs no destructors or exit handlers, so buffered usage text would be lost without
      // these flushes.
      Output().flush();
      std::cout.flush();
      _exit(err == ErrHelp() ? 0 : 2);
    }
    return err;
  }
}

Result<bool> ParseGoBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Errorf("strconv.ParseBool: parsing %q: invalid syntax", s);
}

// Sums number and unit pairs after one optional sign: "1h30m" adds one hour and thirty minutes.
// Only zero may stand without a unit. The sign is applied at the end, so it covers the whole sum.
Result<absl::Duration> ParseGoDuration(std::string_view text) {
  auto bad = [&]() { return Errorf("time: invalid duration %s", Sprintf("%q", text)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return absl::ZeroDuration();
  if (s.empty()) return bad();
  absl::Duration total = absl::ZeroDuration();
  while (!s.empty()) {
    // Number with optional fraction.
    size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    std::string_view whole = s.substr(0, i);
    std::string_view frac;
    if (i < s.size() && s[i] == '.') {
      size_t j = i + 1;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
      frac = s.substr(i + 1, j - i - 1);
      i = j;
    }
    // Either side of the point may be missing, as in "1.s" or ".5s", but not both.
    if (whole.empty() && frac.empty()) return bad();
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    // The unit runs up to the next digit or point, which is where the following pair starts.
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    absl::Duration scale;
    if (unit == "ns") scale = absl::Nanoseconds(1);
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") scale = absl::Microseconds(1);
    else if (unit == "ms") scale = absl::Milliseconds(1);
    else if (unit == "s") scale = absl::Seconds(1);
    else if (unit == "m") scale = absl::Minutes(1);
    else if (unit == "h") scale = absl::Hours(1);
    else if (unit.empty()) return Errorf("time: missing unit in duration %s", Sprintf("%q", text));
    else return Errorf("time: unknown unit %s in duration %s", Sprintf("%q", unit), Sprintf("%q", text));
    double w = 0;
    for (char c : whole) w = w * 10 + (c - '0');
    double f = 0, place = 0.1;
    for (char c : frac) {
      f += (c - '0') * place;
      place /= 10;
    }
    absl::Duration part = scale * (w + f);
    // A coarse bound on each part; for hours it lies near 2583333. The sum is checked again after
    // the loop, since parts that pass alone can be too large together.
    if (w > 9.3e18 / absl::ToDoubleNanoseconds(scale)) return bad();
    total += part;
  }
  if (absl::ToDoubleNanoseconds(total) > 9.223372036854775807e18) return bad();
  return neg ? -total : total;
}

// Below one second a single unit is used, as in 1.5ms; from there on seconds are always written,
// and minutes and hours are put in front when needed.
std::string FormatGoDuration(absl::Duration d) {
  int64_t ns = absl::ToInt64Nanoseconds(d);
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negated as unsigned, because the smallest int64 has no positive counterpart in int64.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  auto frac = [](uint64_t v, int prec, std::string* digits) {
    // Writes v / 10^prec with trailing zeros of the fraction dropped.
    std::string s = std::to_string(v);
    // Pads to at least one digit before the point: with v = 500000000 and prec 9 the text becomes
    // 0500000000, which splits into 0 and 500000000 and ends as 0.5.
    if (static_cast<int>(s.size()) <= prec) s = std::string(prec - s.size() + 1, '0') + s;
    std::string ip = s.substr(0, s.size() - prec), fp = s.substr(s.size() - prec);
    while (!fp.empty() && fp.back() == '0') fp.pop_back();
    *digits = fp.empty() ? ip : ip + "." + fp;
  };
  std::string num;
  if (u < 1000000000ULL) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      frac(u, 3, &num);
      out = num + "\xC2\xB5s";
    } else {
      frac(u, 6, &num);
      out = num + "ms";
    }
  } else {
    uint64_t secs = u / 1000000000ULL, nanos = u % 1000000000ULL;
    uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    // Seconds and nanoseconds are joined so that the fraction belongs to the seconds: 90.5 s has m
    // = 1 and s = 30 and gives 1m30.5s.
    frac(s * 1000000000ULL + nanos, 9, &num);
    out = num + "s";
    // Minutes are written even when zero if there are hours, so one hour prints as 1h0m0s.
    if (h > 0 || m > 0) out = std::to_string(m) + "m" + out;
    if (h > 0) out = std::to_string(h) + "h" + out;
  }
  return neg ? "-" + out : out;
}

}  // namespace base
