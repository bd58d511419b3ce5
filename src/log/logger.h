// The logger behind the entry points of log.h.
//
// A `Logger` turns a call into one record (header and message), routes it to
// standard error and to the log files of its severity and every lower one,
// makes, rotates and prunes those files, flushes them on request and from a
// periodic task, and holds the verbosity and trace options. A file that
// cannot be made for a shortage of the moment (descriptors, memory) is tried
// again on a later record, at most once a second; its records go to
// standard error meanwhile. The process has
// one, `logging()`, set up by `Setup()`; tests make their own with an
// `Environment` that fixes the clock, the standard-error sink, the identity
// written into file names, the directories and the file size limit.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "log/log.h"
#include "log/verbosity.h"
#include "utils/error.h"
#include "utils/flags.h"
#include "utils/host.h"

namespace tarvex::log {

// A log file is replaced before a write would make it reach this size
// (`-log_max_size`, in MiB).
inline constexpr uint64_t MaxSize = uint64_t{64} << 20;
// A new log file takes the oldest of its severity's away once there are
// more than this many (`-log_files_kept`).
inline constexpr uint64_t FilesKept = 2;
// The write buffer in front of each log file.
inline constexpr size_t bufferSize = 256 * 1024;
// Period of the flush task.
inline constexpr std::chrono::seconds flushInterval{30};

// A local wall-clock reading, to the microsecond.
struct LocalTime {
  int year = 1970;
  int month = 1;  // 1 to 12
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
};

// Reads the local time of the host.
LocalTime LocalNow();

// Reduces a source path to the part after its last separator.
std::string_view BaseName(std::string_view path);

// Writes a duration the short way: "10s", "1.5s", "250ms", "1m30s".
std::string ShortDuration(std::chrono::nanoseconds d);

// Runs `flush` on a task of its own and waits for it, at most `timeout`;
// when the time runs out first, says so on `write_stderr` and returns while
// the flush goes on.
void timeoutFlush(std::function<void()> flush, std::chrono::nanoseconds timeout,
                  const std::function<void(std::string_view)>& write_stderr);

// Paces the flush task.
class Ticker {
 public:
  virtual ~Ticker() = default;
  // Blocks until the next tick (true) or until stopped (false).
  virtual bool Wait() = 0;
  virtual void Stop() = 0;
};

// Ticks at a fixed period, the first one a period after it is made.
class IntervalTicker : public Ticker {
 public:
  explicit IntervalTicker(std::chrono::steady_clock::duration period);
  bool Wait() override;
  void Stop() override;

 private:
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// What a logger needs from its surroundings. Members left empty take the
// host's own: the local clock, the process's standard error, the running
// thread's stack, the host's file opening and file sync, and "command line
// parsed".
struct Environment {
  std::function<LocalTime()> clock;
  std::function<void(std::string_view)> write_stderr;
  std::function<std::string()> stack;
  std::function<utils::OpenedFile(const std::string& path)> open_file;
  std::function<bool(std::FILE*)> sync_file;
  // Whether the command line has been parsed; records before that go to
  // standard error only.
  std::function<bool()> parsed;
  uint64_t max_size = MaxSize;
  uint64_t files_kept = FilesKept;
  // Identity as read from the host; the logger derives the forms used in
  // file names (base name, short host name, user without backslashes).
  std::string program;
  std::string host;
  std::string user;
  int pid = 0;
  // The last candidate directory for log files.
  std::string temp_dir;
};

// One record under construction, kept on the logger's free list between
// uses.
struct buffer {
  std::string bytes;
  char tmp[64];
  buffer* next = nullptr;
};

// What the file stage needs of a log file: take records, write them out,
// commit them to storage.
class flushSyncWriter {
 public:
  virtual ~flushSyncWriter() = default;
  virtual tarvex::Error Flush() = 0;
  virtual tarvex::Error Sync() = 0;
  // Returns the count taken and the failure, if any.
  virtual std::pair<size_t, tarvex::Error> Write(std::string_view p) = 0;
};

// A failure to make a log file. One caused by a shortage of the moment
// (descriptors, memory) does not end the process: its records go to standard
// error, and a later record tries again.
struct FileError {
  tarvex::Error err;
  bool shortage = false;
  explicit operator bool() const { return bool(err); }
};

// Least time between two tries to make a log file after a shortage.
inline constexpr std::chrono::seconds kFileRetryInterval{1};

class syncBuffer;

class Logger {
 public:
  explicit Logger(Environment env = {});
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Builds one record and routes it. `file` is the caller's source path and
  // `line` its line; `format` serves the format form only.
  void Log(Severity s, internal::Form form, std::string_view file, int line,
           std::string_view format, const internal::Arg* args, size_t n);

