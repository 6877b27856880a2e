#pragma once

// The diagnostics model: every problem the system reports about user sources
// or a request is a GraphQL error, built up in layers.
//
// Each layer adds what it knows (a source position, where in the data model
// the problem lies, the argument under validation, a warning level, suggested
// fixes) as error options, and a final formatting step turns the structured
// parts into the message users read. Within one diagnostic, what an outer layer
// adds is applied before what an inner layer adds:
//
//   * Reporters are passed down compile calls; a layer wraps the reporter it
//     was given with Then so that its own options precede everything reported
//     below it.
//       ev::Reporter r = ev::Then(parent, {ev::On({.Object = "User"})});
//       r({ev::On({.Field = "email"}), ev::Message("bad %s", what)});
//   * Code that returns error values attaches options that run at final
//     formatting (Annotate); annotations added later (further out) run first.
//       return graphql::ListAsError(ev::Annotate(err, {ev::Path({"where"})}));
//
// Errors under construction are edited in place by options and are shared by
// reference: FromError hands out the very GraphQL errors an error value holds
// (so a GraphQL error is always created non-const, as make_shared<GQLError>).

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ev/exts/exts.h"
#include "lib/base/error.h"
#include "lib/base/format.h"
#include "lib/base/value.h"
#include "lib/graphql/error.h"

namespace tessaro::ev {

using graphql::ErrorList;
using graphql::GQLError;
using graphql::GQLErrorPtr;

// One edit of a GraphQL error under construction.
using ErrorOption = std::function<void(GQLError&)>;
// Takes one diagnostic: the options that build it, applied in order.
using Reporter = std::function<void(std::vector<ErrorOption>)>;

// How strongly a warning must be acknowledged.
enum class WarningLevel { LOG_ONLY, INTERACTIVE_ACK, REQUIRE_ACK, REQUIRE_FORCE };
std::string_view Name(WarningLevel level);
// The number of the level on the wire: LOG_ONLY 1 … REQUIRE_FORCE 4.
int WireNumber(WarningLevel level);
void GoFormat(base::Printer& p, WarningLevel level, const base::FormatSpec& spec);

// The kind of a warning, printed before its message.
enum class ErrorTag {
  NAMING_LINTER,
  BREAKING,
  WARNING,
  INSECURE,
  EXISTING_INSECURE,
  INACCESSIBLE,
  MISSING_JOIN_TABLE_KEY,
};
std::string_view Name(ErrorTag tag);
void GoFormat(base::Printer& p, ErrorTag tag, const base::FormatSpec& spec);

// A suggested fix attached to a warning.
struct Workaround {
  std::string Description;
  std::string Reason;
  std::string ReplaceWith;

  // The JSON object {"description", "reason", "replaceWith"}.
  base::Value ToValue() const;
  friend bool operator==(const Workaround&, const Workaround&) = default;
};

// Where in the data model a diagnostic points. Empty texts and a SuffixIndex
// of 0 mean "not set".
struct ModelLocation {
  std::string Object;
  std::string Field;
  std::string Argument;
  std::string Directive;
  std::string DirectiveArgument;
  // The element inside a list-valued (directive) argument.
  int SuffixIndex = 0;

