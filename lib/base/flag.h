#pragma once

// Command-line flag sets with the syntax and messages of Go's flag package:
// -name, --name, -name=value, -name value (not for booleans), "--" ends the
// flags, the first non-flag argument ends them too, -h and -help ask for help.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "lib/base/result.h"

namespace base {

// A flag's value (Go's flag.Value).
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual std::string String() const = 0;
  virtual Error Set(std::string_view text) = 0;
  // Booleans take no separate argument.
  virtual bool IsBoolFlag() const { return false; }
  // The type word of the flag listing ("string", "int", ...; "" for booleans).
  virtual std::string_view TypeWord() const { return "value"; }
  // The String() of this kind's zero value: a default equal to it is not listed.
  virtual std::string ZeroString() const { return ""; }
  // Defaults of text flags are listed quoted.
  virtual bool QuoteDefault() const { return false; }
};

struct Flag {
  std::string name;
  std::string usage;
  std::unique_ptr<FlagValue> value;
  std::string default_text;  // value->String() when the flag was defined
};

// The error returned by Parse when -h or -help was given and not defined.
const Error& ErrHelp();

class FlagSet {
 public:
  enum class ErrorHandling { kContinueOnError, kExitOnError };

  FlagSet(std::string name, ErrorHandling handling);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& name() const { return name_; }

  // Each defines a flag bound to `*target`, sets it to `def`.
  void BoolVar(bool* target, std::string name, bool def, std::string usage);
  void IntVar(int* target, std::string name, int def, std::string usage);
  void Int64Var(int64_t* target, std::string name, int64_t def, std::string usage);
  void UintVar(uint64_t* target, std::string name, uint64_t def, std::string usage);
  void Float64Var(double* target, std::string name, double def, std::string usage);
  void StringVar(std::string* target, std::string name, std::string def, std::string usage);
  void DurationVar(absl::Duration* target, std::string name, absl::Duration def, std::string usage);
  void Var(std::unique_ptr<FlagValue> value, std::string name, std::string usage);

  // Parses `args` (without the program or command name). With kExitOnError a
  // failure ends the process: status 0 for a help request, 2 otherwise.
  Error Parse(const std::vector<std::string>& args);
  bool Parsed() const { return parsed_; }

  // What is left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  size_t NArg() const { return args_.size(); }
  std::string Arg(size_t i) const { return i < args_.size() ? args_[i] : ""; }
  // Number of flags set on the command line.
  size_t NFlag() const { return actual_.size(); }

  const Flag* Lookup(std::string_view name) const;
  Error Set(std::string_view name, std::string_view value);
  bool IsSet(std::string_view name) const { return actual_.count(std::string(name)) > 0; }
  // Calls `fn` for every defined flag, in name order.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;
  bool HasFlags() const { return !formal_.empty(); }

  // Where messages and the flag listing go (standard error by default).
  void SetOutput(std::ostream* out) { output_ = out; }
  std::ostream& Output() const;

  // Called on parse errors and help requests. The default prints
  // "Usage of NAME:" and the flag listing.
  std::function<void()> Usage;
  // The flag listing, Go's layout: "  -name type\n    \tusage (default x)".
  void PrintDefaults() const;

 private:
  void Define(std::unique_ptr<FlagValue> value, std::string name, std::string usage);
  // Returns true when a flag was consumed; sets *err on failure.
  bool ParseOne(Error* err);
  Error Failf(const std::string& message);
  void CallUsage();

  std::string name_;
  ErrorHandling handling_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::map<std::string, bool> actual_;
  std::vector<std::string> args_;
  bool parsed_ = false;
  std::ostream* output_ = nullptr;
};

// Go's time.ParseDuration ("1h2m3.5s", "300ms", "-1.5h", "0").
Result<absl::Duration> ParseGoDuration(std::string_view text);
// Go's time.Duration.String() ("1h2m3.5s", "0s", "1.5µs").
std::string FormatGoDuration(absl::Duration d);
// Go's strconv.ParseBool.
Result<bool> ParseGoBool(std::string_view text);

}  // namespace base
