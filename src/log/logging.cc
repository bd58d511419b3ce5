/*
 * Routes each finished record to a tap, to standard error or to log files kept per severity, and
 * holds the option values that steer that routing. The Logger keeps its shared state under mu_:
 * the cleaned program, host and user names, the writers indexed by severity, the vmodule filter
 * and the trace location. A separate lock guards the pool of record buffers. The option classes
 * write straight into that state when flags are set, and Setup registers them once and starts the
 * flush daemon. A FATAL record dumps stacks, flushes within a time bound and ends the process.
 */
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "log/files.h"
#include "log/log.h"
#include "log/logger.h"
#include "utils/flags.h"
#include "utils/host.h"

namespace tarvex::log {
namespace {

// Printed ahead of each record that arrives while env_.parsed() reports false and no tap is set,
// so such records still reach standard error.
constexpr std::string_view kBeforeParse = "ERROR: logging before flag.Parse: ";
// Bounds how long a FATAL stop waits for the last flush before the process ends anyway.
constexpr std::chrono::seconds kFatalFlushTimeout{10};
// Record buffers that grew this large are freed rather than pooled.
constexpr size_t kMaxPooledRecord = 256;

void WriteStderr(std::string_view data) {
  std::fwrite(data.data(), 1, data.size(), stderr);
}

// Keeps only the text before the first dot, so "a.b.c" becomes "a"; with no dot, find returns npos
// and substr keeps the whole name.
std::string shortHostname(std::string host) {
  host = host.substr(0, host.find('.'));
  return host.empty() ? "unknownhost" : host;
}

std::string UserForFiles(std::string user) {
  for (char& c : user) {
    if (c == '\\') c = '_';
  }
  return user.empty() ? "unknownuser" : user;
}

std::string ProgramForFiles(std::string_view argv0) {
  // An argv0 that is empty or ends in a separator gives an empty base and so the fallback name.
  const std::string_view base = BaseName(argv0);
  return base.empty() ? "tarvex" : std::string(base);
}

struct OptionInfo {
  std::string_view name;
  std::string_view usage;
};

// RegisterFlags hands options to the flag set in this order. Each name must match one the
// constructor puts in options_, or Option returns null for it.
constexpr OptionInfo kOptions[] = {
    {"logtostderr", "log to standard error instead of files"},
    {"alsologtostderr", "log to standard error as well as files"},
    {"stderrthreshold", "logs at or above this threshold go to stderr"},
    {"log_dir", "If non-empty, write log files in this directory"},
    {"log_max_size", "largest log file in MiB before a new one is begun"},
    {"log_files_kept",
     "files of each severity kept: a new one takes the oldest away past it"},
    {"v", "log level for V logs"},
    {"vmodule",
     "comma-separated list of pattern=N settings for file-filtered logging"},
    {"log_backtrace_at", "when logging hits line file:N, emit a stack trace"},
};

}  // namespace

// ---- Option values ----

class Logger::BoolFlag : public utils::FlagValue {
 public:
  explicit BoolFlag(std::atomic<bool>* value) : value_(value) {}
  tarvex::Error Set(std::string_view text) override {
    bool v = false;
    if (!utils::ParseBool(text, &v)) return tarvex::Error::New("parse error");
    value_->store(v);
    return {};
  }
  std::string String() const override {
    return value_->load() ? "true" : "false";
  }
  bool IsBool() const override { return true; }
  std::string TypeName() const override { return "bool"; }

 private:
  std::atomic<bool>* value_;
};

// A whole number of at least 1, kept in `unit`s (MiB as bytes).
class Logger::CountFlag : public utils::FlagValue {
 public:
  CountFlag(uint64_t* value, uint64_t unit) : value_(value), unit_(unit) {}
  // Rejects trailing text, zero, and any value whose product with unit_ would overflow. For
  // example, log_max_size "3" with unit 1<<20 stores 3145728 bytes, and String divides it back to
  // "3".
  tarvex::Error Set(std::string_view text) override {
    uint64_t v = 0;
    const auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v == 0 ||
        v > UINT64_MAX / unit_) {
      return tarvex::Error::New("expected a whole number of at least 1");
    }
    *value_ = v * unit_;
    return {};
  }
  std::string String() const override {
    return std::to_string(*value_ / unit_);
  }
  std::string TypeName() const override { return "int"; }

