/*
 * Builds GraphQL errors out of options, small functions that each edit one error, and passes them
 * through reporters. Annotations on an existing error are queued on it rather than applied;
 * finishing runs the queue and then moves tag, model location and argument into the message. Error
 * values of other kinds enter through FromError, on which Annotate, Error and FinalErrors all
 * build. GraphQL errors are shared and edited in place, so annotating or finishing one is visible
 * to everyone who holds it.
 */
#include "core/ev/ev.h"

#include "lib/base/value_json.h"

namespace tessaro::ev {

namespace {

// The argument value under validation when the diagnostic arose.
struct ArgInfo {
  graphql::Path Path;
  std::string Type;

  std::string String() const {
    std::string path = graphql::PathString(Path);
    // The type is set by a separate option and may be missing; the dots then stand in its place.
    if (Type.empty()) return path + ": ...";
    return path + ": " + Type;
  }
};

constexpr exts::Ext<std::shared_ptr<ArgInfo>> ArgInfoExt{exts::kArgInfo};

// Carries internal detail for developers: no text of its own, so it adds
// nothing to a message, while FromError puts its cause's text into
// "debugDetails".
class DebugDetailErr final : public base::ErrorBase {
 public:
  explicit DebugDetailErr(base::Error internalErr) : internalErr_(std::move(internalErr)) {}
  std::string Message() const override { return ""; }
  // Exposing the internal error as a cause keeps it reachable for searches of the chain.
  std::vector<base::Error> Causes() const override { return {internalErr_}; }
  std::string_view TypeName() const override { return "*ev.debugDetailErr"; }
  const base::Error& internalErr() const { return internalErr_; }

