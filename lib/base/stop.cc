/*
 * Maps a caller's stop to a shared error value and to answer text, and finds the stop again in a
 * wrapped error.
 */
#include "lib/base/stop.h"

namespace base {

const Error& ErrCanceled() {
  // Built once, on first use, even when several threads arrive together.
  static const Error e = WithCode(1, New("context canceled"));
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = WithCode(4, New("context deadline exceeded"));
  return e;
}

Error StopError(CallerStop stop) {
  switch (stop) {
    case CallerStop::kNone: return Error();
    case CallerStop::kDeadline: return ErrDeadlineExceeded();
    case CallerStop::kGone: return ErrCanceled();
  }
  return Error();
}

CallerStop StopIn(const Error& err) {
  // The deadline is tested first, so an error matching both values counts as kDeadline.
  if (Is(err, ErrDeadlineExceeded())) return CallerStop::kDeadline;
  if (Is(err, ErrCanceled())) return CallerStop::kGone;
  return CallerStop::kNone;
}

std::string StoppedRequest(CallerStop stop) {
  switch (stop) {
    case CallerStop::kNone: return "";
    case CallerStop::kDeadline: return "the request did not finish: " + ErrDeadlineExceeded().Message();
    case CallerStop::kGone: return "the request was cancelled: " + ErrCanceled().Message();
  }
  return "";
}

}  // namespace base