 private:
  uint64_t* value_;
  uint64_t unit_;
};

class Logger::LogDirFlag : public utils::FlagValue {
 public:
  explicit LogDirFlag(Logger* l) : l_(l) {}
  tarvex::Error Set(std::string_view text) override {
    // Taken because output and the rest of the logger read logDir_ under the same mutex.
    std::lock_guard<std::mutex> lock(l_->mu_);
    l_->logDir_ = std::string(text);
    return {};
  }
  std::string String() const override {
    std::lock_guard<std::mutex> lock(l_->mu_);
    return l_->logDir_;
  }
  std::string TypeName() const override { return "string"; }

 private:
  Logger* l_;
};

class Logger::SeverityFlag : public utils::FlagValue {
 public:
  explicit SeverityFlag(Logger* l) : l_(l) {}
  tarvex::Error Set(std::string_view text) override {
    Severity s = kInfo;
    // ParseSeverity accepts either a name or a number; the atomic store lets output read the
    // threshold without mu_.
    if (tarvex::Error e = ParseSeverity(text, &s)) return e;
    l_->stderrThreshold_.store(s);
    return {};
  }
  std::string String() const override {
    return std::to_string(l_->stderrThreshold_.load());
  }

 private:
  Logger* l_;
};

class Logger::LevelFlag : public utils::FlagValue {
 public:
  explicit LevelFlag(Logger* l) : l_(l) {}
  tarvex::Error Set(std::string_view text) override {
    Level v = 0;
    if (tarvex::Error e = ParseLevel(text, &v)) return e;
    // Passing false for setFilter changes only the verbosity and leaves the vmodule filter as it
    // was.
    l_->setVState(v, nullptr, false);
    return {};
  }
  std::string String() const override {
    return std::to_string(l_->verbosity());
  }

 private:
  Logger* l_;
};

class Logger::ModuleSpecFlag : public utils::FlagValue {
 public:
  explicit ModuleSpecFlag(Logger* l) : l_(l) {}
  tarvex::Error Set(std::string_view text) override {
    moduleSpec spec;
    // Parsing into a local spec first means a syntax error leaves the current filter untouched,
    // and mu_ is held only for the swap.
    if (tarvex::Error e = spec.Set(text)) return e;
    std::lock_guard<std::mutex> lock(l_->mu_);
    l_->vmodule_ = std::move(spec.filter);
    return {};
  }
  std::string String() const override {
    std::lock_guard<std::mutex> lock(l_->mu_);
    return moduleSpec{l_->vmodule_}.String();
  }

 private:
  Logger* l_;
};

class Logger::TraceFlag : public utils::FlagValue {
 public:
  explicit TraceFlag(Logger* l) : l_(l) {}
  tarvex::Error Set(std::string_view text) override {
    traceLocation t;
    // As with vmodule, a rejected location leaves the previous one in force.
    if (tarvex::Error e = t.Set(text)) return e;
    std::lock_guard<std::mutex> lock(l_->mu_);
    l_->traceLocation_ = std::move(t);
    return {};
  }
  std::string String() const override {
    std::lock_guard<std::mutex> lock(l_->mu_);
    return l_->traceLocation_.String();
  }
  // An unset location reads ":0".
  bool IsZeroText(std::string_view text) const override { return text == ":0"; }

 private:
  Logger* l_;
};

// ---- Free helpers ----

std::string ShortDuration(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  const std::string sign = ns < 0 ? "-" : "";
  // The magnitude is taken in unsigned arithmetic, so even the most negative int64 negates without
  // overflow.
  uint64_t u = ns < 0 ? uint64_t(0) - uint64_t(ns) : uint64_t(ns);
  if (u == 0) return "0s";
  // Splits off `prec` decimal places, dropping trailing zeros.
  auto split = [](uint64_t v, int prec, std::string* frac) {
    // Digits are peeled from the least significant end and kept only from the first nonzero one
    // on. For example, v=1500000 with prec=6 gives frac ".5" and returns 1, so the result is
    // "1.5ms".
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const char digit = char('0' + v % 10);
      print = print || digit != '0';
      if (print) frac->insert(frac->begin(), digit);
      v /= 10;
    }
    if (print) frac->insert(frac->begin(), '.');
    return v;
  };
  std::string frac;
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) {
    const uint64_t whole = split(u, 3, &frac);
    return sign + std::to_string(whole) + frac + "µs";
  }
  if (u < 1000000000) {
    const uint64_t whole = split(u, 6, &frac);
    return sign + std::to_string(whole) + frac + "ms";
  }
  const uint64_t secs = split(u, 9, &frac);
  // For example, 3725.5s gives secs=3725 and frac ".5", so this makes "5.5s". Then mins=62 adds
  // "2m", and 62/60=1 adds "1h", giving "1h2m5.5s".
  std::string text = std::to_string(secs % 60) + frac + "s";
  const uint64_t mins = secs / 60;
  if (mins > 0) {
    text = std::to_string(mins % 60) + "m" + text;
    if (mins / 60 > 0) text = std::to_string(mins / 60) + "h" + text;
  }
  return sign + text;
}