 private:
  base::Error internalErr_;
};

// The structured part stored under `ext`, or a fresh one stored in its place
// (also instead of a stored null).
template <class T>
std::shared_ptr<T> storedOrNew(const exts::Ext<std::shared_ptr<T>>& ext, GQLError& err) {
  // Returns the stored object itself, so callers edit it through the pointer and need no second
  // Set.
  std::shared_ptr<T> v = ext.GetOrDefault(err, nullptr);
  if (!v) {
    v = std::make_shared<T>();
    ext.Set(err, v);
  }
  return v;
}

// Options and reporters are copied into every scope that wraps them (each
// field of a model keeps its own reporter), so what they capture is shared
// and immutable: a copy costs one small allocation, not a deep copy of the
// whole chain of scopes above it.
ErrorOption inSeq(std::vector<ErrorOption> options) {
  auto shared = std::make_shared<const std::vector<ErrorOption>>(std::move(options));
  return [shared = std::move(shared)](GQLError& err) {
    for (const ErrorOption& o : *shared) {
      // Empty options are skipped, because calling an empty std::function throws.
      if (o) o(err);
    }
  };
}

// Options added later run before those added earlier: annotations are added
// on the way out, so the outermost runs first.
void addDeferredOptions(GQLError& err, std::vector<ErrorOption> options) {
  if (options.empty()) return;
  ErrorOption added = inSeq(std::move(options));
  if (std::optional<ErrorOption> old = DeferredOptionsExt.Get(err)) {
    // Annotating with A and later with B leaves the queue B, A. Appended values such as paths thus
    // read from outer to inner, while for a value that is overwritten, such as the code, the inner
    // annotation runs last and stays.
    DeferredOptionsExt.Set(err, inSeq({std::move(added), std::move(*old)}));
  } else {
    DeferredOptionsExt.Set(err, std::move(added));
  }
}

void applyDeferredOptions(GQLError& err) {
  // Taken off the error before it runs, so finishing the same error again does not apply the
  // options twice.
  std::optional<ErrorOption> opt = DeferredOptionsExt.GetAndDelete(err);
  if (opt && *opt) (*opt)(err);
}

// Turns the structured parts into the message: tag, model location and
// argument, in that order, before the message text.
void formatError(GQLError& err) {
  applyDeferredOptions(err);
  std::string prefix;
  // Each part is removed as it is used, so formatting a finished error adds no second prefix. A
  // tag WARNING, object T and text "x" give "WARNING: On T: x". The warning level is not removed,
  // and IsWarning depends on that.
  if (std::optional<ErrorTag> tag = ErrTagExt.GetAndDelete(err)) prefix += base::Sprintf("%s: ", *tag);
  if (auto loc = ModelLocationExt.GetAndDelete(err); loc && *loc) prefix += "On " + (*loc)->String() + ": ";
  if (auto info = ArgInfoExt.GetAndDelete(err); info && *info) prefix += "(" + (*info)->String() + "): ";
  err.message = prefix + err.message;
}

// Merges `src` (a reported error) into the error being built.
ErrorOption mergeFrom(GQLErrorPtr src) {
  return [src = std::move(src)](GQLError& dst) {
    if (src->cause) dst.cause = base::Join({dst.cause, src->cause});
    // The path grows at the end, since the options of enclosing scopes have already put their
    // elements in front; locations go to the front instead.
    dst.path.insert(dst.path.end(), src->path.begin(), src->path.end());
    dst.message += src->message;
    dst.locations.insert(dst.locations.begin(), src->locations.begin(), src->locations.end());
    if (src->extensions) {
      // On equal keys the reported error's value replaces the one set by earlier options.
      for (const auto& [key, value] : *src->extensions) dst.MutableExtensions()[key] = value;
    }
    // The queue came over with the extensions. Running it now, not in formatError, keeps it ahead
    // of options that follow in the sequence, such as those added by Collect.
    applyDeferredOptions(dst);
  };
}

}  // namespace

// ---- warning levels and tags ----

std::string_view Name(WarningLevel level) {
  switch (level) {
    case WarningLevel::LOG_ONLY:
      return "LOG_ONLY";
    case WarningLevel::INTERACTIVE_ACK:
      return "INTERACTIVE_ACK";
    case WarningLevel::REQUIRE_ACK:
      return "REQUIRE_ACK";
    case WarningLevel::REQUIRE_FORCE:
      return "REQUIRE_FORCE";
  }
  // Reached only by a value that is none of the enumerators, for example one made by a cast.
  return "";
}

// The numbers are spelled out, so they don't depend on the order of the enumerators; 0 stands for
// a value that is none of them.
int WireNumber(WarningLevel level) {
  switch (level) {
    case WarningLevel::LOG_ONLY:
      return 1;
    case WarningLevel::INTERACTIVE_ACK:
      return 2;
    case WarningLevel::REQUIRE_ACK:
      return 3;
    case WarningLevel::REQUIRE_FORCE:
      return 4;
  }
  return 0;
}

void GoFormat(base::Printer& p, WarningLevel level, const base::FormatSpec& spec) {
  p.String(Name(level), spec, "ev.WarningLevel");
}

std::string_view Name(ErrorTag tag) {
  switch (tag) {
    case ErrorTag::NAMING_LINTER:
      return "NAMING_LINTER";
    case ErrorTag::BREAKING:
      return "BREAKING";
    case ErrorTag::WARNING:
      return "WARNING";
    case ErrorTag::INSECURE:
      return "INSECURE";
    case ErrorTag::EXISTING_INSECURE:
      return "EXISTING_INSECURE";
    case ErrorTag::INACCESSIBLE:
      return "INACCESSIBLE";
    case ErrorTag::MISSING_JOIN_TABLE_KEY:
      return "MISSING_JOIN_TABLE_KEY";
  }
  return "";
}

void GoFormat(base::Printer& p, ErrorTag tag, const base::FormatSpec& spec) {
  p.String(Name(tag), spec, "ev.ErrorTag");
}

// ---- workarounds and model locations ----

base::Value Workaround::ToValue() const {
  return base::Value(base::Object{
      {"description", base::Value(Description)},
      {"reason", base::Value(Reason)},
      {"replaceWith", base::Value(ReplaceWith)},
  });
}

// Non-empty fields of `other` win and empty ones leave this location's value: object T merged with
// field f gives "T.f".
void ModelLocation::Merge(const ModelLocation& other) {
  // A new text field has to be listed here, or merging will drop it.
  for (auto field : {&ModelLocation::Object, &ModelLocation::Field, &ModelLocation::Argument, &ModelLocation::Directive,
                     &ModelLocation::DirectiveArgument}) {
    if (!(other.*field).empty()) this->*field = other.*field;
  }
  // 0 means no index, both here and in String.
  if (other.SuffixIndex != 0) SuffixIndex = other.SuffixIndex;
}

// The index goes to the innermost argument. Object T, field f, argument a and index 2 give
// "T.f(a[2])"; adding directive d with argument x gives "T.f(a @d(x[2]))". With a directive that
// has no argument, the index is not printed.
std::string ModelLocation::String() const {
  std::string out = Object;
  if (!Field.empty()) {
    if (!out.empty()) out += '.';
    out += Field;
  }
  if (!Argument.empty()) out += "(" + Argument;
  std::string suffix = SuffixIndex != 0 ? base::Sprintf("[%d]", SuffixIndex) : "";
  if (!Directive.empty()) {
    if (!out.empty()) out += ' ';
    out += "@" + Directive;
    if (!DirectiveArgument.empty()) out += base::Sprintf("(%s%s)", DirectiveArgument, suffix);
  } else {
    out += suffix;
  }
  // Closed last, so that a directive on an argument stays inside the parentheses.
  if (!Argument.empty()) out += ')';
  return out;
}

std::string ModelLocation::JSON() const {
  std::string out;
  base::AppendJSONString(&out, String());
  return out;
}

// ---- options ----

namespace internal {

// Appends, so several messages on one error read in the order in which their options run.
ErrorOption AppendMessage(std::string text) {
  return [text = std::move(text)](GQLError& err) { err.message += text; };
}

ErrorOption SetArgType(std::string type) {
  return [type = std::move(type)](GQLError& err) { storedOrNew(ArgInfoExt, err)->Type = type; };
}

base::Error DebugDetail(base::Error internalErr) {
  return base::Error(std::make_shared<DebugDetailErr>(std::move(internalErr)));
}

}  // namespace internal

ErrorOption Path(graphql::Path elements) {
  return [elements = std::move(elements)](GQLError& err) {
    // Appending relies on outer options running before inner ones, the order that both Then and
    // the deferred queue provide.
    err.path.insert(err.path.end(), elements.begin(), elements.end());
  };
}

ErrorOption File(std::string name) {
  return [name = std::move(name)](GQLError& err) {
    // An empty name keeps the file set by an earlier option.
    if (!name.empty()) exts::File.Set(err, name);
  };
}

ErrorOption Code(grpc::StatusCode code) {
  return [code](GQLError& err) { exts::Code.Set(err, code); };
}

ErrorOption At(const Position* pos) {
  if (pos == nullptr) return [](GQLError&) {};
  // The position is copied, so the option may outlive the object `pos` points to. Each new
  // location goes to the front, which makes the one applied last the first in the list.
  return [pos = *pos](GQLError& err) {
    err.locations.insert(err.locations.begin(), graphql::Location{pos.line, pos.column});
    if (!pos.source_name.empty()) exts::File.Set(err, pos.source_name);
  };
}

ErrorOption On(ModelLocation loc) {
  // Merges rather than replaces, so an outer scope can give the object and an inner one the field.
  return [loc = std::move(loc)](GQLError& err) { storedOrNew(ModelLocationExt, err)->Merge(loc); };
}

ErrorOption ArgPath(graphql::Path elements) {
  return [elements = std::move(elements)](GQLError& err) {
    graphql::Path& path = storedOrNew(ArgInfoExt, err)->Path;
    path.insert(path.end(), elements.begin(), elements.end());
  };
}

ErrorOption Level(WarningLevel level, ErrorTag tag) {
  return [level, tag](GQLError& err) {
    // The two parts have different fates: the level stays on the error and marks it as a warning,
    // the tag is consumed when the message is formatted.
    WarningLevelExt.Set(err, level);
    ErrTagExt.Set(err, tag);
  };
}

ErrorOption Workarounds(std::vector<Workaround> workarounds) {
  return [workarounds = std::move(workarounds)](GQLError& err) {
    // Copied because the option may run on several errors. The new workarounds are placed before
    // those already stored.
    std::vector<Workaround> all = workarounds;
    std::vector<Workaround> stored = WorkaroundsExt.GetOrDefault(err, {});
    all.insert(all.end(), stored.begin(), stored.end());
    WorkaroundsExt.Set(err, std::move(all));
  };
}

// ---- reporters ----

Reporter Then(Reporter r, std::vector<ErrorOption> options) {
  struct Scope {
    Reporter parent;
    ErrorOption preset;
  };
  auto scope = std::make_shared<const Scope>(Scope{std::move(r), inSeq(std::move(options))});
  return [scope = std::move(scope)](std::vector<ErrorOption> reported) {
    // The preset runs before what is reported. With Then(Then(r, A), B), a report of X reaches r
    // as A, B, X, so outer scopes come first.
    scope->parent({scope->preset, inSeq(std::move(reported))});
  };
}

Reporter Collect(Reporter r, ErrorOption option) {
  return [r = std::move(r), option = std::move(option)](std::vector<ErrorOption> reported) {
    // The reverse of Then: the option runs after the reported ones and can therefore see or
    // override what they set.
    r({inSeq(std::move(reported)), option});
  };
}

std::pair<std::shared_ptr<std::atomic<bool>>, Reporter> TrackHasError(Reporter r) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  Reporter tracked = [r = std::move(r), flag](std::vector<ErrorOption> reported) {
    // Set before passing the report on, so `r` already sees it. It is set by any report, warnings
    // included, and copies of the reporter share the one flag.
    flag->store(true);
    r(std::move(reported));
  };
  return {flag, std::move(tracked)};
}

