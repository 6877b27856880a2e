/*
 * Binds command-line flags to the fields of a LoggingFlags struct and later copies that struct
 * into glog's own settings. The FlagValue classes hold a raw pointer to a field and check the text
 * before storing it, so a refused value leaves the field as it was. DeclareLoggingFlags comes
 * first, then the parsing, then InitLogging, which starts glog. The checked file:N list is split
 * again there and handed to a log sink.
 */
#include "lib/base/logging.h"

#include <execinfo.h>
#include <unistd.h>

#include <charconv>
#include <set>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "absl/synchronization/mutex.h"
#include "lib/base/strings.h"

namespace base {

namespace {

class LevelValue : public FlagValue {
 public:
  explicit LevelValue(int* p) : p_(p) {}
  std::string String() const override { return std::to_string(*p_); }
  Error Set(std::string_view s) override {
    int v;
    if (!ParseInt(s, &v)) return Errorf("strconv.ParseInt: parsing %q: invalid syntax", s);
    *p_ = v;
    return Error();
  }
  std::string ZeroString() const override { return "0"; }

 private:
  int* p_;
};

// Takes a severity by name or as a number from 0 to 3; the index in kNames is glog's number for
// that severity. Both "ERROR" and "2" store 2, and String then gives "2"; "4" is refused.
class SeverityValue : public FlagValue {
 public:
  explicit SeverityValue(int* p) : p_(p) {}
  std::string String() const override { return std::to_string(*p_); }
  Error Set(std::string_view s) override {
    static const char* kNames[] = {"INFO", "WARNING", "ERROR", "FATAL"};
    for (int i = 0; i < 4; ++i) {
      if (EqualFold(s, kNames[i])) {
        *p_ = i;
        return Error();
      }
    }
    int v;
    if (!ParseInt(s, &v) || v < 0 || v > 3) return Errorf("unknown severity %q", s);
    *p_ = v;
    return Error();
  }
  std::string ZeroString() const override { return "0"; }

 private:
  int* p_;
};

// "pattern=N,pattern=N"
class ModuleSpecValue : public FlagValue {
 public:
  explicit ModuleSpecValue(std::string* p) : p_(p) {}
  std::string String() const override { return *p_; }
  Error Set(std::string_view s) override {
    // This loop only checks; the text is stored whole, as typed, once the parts have passed. Empty
    // parts are skipped, so "" clears the setting, while "a=1=2" has too many pieces and fails.
    for (std::string_view part : SplitSkipEmpty(s, ',')) {
      std::vector<std::string_view> kv = Split(part, "=");
      int level;
      if (kv.size() != 2 || kv[0].empty() || !ParseInt(kv[1], &level)) {
        return Errorf("syntax error: expect comma-separated list of pattern=N");
      }
    }
    *p_ = std::string(s);
    return Error();
  }

 private:
  std::string* p_;
};

// "file:N[,file:N]"
class TraceLocationValue : public FlagValue {
 public:
  explicit TraceLocationValue(std::string* p) : p_(p) {}
  std::string String() const override { return *p_; }
  Error Set(std::string_view s) override {
    for (std::string_view part : SplitSkipEmpty(s, ',')) {
      // Searching from the right lets the file part hold colons itself. An empty file name (":12")
      // and a line below 1 are refused.
      size_t colon = part.rfind(':');
      int line;
      if (colon == std::string_view::npos || colon == 0 || !ParseInt(part.substr(colon + 1), &line) ||
          line <= 0) {
        return New("syntax error: expect file.go:234");
      }
    }
    *p_ = std::string(s);
    return Error();
  }

 private:
  std::string* p_;
};

// Writes a backtrace whenever a log line comes from one of the chosen places.
class BacktraceSink : public google::LogSink {
 public:
  explicit BacktraceSink(std::set<std::pair<std::string, int>> places) : places_(std::move(places)) {}
  void send(google::LogSeverity, const char* full_filename, const char* base_filename, int line,
            const struct ::tm*, const char*, size_t) override {
    // A place matches by bare file name or by full path. places_ is not changed after
    // construction, so it is read without the lock.
    if (!places_.count({base_filename, line}) && !places_.count({full_filename, line})) return;
    void* frames[64];
    int n = backtrace(frames, 64);
    // Keeps the traces of two threads from mixing on standard error; the stack is already
    // captured.
    absl::MutexLock lock(&mu_);
    backtrace_symbols_fd(frames, n, STDERR_FILENO);
  }

 private:
  std::set<std::pair<std::string, int>> places_;
  absl::Mutex mu_;
};

}  // namespace

// The flag values keep pointers into `f`, so it must outlive the parsing through `fs`. Var is
// given no default, unlike StringVar, so those fields are set by hand first.
void DeclareLoggingFlags(FlagSet& fs, LoggingFlags* f) {
  fs.StringVar(&f->log_dir, "log_dir", "", "If non-empty, write log files in this directory");
  fs.StringVar(&f->log_link, "log_link", "", "If non-empty, add symbolic links in this directory to the log files");
  fs.IntVar(&f->logbuflevel, "logbuflevel", 0,
            "Buffer log messages logged at this level or lower (-1 means don't buffer; 0 means buffer INFO only; "
            "...). Has limited applicability on non-prod platforms.");
  f->v = 0;
  fs.Var(std::make_unique<LevelValue>(&f->v), "v", "log level for V logs");
  f->vmodule.clear();
  fs.Var(std::make_unique<ModuleSpecValue>(&f->vmodule), "vmodule",
         "comma-separated list of pattern=N settings for file-filtered logging");
  f->log_backtrace_at.clear();
  fs.Var(std::make_unique<TraceLocationValue>(&f->log_backtrace_at), "log_backtrace_at",
         "when logging hits line file:N, emit a stack trace");
  fs.BoolVar(&f->logtostderr, "logtostderr", false, "log to standard error instead of files");
  fs.BoolVar(&f->alsologtostderr, "alsologtostderr", false, "log to standard error as well as files");
  f->stderrthreshold = 2;
  fs.Var(std::make_unique<SeverityValue>(&f->stderrthreshold), "stderrthreshold",
         "logs at or above this threshold go to stderr");
}

void InitLogging(const char* argv0, const LoggingFlags& f) {
  FLAGS_log_dir = f.log_dir;
  FLAGS_log_link = f.log_link;
  FLAGS_logbuflevel = f.logbuflevel;
  FLAGS_v = f.v;
  FLAGS_vmodule = f.vmodule;
  FLAGS_logtostderr = f.logtostderr;
  FLAGS_alsologtostderr = f.alsologtostderr;
  FLAGS_stderrthreshold = f.stderrthreshold;
  google::InitGoogleLogging(argv0);
  if (!f.log_backtrace_at.empty()) {
    std::set<std::pair<std::string, int>> places;
    // Relies on the text having passed TraceLocationValue::Set, which is why ParseInt's result can
    // be dropped. "a.cc:12,b.cc:7" becomes {"a.cc", 12} and {"b.cc", 7}.
    for (std::string_view part : SplitSkipEmpty(f.log_backtrace_at, ',')) {
      size_t colon = part.rfind(':');
      int line = 0;
      (void)ParseInt(part.substr(colon + 1), &line);
      places.insert({std::string(part.substr(0, colon)), line});
    }
    // Lives as long as the process logs.
    google::AddLogSink(new BacktraceSink(std::move(places)));
  }
}

}  // namespace base
