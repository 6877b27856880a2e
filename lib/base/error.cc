/*
 * Builds error values and searches the trees their causes form. The factories put an immutable
 * ErrorBase behind a shared pointer; Is and CodeOf then walk down through Causes, testing an error
 * before its causes, so an outer code wins over an inner one. MakeErrorf ties formatting to the
 * tree: operands that Format reports as wrapped become the causes.
 */
#include "lib/base/error.h"

namespace base {

// Defined out of the class because building the vector needs Error to be a complete type.
std::vector<Error> ErrorBase::Causes() const { return {}; }

std::vector<Error> Error::Causes() const {
  if (!impl_) return {};
  return impl_->Causes();
}

Error New(std::string message) { return Error(std::make_shared<internal::TextError>(std::move(message))); }

namespace {

bool IsImpl(const Error& err, const Error& target, int depth) {
  // The cap bounds the recursion: past 10000 levels the search gives up on that branch and reports
  // no match.
  if (!err || depth > 10000) return false;
  if (err == target) return true;
  if (err.get()->Is(target)) return true;
  for (const Error& c : err.Causes()) {
    if (IsImpl(c, target, depth + 1)) return true;
  }
  return false;
}

class JoinError final : public ErrorBase {
 public:
  explicit JoinError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += '\n';
      out += errs_[i].Message();
    }
    return out;
  }
  std::vector<Error> Causes() const override { return errs_; }
  std::string_view TypeName() const override { return "*errors.joinError"; }

 private:
  std::vector<Error> errs_;
};

class CodeError final : public ErrorBase {
 public:
  CodeError(int code, Error err) : code_(code), err_(std::move(err)) {}
  std::string Message() const override { return err_.Message(); }
  // An empty err_ still yields one cause, a nil one, which Is and CodeOf step over.
  std::vector<Error> Causes() const override { return {err_}; }
  std::optional<int> Code() const override { return code_; }
  std::string_view TypeName() const override { return err_ ? err_.get()->TypeName() : "*errors.errorString"; }

 private:
  int code_;
  Error err_;
};

}  // namespace

bool Is(const Error& err, const Error& target) {
  // Decided before the walk, because IsImpl answers false for an empty err and so could never
  // match nil with nil.
  if (!target) return !err;
  return IsImpl(err, target, 0);
}

Error Unwrap(const Error& err) {
  auto causes = err.Causes();
  if (causes.size() == 1) return causes[0];
  return Error();
}

Error Join(const std::vector<Error>& errs) {
  std::vector<Error> kept;
  for (const Error& e : errs) {
    if (e) kept.push_back(e);
  }
  if (kept.empty()) return Error();
  return Error(std::make_shared<JoinError>(std::move(kept)));
}

std::optional<int> CodeOf(const Error& err) {
  if (!err) return std::nullopt;
  if (auto c = err.get()->Code()) return c;
  for (const Error& c : err.Causes()) {
    if (auto code = CodeOf(c)) return code;
  }
  return std::nullopt;
}

Error WithCode(int code, Error err) { return Error(std::make_shared<CodeError>(code, std::move(err))); }

void GoFormat(Printer& p, const Error& e, const FormatSpec& spec) {
  if (!e) {
    p.Nil(spec);
    return;
  }
  switch (spec.verb) {
    case 'v':
    case 's':
    case 'q':
    case 'x':
    case 'X':
    case 'w': {
      FormatSpec s = spec;
      if (s.verb == 'w') s.verb = 'v';
      p.String(e.Message(), s, e.get()->TypeName());
      return;
    }
    default:
      p.BadVerb(spec, e.get()->TypeName(), e.Message());
  }
}

namespace internal {

Error MakeErrorf(std::string_view format, std::span<const FormatArg> args) {
  std::vector<int> wrapped;
  std::string msg = internal::Format(format, args, &wrapped);
  std::vector<Error> causes;
  for (int i : wrapped) {
    const Error* e = args[i].error();
    if (e && *e) causes.push_back(*e);
  }
  // With no real cause left the result is a plain text error, so Errorf("x %w", 5) has nothing to
  // unwrap.
  if (causes.empty()) return New(std::move(msg));
  return Error(std::make_shared<WrapError>(std::move(msg), std::move(causes)));
}

}  // namespace internal

}  // namespace base