// ---- error values ----

ErrorList FromError(const base::Error& err) {
  if (!err) return {};
  // The list is copied but its errors are not, so edits by Annotate or FinalErrors reach the
  // errors inside `err`.
  if (const ErrorList* list = graphql::AsErrorList(err)) return *list;
  if (dynamic_cast<const GQLError*>(err.get()) != nullptr) {
    // GraphQL errors are always made mutable (options edit them in place);
    // the error value only holds them as const.
    return {std::const_pointer_cast<GQLError>(std::static_pointer_cast<const GQLError>(err.shared()))};
  }
  // Any other error is wrapped: its text becomes the message and the error itself the cause. If
  // the chain holds a DebugDetailErr, the text of the error inside it is stored as "debugDetails".
  auto out = std::make_shared<GQLError>(err.Message());
  out->cause = err;
  if (const auto* dd = base::As<DebugDetailErr>(err)) exts::DebugDetails.Set(*out, dd->internalErr().Message());
  return {out};
}

void Error(const Reporter& r, const base::Error& err) {
  // Reports each error of a list separately; an absent error reports nothing.
  for (GQLErrorPtr& e : FromError(err)) r({mergeFrom(std::move(e))});
}

ErrorList Annotate(const base::Error& err, std::vector<ErrorOption> options) {
  ErrorList list = FromError(err);
  // Each error gets its own copy of the options in its queue. With no error the list is empty and
  // the options are dropped.
  for (const GQLErrorPtr& e : list) addDeferredOptions(*e, options);
  return list;
}

