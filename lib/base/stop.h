#pragma once

// The caller's two stops (lib/base/caller.h decides which one a caller's
// state is: StopOf) as the errors and the words every layer gives them, in
// one place: the same two values whichever layer noticed the stop (a
// statement, the pool, a compile, the in-memory run), so that base::Is finds
// either through any wrapping, and the one wording of a request's answer.
//
//   return base::StopError(base::StopOf(past_deadline, gone));
//   if (base::StopIn(err) == base::CallerStop::kDeadline) ...

#include <string>

#include "lib/base/caller.h"
#include "lib/base/error.h"

namespace base {

const Error& ErrCanceled();          // "context canceled" (code 1)
const Error& ErrDeadlineExceeded();  // "context deadline exceeded" (code 4)
// The error of `stop`; none for kNone.
Error StopError(CallerStop stop);
// The stop `err` carries in its cause chain; kNone for neither.
CallerStop StopIn(const Error& err);
// How an answer tells that a request stopped for its caller, before the
// note of what it may have applied: "the request did not finish: context
// deadline exceeded", "the request was cancelled: context canceled"; empty
// for kNone.
std::string StoppedRequest(CallerStop stop);

}  // namespace base