// Runs flush on a detached thread and waits at most timeout for it. If time runs out, the message
// is written but the flush thread keeps running.
void timeoutFlush(std::function<void()> flush, std::chrono::nanoseconds timeout,
                  const std::function<void(std::string_view)>& write_stderr) {
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared ownership keeps the flag and lock alive for the thread even after this function has
  // returned on a timeout.
  auto state = std::make_shared<Done>();
  try {
    std::thread([state, flush = std::move(flush)] {
      flush();
      std::lock_guard<std::mutex> lock(state->mu);
      state->done = true;
      state->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No task to spare: the flush cannot be bounded, so it is skipped
    // rather than risk hanging the stop.
    write_stderr("quill: Flush took longer than " + ShortDuration(timeout) +
                 "\n");
    return;
  }
  std::unique_lock<std::mutex> lock(state->mu);
  // The predicate covers spurious wakeups and a flush that finished before the wait began.
  if (!state->cv.wait_for(lock, timeout, [&] { return state->done; })) {
    write_stderr("quill: Flush took longer than " + ShortDuration(timeout) +
                 "\n");
  }
}

// ---- Logger ----

Logger::Logger(Environment env) : env_(std::move(env)) {
  // Each hook the Environment leaves empty gets a system default, so a caller need only supply the
  // ones it replaces.
  if (!env_.clock) env_.clock = LocalNow;
  if (!env_.write_stderr) env_.write_stderr = WriteStderr;
  if (!env_.stack) env_.stack = utils::CurrentStack;
  if (!env_.open_file) env_.open_file = utils::OpenNewFile;
  if (!env_.sync_file) env_.sync_file = utils::SyncFile;
  if (!env_.parsed) env_.parsed = [] { return utils::CommandLine().Parsed(); };
  program_ = ProgramForFiles(env_.program);
  host_ = shortHostname(env_.host);
  user_ = UserForFiles(env_.user);
  pid_ = env_.pid;

  // Options hold pointers into this Logger, so it must outlive any flag set they are registered
  // with.
  options_.emplace_back("logtostderr", std::make_unique<BoolFlag>(&toStderr_));
  options_.emplace_back("alsologtostderr",
                        std::make_unique<BoolFlag>(&alsoToStderr_));
  options_.emplace_back("stderrthreshold",
                        std::make_unique<SeverityFlag>(this));
  options_.emplace_back("log_dir", std::make_unique<LogDirFlag>(this));
  // A unit of 1<<20 makes log_max_size read and print in MiB while env_.max_size holds bytes.
  options_.emplace_back("log_max_size",
                        std::make_unique<CountFlag>(&env_.max_size, 1 << 20));
  options_.emplace_back("log_files_kept",
                        std::make_unique<CountFlag>(&env_.files_kept, 1));
  options_.emplace_back("v", std::make_unique<LevelFlag>(this));
  options_.emplace_back("vmodule", std::make_unique<ModuleSpecFlag>(this));
  options_.emplace_back("log_backtrace_at", std::make_unique<TraceFlag>(this));
}

Logger::~Logger() {
  // The flush daemon is stopped first so it cannot flush while the writers are being reset below.
  if (daemon_.joinable()) {
    ticker_->Stop();
    daemon_.join();
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    flushAll();
    for (auto& f : file_) f.reset();
  }
  // Frees each buffer left in the singly linked pool.
  while (freeList_ != nullptr) {
    buffer* b = freeList_;
    freeList_ = b->next;
    delete b;
  }
}

void Logger::SetProgramName(std::string_view argv0) {
  std::string program = ProgramForFiles(argv0);
  std::lock_guard<std::mutex> lock(mu_);
  program_ = std::move(program);
}

std::string Logger::program() const {
  std::lock_guard<std::mutex> lock(mu_);
  return program_;
}

// Linear search; an unknown name yields null.
utils::FlagValue* Logger::Option(std::string_view name) {
  for (auto& [option, value] : options_) {
    if (option == name) return value.get();
  }
  return nullptr;
}

void Logger::RegisterFlags(utils::FlagSet& flags) {
  // The threshold reads 0 while options are handed to the flag set and kError afterwards, so
  // kError is in force once registration ends.
  stderrThreshold_.store(0);
  for (const OptionInfo& o : kOptions) {
    flags.Var(Option(o.name), std::string(o.name), std::string(o.usage));
  }
  stderrThreshold_.store(kError);
}

// setFilter decides whether vmodule_ is replaced; a null filter with setFilter true clears it.
void Logger::setVState(Level verbosity, const std::vector<modulePat>* filter,
                       bool setFilter) {
  std::lock_guard<std::mutex> lock(mu_);
  verbosity_.store(verbosity, std::memory_order_relaxed);
  if (setFilter) {
    vmodule_ = filter != nullptr ? *filter : std::vector<modulePat>{};
  }
}

// Pops the head of the pool under freeListMu_, or allocates when the pool is empty. A reused
// buffer has its link and bytes cleared.
buffer* Logger::getBuffer() {
  buffer* b = nullptr;
  {
    std::lock_guard<std::mutex> lock(freeListMu_);
    b = freeList_;
    if (b != nullptr) freeList_ = b->next;
  }
  if (b == nullptr) return new buffer;
  b->next = nullptr;
  b->bytes.clear();
  return b;
}

void Logger::putBuffer(buffer* b) {
  // A record of kMaxPooledRecord bytes or more is deleted; a smaller one is pushed on the front of
  // the pool.
  if (b->bytes.size() >= kMaxPooledRecord) {
    delete b;
    return;
  }
  std::lock_guard<std::mutex> lock(freeListMu_);
  b->next = freeList_;
  freeList_ = b;
}

// Starts with a limit of 10000 bytes, or 100000 when all is true, and doubles it for up to five
// tries. For example, a 25000-byte dump is cut at 10000, then at 20000, and then returned whole
// under 40000. If every try fills its limit, the last cut dump is returned.
std::string Logger::stacks(bool all) {
  size_t area = all ? 100000 : 10000;
  std::string trace;
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::string dump = env_.stack();
    if (dump.size() < area) return dump;
    // The dump fills the area: it may be cut off, so try a larger one.
    dump.resize(area);
    trace = std::move(dump);
    area *= 2;
  }
  return trace;
}

void Logger::SetTap(
    std::function<void(Severity, std::string_view record)> tap) {
  std::lock_guard<std::mutex> lock(mu_);
  tap_ = std::move(tap);
}

// Holds mu_ for the whole record and picks one route in order: the tap, standard error before
// parsing, logtostderr, or the files. A record of severity s is written to the writer of s and of
// each lower severity, so kInfo receives every file-bound record.
void Logger::output(Severity s, buffer* buf, std::string_view file, int line) {
  std::unique_lock<std::mutex> lock(mu_);
  if (traceLocation_.isSet() && traceLocation_.match(file, line)) {
    buf->bytes += stacks(false);
    // Keeps the next record on a line of its own after a cut-off dump.
    if (buf->bytes.back() != '\n') buf->bytes.push_back('\n');
  }
  const std::string_view data = buf->bytes;
  if (tap_) {
    tap_(s, data);
  } else if (!env_.parsed()) {
    env_.write_stderr(kBeforeParse);
    env_.write_stderr(data);
  } else if (toStderr_.load()) {
    env_.write_stderr(data);
  } else {
    bool on_stderr = false;
    if (alsoToStderr_.load() || s >= stderrThreshold_.load()) {
      env_.write_stderr(data);
      on_stderr = true;
    }
    bool missing = false;
    // Any absent writer from s down to kInfo triggers a creation attempt, if fileTryDue allows
    // one.
    for (int sev = s; sev >= kInfo; --sev) missing = missing || !file_[sev];
    if (missing && fileTryDue()) {
      // A shortage is reported and logging goes on. Any other failure puts the record on standard
      // error and calls exit, which ends the process unless logExitFunc_ is set.
      if (FileError err = createFiles(s)) {
        if (err.shortage) {
          fileShortage(err.err);
        } else {
          env_.write_stderr(data);  // The record must appear somewhere.
          on_stderr = true;
          exit(err.err);
        }
      } else {
        fileShortage_ = false;
      }
    }
    // Writers are missing while a shortage lasts, and during a FATAL stop,
    // when a failed creation no longer ends the process. Their records go to
    // standard error instead, once.
    missing = false;
    for (int sev = s; sev >= kInfo; --sev) {
      if (!file_[sev]) {
        missing = true;
        continue;
      }
      const tarvex::Error err = file_[sev]->Write(data).second;
      // A writer without a file is dropped after its write and reported as a shortage.
      if (!file_[sev]->hasFile()) {
        // Its rotation could not open the next file; a later record makes a
        // new writer.
        file_[sev].reset();
        fileShortage(err);
        missing = true;
      }
    }
    // on_stderr keeps a record from being written to standard error twice.
    if (missing && !on_stderr) env_.write_stderr(data);
    // The release store publishes the writes before Flush or the daemon read unflushed_.
    unflushed_.store(true, std::memory_order_release);
  }
  // fatalStop releases mu_ and ends the process, so the putBuffer below is reached only for other
  // severities.
  if (s == kFatal) fatalStop(lock);
  putBuffer(buf);
}

void Logger::fatalStop(std::unique_lock<std::mutex>& lock) {
  // When records already go only to standard error, this stack dump is skipped there.
  if (!toStderr_.load()) env_.write_stderr(stacks(false));
  const std::string trace = stacks(true);
  // From here on a file error is reported but must not cut the stop short.
  logExitFunc_ = [](const tarvex::Error&) {};
  for (int sev = kFatal; sev >= kInfo; --sev) {
    if (file_[sev]) file_[sev]->Write(trace);
  }
  // lockAndFlushAll takes mu_, so keeping it locked would leave the flush thread blocked until the
  // timeout.
  lock.unlock();
  timeoutFlush([this] { lockAndFlushAll(); }, kFatalFlushTimeout,
               env_.write_stderr);
  tarvex::utils::EndNow(255);
}

// Reached with mu_ held from output, which is why it calls flushAll rather than lockAndFlushAll.
void Logger::exit(const tarvex::Error& err) {
  env_.write_stderr("log: exiting because of error: " + err.Message() + "\n");
  if (logExitFunc_) {
    logExitFunc_(err);
    return;
  }
  flushAll();
  tarvex::utils::EndNow(2);
}

// ---- The process-wide logger and the entry points ----

Logger& logging() {
  // Made on first use and never destroyed: records may come from any task
  // up to the very end of the process.
  static Logger* const instance = [] {
    // The host, user, process id and temp dir are each queried once, when the first record or call
    // needs the logger.
    Environment env;
    env.host = utils::HostName();
    env.user = utils::UserName();
    env.pid = utils::ProcessId();
    env.temp_dir = utils::TempDir();
    return new Logger(std::move(env));
  }();
  return *instance;
}

namespace internal {

void Log(Severity s, Form form, const utils::SourceLocation& loc,
         std::string_view format, const Arg* args, size_t n) {
  const char* file = loc.file_name();
  logging().Log(s, form, file != nullptr ? file : "",
                static_cast<int>(loc.line()), format, args, n);
}

}  // namespace internal

void Flush() {
  // unflushed() lets the lock be skipped when nothing was written since the last flush.
  if (logging().unflushed()) logging().lockAndFlushAll();
}

bool FlushPending() { return logging().unflushed(); }

void SetProgramName(std::string_view argv0) { logging().SetProgramName(argv0); }

void Setup() {
  static std::once_flag once;
  // call_once makes repeated Setup calls register the flags and start the daemon only once.
  std::call_once(once, [] {
    Logger& l = logging();
    l.RegisterFlags(utils::CommandLine());
    l.setVState(0, nullptr, false);
    l.StartFlushDaemon(std::make_unique<IntervalTicker>(flushInterval));
  });
}

}  // namespace tarvex::log