// The message stays empty until the error is finished or merged into another, as nothing has run
// yet.
GQLErrorPtr Deferred(std::vector<ErrorOption> options) {
  auto err = std::make_shared<GQLError>();
  addDeferredOptions(*err, std::move(options));
  return err;
}

// Options run at once and in the order given, then the message is formatted: On with object T
// followed by the message "boom" gives "On T: boom".
GQLErrorPtr BuildError(std::vector<ErrorOption> options) {
  auto err = std::make_shared<GQLError>();
  for (const ErrorOption& o : options) {
    if (o) o(*err);
  }
  formatError(*err);
  return err;
}

ErrorList FinalErrors(const base::Error& err) {
  ErrorList list = FromError(err);
  // Works in place. Finishing twice is harmless to the text, because the queue and the prefix
  // parts are gone after the first time.
  for (const GQLErrorPtr& e : list) formatError(*e);
  return list;
}

ErrorList FinalErrors(const ErrorList& errs) { return FinalErrors(graphql::ListAsError(errs)); }

std::pair<ErrorList, ErrorList> SplitErrors(const ErrorList& errs) {
  std::pair<ErrorList, ErrorList> out;
  // Sorting after finishing matters: a level may sit in the queue and is only set once the queue
  // has run. Order within each list is kept.
  for (const GQLErrorPtr& e : FinalErrors(errs)) (IsWarning(*e) ? out.second : out.first).push_back(e);
  return out;
}

bool IsWarning(GQLError& err) { return WarningLevelExt.Get(err).has_value(); }

// ---- ErrorsAndWarnings ----

ErrorsAndWarnings ErrorsAndWarnings::AddErr(GQLErrorPtr err) const& {
  ErrorsAndWarnings out = *this;
  // The std::move selects the && overload; without it this function would call itself without end.
  return std::move(out).AddErr(std::move(err));
}

// `err` must not be null, as its level is read to choose the list. The receiver's contents are
// moved into the returned value.
ErrorsAndWarnings ErrorsAndWarnings::AddErr(GQLErrorPtr err) && {
  (IsWarning(*err) ? Warnings : Errors).push_back(std::move(err));
  return std::move(*this);
}

// Copies the lists only; the errors in the result are shared with both operands.
ErrorsAndWarnings ErrorsAndWarnings::Append(const ErrorsAndWarnings& other) const {
  ErrorsAndWarnings out = *this;
  out.Errors.insert(out.Errors.end(), other.Errors.begin(), other.Errors.end());
  out.Warnings.insert(out.Warnings.end(), other.Warnings.begin(), other.Warnings.end());
  return out;
}

ErrorList ErrorsAndWarnings::ErrorWarnings() const {
  // Errors come before warnings, whatever order they were added in.
  ErrorList out = Errors;
  out.insert(out.end(), Warnings.begin(), Warnings.end());
  return out;
}

std::string ErrorsAndWarnings::Error() const {
  std::string out;
  if (!Errors.empty()) out += base::Sprintf("\nErrors: %v", graphql::ListAsError(Errors));
  if (!Warnings.empty()) out += base::Sprintf("\nWarnings: %v", graphql::ListAsError(Warnings));
  return out;
}

base::Error ErrorsAndWarnings::Unwrap() const { return graphql::ListAsError(ErrorWarnings()); }

base::Error ErrorsAndWarnings::AsError() const {
  // An empty value becomes no error at all, so callers can test the result like any other error.
  if (IsEmpty()) return base::Error();
  return base::Error(std::make_shared<ErrorsAndWarningsError>(*this));
}

std::vector<base::Error> ErrorsAndWarningsError::Causes() const {
  base::Error inner = value_.Unwrap();
  // Leaves an absent error out of the causes, so that the chain has no empty link.
  if (!inner) return {};
  return {inner};
}

}  // namespace tessaro::ev