  // Writes out and syncs every log file that holds unwritten or unsynced
  // records, under the logger lock.
  void lockAndFlushAll();
  // Whether a record has gone to a file since the last flush of all files;
  // read without the lock.
  bool unflushed() const { return unflushed_.load(std::memory_order_acquire); }

  // Hands every finished record to `tap` instead of routing it (null
  // restores routing). Tests use it to see exactly what a module logs.
  void SetTap(std::function<void(Severity, std::string_view record)> tap);

  // Takes the program's name from the first word of its command line.
  void SetProgramName(std::string_view argv0);

  // Enters the logging options on `flags`. The threshold is entered at 0 and
  // set to ERROR afterwards, so listings show no default for it.
  void RegisterFlags(utils::FlagSet& flags);
  // The value object behind an option ("v", "log_dir", ...), or null.
  utils::FlagValue* Option(std::string_view name);

  // Starts the task that flushes on every tick of `ticker`; it runs until
  // the logger is destroyed.
  void StartFlushDaemon(std::unique_ptr<Ticker> ticker);

  // Dumps the running stack (all of them when `all`), bounded by an area
  // that starts at 10,000 bytes (100,000 for all) and doubles while the dump
  // fills it, five attempts at most.
  std::string stacks(bool all);

  // The free list of record buffers; buffers of 256 bytes or more are freed
  // instead of kept.
  buffer* getBuffer();
  void putBuffer(buffer* b);

  // Changes the verbosity and, when `setFilter`, the per-file list.
  void setVState(Level verbosity, const std::vector<modulePat>* filter,
                 bool setFilter);
  Level verbosity() const { return verbosity_.load(std::memory_order_relaxed); }

  // Identity used in file names and header lines.
  std::string program() const;
  const std::string& host() const { return host_; }
  const std::string& user() const { return user_; }
  int pid() const { return pid_; }

 private:
  friend class syncBuffer;
  class BoolFlag;
  class CountFlag;
  class LogDirFlag;
  class SeverityFlag;
  class LevelFlag;
  class ModuleSpecFlag;
  class TraceFlag;

  void formatHeader(buffer* buf, Severity s, const LocalTime& now,
                    std::string_view file, int line);
  void output(Severity s, buffer* buf, std::string_view file, int line);
  // Stops the process after a FATAL record; `lock` holds `mu_`.
  [[noreturn]] void fatalStop(std::unique_lock<std::mutex>& lock);
  // Reports a file failure and ends the process with status 2, unless a
  // FATAL stop is under way. Called with `mu_` held.
  void exit(const tarvex::Error& err);

  // Log files; all of these run with `mu_` held.

  // Name of a log file and of its link for severity `tag` made at `t`.
  std::pair<std::string, std::string> logName(std::string_view tag,
                                              const LocalTime& t) const;
  FileError createFiles(Severity s);
  void createLogDirs();
  // Opens a new log file for severity `tag` at `t`; a `serial` above 0 is
  // appended to the name.
  std::pair<std::FILE*, FileError> create(std::string_view tag,
                                          const LocalTime& t, int serial,
                                          std::string* path);
  void flushAll();
  // Whether a missing log file may be tried now: always, unless the last
  // try met a shortage less than `kFileRetryInterval` ago.
  bool fileTryDue() const;
  // Notes a try that met a shortage; the first of a run of them says so on
  // standard error.
  void fileShortage(const tarvex::Error& err);

  void flushDaemon();

  Environment env_;
  std::string host_;
  std::string user_;
  int pid_;

  std::atomic<bool> toStderr_{false};
  std::atomic<bool> alsoToStderr_{false};
  std::atomic<int32_t> stderrThreshold_{kError};

  buffer* freeList_ = nullptr;
  std::mutex freeListMu_;

  mutable std::mutex mu_;
  std::atomic<bool> unflushed_{false};  // set under mu_
  std::string program_;                 // guarded by mu_
  std::array<std::unique_ptr<syncBuffer>, kNumSeverity> file_;
  std::string logDir_;
  std::vector<std::string> logDirs_;
  std::once_flag logDirsOnce_;
  std::function<void(const tarvex::Error&)> logExitFunc_;
  // Set while log files cannot be made for a shortage; `lastFileTry_` is the
  // clock reading of the last try, in microseconds.
  bool fileShortage_ = false;
  int64_t lastFileTry_ = 0;
  std::function<void(Severity, std::string_view)> tap_;

  traceLocation traceLocation_;
  std::vector<modulePat> vmodule_;
  std::atomic<Level> verbosity_{0};

  std::vector<std::pair<std::string, std::unique_ptr<utils::FlagValue>>>
      options_;

  std::unique_ptr<Ticker> ticker_;
  std::thread daemon_;
};

// The process-wide logger used by the entry points of log.h.
Logger& logging();

}  // namespace tarvex::log