  // Copies each field of `other` that is set.
  void Merge(const ModelLocation& other);
  // "User.posts(where @d(x[2]))", "@col(name)", "User[1]".
  std::string String() const;
  // The text form as a JSON string.
  std::string JSON() const;
  friend bool operator==(const ModelLocation&, const ModelLocation&) = default;
};

// A position in a source file.
struct Position {
  int line = 0;
  int column = 0;
  // The name of the source; empty when unknown.
  std::string source_name;
};

// Typed extension keys of the model's own types (the key names are in exts).
inline constexpr exts::Ext<std::shared_ptr<ModelLocation>> ModelLocationExt{exts::kModelLocation};
inline constexpr exts::Ext<WarningLevel> WarningLevelExt{exts::kWarningLevel};
inline constexpr exts::Ext<ErrorTag> ErrTagExt{exts::kErrTag};
inline constexpr exts::Ext<std::vector<Workaround>> WorkaroundsExt{exts::kWorkarounds};
inline constexpr exts::Ext<ErrorOption> DeferredOptionsExt{exts::kDeferredOptions};

namespace internal {
ErrorOption AppendMessage(std::string text);
ErrorOption SetArgType(std::string type);
base::Error DebugDetail(base::Error internal);
}  // namespace internal

// ---- error options ----

// Appends the formatted text to the message.
template <class... Args>
ErrorOption Message(std::string_view format, const Args&... args) {
  return internal::AppendMessage(base::Sprintf(format, args...));
}
// Appends the elements to the path.
ErrorOption Path(graphql::Path elements);
// Sets "file"; nothing for an empty name.
ErrorOption File(std::string name);
// Sets "code".
ErrorOption Code(grpc::StatusCode code);
// Puts the position first among the locations and sets "file" to its source
// name when that is not empty; nothing without a position.
ErrorOption At(const Position* pos);
// Merges `loc` into the stored model location.
ErrorOption On(ModelLocation loc);
// Appends the elements to the path of the argument under validation.
ErrorOption ArgPath(graphql::Path elements);
// Sets the type of the argument under validation to `value` printed with %v.
template <class T>
ErrorOption ArgType(const T& value) {
  return internal::SetArgType(base::Sprintf("%v", value));
}
// Sets "warningLevel" and "errTag", which makes the error a warning.
ErrorOption Level(WarningLevel level, ErrorTag tag);
// Puts `workarounds` in front of those already stored.
ErrorOption Workarounds(std::vector<Workaround> workarounds);

// ---- reporters ----

// Calls `r` with the preset options combined, then the reported ones combined.
Reporter Then(Reporter r, std::vector<ErrorOption> options);
// Calls `r` with the reported options combined, then `option`.
Reporter Collect(Reporter r, ErrorOption option);
// A flag that every report through the returned reporter sets (warnings
// included) before passing it on to `r`.
std::pair<std::shared_ptr<std::atomic<bool>>, Reporter> TrackHasError(Reporter r);

// ---- error values ----

// The GraphQL errors of an error value: none for no error; the errors
// themselves for a list of GraphQL errors or one GraphQL error; otherwise one
// new error whose message is the text of `err` and whose cause is `err`, with
// "debugDetails" when a debug-detail error is in its cause chain.
ErrorList FromError(const base::Error& err);
// Reports each GraphQL error of FromError(err) through `r`, merged into the
// error being built.
void Error(const Reporter& r, const base::Error& err);
// FromError, then `options` attached to each error, to run at final
// formatting. Return the list (graphql::ListAsError) as the error value.
ErrorList Annotate(const base::Error& err, std::vector<ErrorOption> options);
// A new empty error carrying `options` to run at final formatting.
GQLErrorPtr Deferred(std::vector<ErrorOption> options);
// An error whose text is empty and whose cause is the formatted error; turned
// into a GraphQL error it adds nothing to the message and puts the cause's text
// into "debugDetails".
template <class... Args>
base::Error DebugErrorf(std::string_view format, const Args&... args) {
  return internal::DebugDetail(base::Errorf(format, args...));
}
// A new error with `options` applied in order, finished.
GQLErrorPtr BuildError(std::vector<ErrorOption> options);
// FromError, each error finished.
ErrorList FinalErrors(const base::Error& err);
ErrorList FinalErrors(const ErrorList& errs);
// FinalErrors, then split in order into errors and warnings.
std::pair<ErrorList, ErrorList> SplitErrors(const ErrorList& errs);
// Whether "warningLevel" holds a WarningLevel.
bool IsWarning(GQLError& err);

// The diagnostics of one compilation: errors and warnings. Operations return
// new values.
struct ErrorsAndWarnings {
  ErrorList Errors;
  ErrorList Warnings;

  [[nodiscard]] ErrorsAndWarnings AddErr(GQLErrorPtr err) const&;
  [[nodiscard]] ErrorsAndWarnings AddErr(GQLErrorPtr err) &&;
  [[nodiscard]] ErrorsAndWarnings Append(const ErrorsAndWarnings& other) const;
  // Errors followed by Warnings.
  ErrorList ErrorWarnings() const;
  bool HasErrors() const { return !Errors.empty(); }
  bool IsEmpty() const { return Errors.empty() && Warnings.empty(); }
  // "\nErrors: …" and "\nWarnings: …", each list only when not empty.
  std::string Error() const;
  // ErrorWarnings as one error value; none when both lists are empty.
  base::Error Unwrap() const;
  // This value as an error value (ErrorsAndWarningsError); none when empty.
  base::Error AsError() const;
};

// The error value of a non-empty ErrorsAndWarnings.
class ErrorsAndWarningsError final : public base::ErrorBase {
 public:
  explicit ErrorsAndWarningsError(ErrorsAndWarnings value) : value_(std::move(value)) {}
  const ErrorsAndWarnings& value() const { return value_; }
  std::string Message() const override { return value_.Error(); }
  std::vector<base::Error> Causes() const override;
  std::string_view TypeName() const override { return "ev.ErrorsAndWarnings"; }

 private:
  ErrorsAndWarnings value_;
};

}  // namespace tessaro::ev
