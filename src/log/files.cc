#include "log/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "utils/host.h"

namespace tarvex::log {
namespace {

namespace fs = std::filesystem;

// Directory and file names are UTF-8 throughout the program; paths are made
// and read back as such, so that a user or temp directory outside ASCII
// keeps its name on hosts whose paths are not byte strings.
fs::path PathFromUtf8(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::string Utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string Describe(int err) {
  if (err == 0) return "short write";
  return std::generic_category().message(err);
}

std::string CompilerName() {
#ifdef TARVEX_COMPILER_NAME
  std::string id = TARVEX_COMPILER_NAME;
#else
  std::string id = "unknown";
#endif
  if (id == "GNU") return "gcc";
  for (char& c : id) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return id;
}

const char* CompilerVersion() {
#ifdef TARVEX_COMPILER_VERSION
  return TARVEX_COMPILER_VERSION;
#else
  return "unknown";
#endif
}

constexpr const char* kTargetOs =
#if defined(_WIN32)
    "windows";
#elif defined(__linux__)
    "linux";
#elif defined(__APPLE__)
    "darwin";
#elif defined(__FreeBSD__)
    "freebsd";
#else
    "unknown";
#endif

constexpr const char* kTargetArch =
#if defined(__x86_64__) || defined(_M_X64)
    "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    "arm64";
#elif defined(__i386__) || defined(_M_IX86)
    "386";
#elif defined(__arm__) || defined(_M_ARM)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#else
        "unknown";
#endif

// A local time as microseconds since the start of 1970 on the same
// calendar, for the time between two clock readings.
int64_t Micros(const LocalTime& t) {
  namespace chrono = std::chrono;
  const chrono::sys_days date = chrono::year(t.year) /
                                chrono::month(unsigned(t.month)) /
                                chrono::day(unsigned(t.day));
  const chrono::seconds seconds =
      chrono::hours(t.hour) + chrono::minutes(t.minute) +
      chrono::seconds(t.second) + date.time_since_epoch();
  return chrono::microseconds(seconds).count() + t.microsecond;
}

std::string FileHeader(const LocalTime& now, const std::string& host) {
  char created[96];
  std::snprintf(created, sizeof created,
                "Log file created at: %04d/%02d/%02d %02d:%02d:%02d\n",
                now.year, now.month, now.day, now.hour, now.minute, now.second);
  std::string text = created;
  text += "Running on machine: " + host + "\n";
  text += "Binary: Built with " + CompilerName() + " " + CompilerVersion() +
          " for " + kTargetOs + "/" + kTargetArch + "\n";
  text +=
      "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n";
  return text;
}

}  // namespace

syncBuffer::~syncBuffer() {
  if (file_ != nullptr) std::fclose(file_);
}

std::pair<size_t, tarvex::Error> syncBuffer::WriteFile(const char* data,
                                                       size_t n) {
  if (file_ == nullptr) {
    return {0, tarvex::Error::New("write " + path_ + ": file already closed")};
  }
  errno = 0;
  const size_t written = std::fwrite(data, 1, n, file_);
  if (written > 0) unsynced_ = true;
  if (written < n) {
    return {written,
            tarvex::Error::New("write " + path_ + ": " + Describe(errno))};
  }
  return {written, {}};
}

tarvex::Error syncBuffer::Flush() {
  if (err_) return err_;
  if (used_ == 0) return {};
  auto [n, err] = WriteFile(buf_.get(), used_);
  if (err) {
    // Keeps what did not reach the file at the front of the buffer.
    if (n > 0 && n < used_) std::memmove(buf_.get(), buf_.get() + n, used_ - n);
    used_ -= n;
    err_ = err;
    return err;
  }
  used_ = 0;
  return {};
}

tarvex::Error syncBuffer::Sync() {
  if (file_ == nullptr || !unsynced_) return {};
  if (!logger_->env_.sync_file(file_)) {
    return tarvex::Error::New("sync " + path_ + ": failed");
  }
  unsynced_ = false;
  return {};
}

std::pair<size_t, tarvex::Error> syncBuffer::BufferedWrite(std::string_view p) {
  if (!buf_)
    return {0, tarvex::Error::New("write " + path_ + ": file already closed")};
  size_t taken = 0;
  while (p.size() > bufferSize - used_ && !err_) {
    size_t n = 0;
    if (used_ == 0) {
      // A record larger than the whole buffer goes straight to the file.
      auto [w, err] = WriteFile(p.data(), p.size());
      n = w;
      err_ = err;
    } else {
      n = bufferSize - used_;
      std::memcpy(buf_.get() + used_, p.data(), n);
      used_ += n;
      Flush();
    }
    taken += n;
    p.remove_prefix(n);
  }
  if (err_) return {taken, err_};
  std::memcpy(buf_.get() + used_, p.data(), p.size());
  used_ += p.size();
  taken += p.size();
  return {taken, {}};
}

std::pair<size_t, tarvex::Error> syncBuffer::Write(std::string_view p) {
  if (nbytes_ + p.size() >= logger_->env_.max_size) {
    if (FileError err = rotateFile(logger_->env_.clock())) {
      // A shortage leaves this writer without a file, and the logger sends
      // the record elsewhere.
      if (err.shortage) return {0, err.err};
      logger_->exit(err.err);
    }
  }
  auto [n, err] = BufferedWrite(p);
  nbytes_ += n;
  if (err) logger_->exit(err);
  return {n, err};
}

FileError syncBuffer::rotateFile(const LocalTime& now) {
  if (file_ != nullptr) {
    Flush();
    std::fclose(file_);
    file_ = nullptr;
  }
  // A file replaced within the second it was made would get the same name,
  // and opening that name again would empty it: the records just written
  // would be lost. The replacement is told apart by a serial instead.
  const std::string name = logger_->logName(severityName[sev_], now).first;
  serial_ = name == last_name_ ? serial_ + 1 : 0;
  last_name_ = name;
  std::string path;
  auto [file, err] = logger_->create(severityName[sev_], now, serial_, &path);
  nbytes_ = 0;
  if (err) return err;
  file_ = file;
  path_ = std::move(path);
  unsynced_ = false;
  buf_ = std::make_unique<char[]>(bufferSize);
  used_ = 0;
  err_ = {};
  // The header lines go straight to the file, ahead of any buffered record.
  const std::string header = FileHeader(now, logger_->host_);
  auto [n, werr] = WriteFile(header.data(), header.size());
  nbytes_ += n;
  return {werr};
}

void removeOlder(std::string_view tag, const std::string& dir,
                 uint64_t kept) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(PathFromUtf8(dir), ec), end; !ec && it != end;
       it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) return;
  std::vector<std::pair<std::string, fs::path>> named;
  named.reserve(entries.size());
  for (const fs::directory_entry& e : entries) {
    std::error_code status_ec;
    if (e.symlink_status(status_ec).type() == fs::file_type::directory) {
      continue;
    }
    named.emplace_back(Utf8(e.path().filename()), e.path());
  }
  std::sort(named.begin(), named.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  const std::string marker = "log." + std::string(tag);
  std::string oldest_suffix;
  fs::path oldest_path;
  int count = 0;
  for (const auto& [name, path] : named) {
    const size_t at = name.find(marker);
    if (at == std::string::npos) continue;
    std::string_view suffix = std::string_view(name).substr(at + marker.size());
    suffix = suffix.substr(0, suffix.find(marker));
    if (oldest_suffix.empty() || oldest_suffix > suffix) {
      oldest_suffix = std::string(suffix);
      oldest_path = path;
    }
    ++count;
  }
  if (!oldest_path.empty() && static_cast<uint64_t>(count) > kept) {
    std::error_code remove_ec;
    fs::remove(oldest_path, remove_ec);
  }
}

std::pair<std::string, std::string> Logger::logName(std::string_view tag,
                                                    const LocalTime& t) const {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", t.year,
                t.month, t.day, t.hour, t.minute, t.second);
  std::string name = program_ + "." + host_ + "." + user_ + ".log.";
  name.append(tag);
  name += ".";
  name += stamp;
  name += "." + std::to_string(pid_);
  std::string link = program_ + ".";
  link.append(tag);
  return {std::move(name), std::move(link)};
}

void Logger::createLogDirs() {
  if (!logDir_.empty()) logDirs_.push_back(logDir_);
  logDirs_.push_back(env_.temp_dir);
}

std::pair<std::FILE*, FileError> Logger::create(std::string_view tag,
                                                const LocalTime& t, int serial,
                                                std::string* path) {
  std::call_once(logDirsOnce_, [this] { createLogDirs(); });
  if (logDirs_.empty())
    return {nullptr, {tarvex::Error::New("log: no log dirs")}};
  auto [name, link] = logName(tag, t);
  if (serial > 0) name += "." + std::to_string(serial);
  std::string last_error;
  bool shortage = false;
  for (const std::string& dir : logDirs_) {
    const std::string file_path = Utf8(PathFromUtf8(dir) / PathFromUtf8(name));
    const utils::OpenedFile opened = env_.open_file(file_path);
    std::FILE* f = opened.file;
    if (f == nullptr) {
      last_error = "open " + file_path + ": " + Describe(opened.error);
      // A shortage says nothing about the directory: the next one must not
      // take the file in its place.
      shortage = opened.shortage;
      if (shortage) break;
      continue;
    }
    // The logger's own buffer is the only one: a flush must reach the OS.
    std::setvbuf(f, nullptr, _IONBF, 0);
    const std::string link_path = Utf8(PathFromUtf8(dir) / PathFromUtf8(link));
    std::error_code ec;
    fs::remove(PathFromUtf8(link_path), ec);
    utils::MakeSymlink(name, link_path);
    removeOlder(tag, dir, env_.files_kept);
    *path = file_path;
    return {f, {}};
  }
  return {
      nullptr,
      {tarvex::Error::New("log: cannot create log: " + last_error), shortage}};
}

FileError Logger::createFiles(Severity s) {
  const LocalTime now = env_.clock();
  for (int sev = s; sev >= kInfo; --sev) {
    // Lower writers exist already, unless a shortage took one of them.
    if (file_[sev]) continue;
    auto writer =
        std::make_unique<syncBuffer>(this, static_cast<Severity>(sev));
    if (FileError err = writer->rotateFile(now)) return err;
    file_[sev] = std::move(writer);
  }
  return {};
}

bool Logger::fileTryDue() const {
  if (!fileShortage_) return true;
  const int64_t since = Micros(env_.clock()) - lastFileTry_;
  // A clock set back counts as time gone by, so the wait stays bounded.
  const int64_t interval =
      std::chrono::microseconds(kFileRetryInterval).count();
  return since >= interval || since <= -interval;
}

void Logger::fileShortage(const tarvex::Error& err) {
  if (!fileShortage_) {
    env_.write_stderr(err.Message() +
                      "; records go to standard error until the log file can "
                      "be made\n");
  }
  fileShortage_ = true;
  lastFileTry_ = Micros(env_.clock());
}

void Logger::flushAll() {
  unflushed_.store(false, std::memory_order_release);
  for (int s = kFatal; s >= kInfo; --s) {
    if (file_[s]) {
      file_[s]->Flush();
      file_[s]->Sync();
    }
  }
}

void Logger::lockAndFlushAll() {
  std::lock_guard<std::mutex> lock(mu_);
  flushAll();
}

IntervalTicker::IntervalTicker(std::chrono::steady_clock::duration period)
    : period_(period), next_(std::chrono::steady_clock::now() + period) {}

bool IntervalTicker::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  if (cv_.wait_until(lock, next_, [this] { return stopped_; })) return false;
  // A tick that finds its flush late drops the ticks it missed.
  const auto now = std::chrono::steady_clock::now();
  do {
    next_ += period_;
  } while (next_ <= now);
  return true;
}

void IntervalTicker::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

void Logger::StartFlushDaemon(std::unique_ptr<Ticker> ticker) {
  if (daemon_.joinable()) return;
  ticker_ = std::move(ticker);
  daemon_ = std::thread([this] { flushDaemon(); });
}

void Logger::flushDaemon() {
  while (ticker_->Wait()) lockAndFlushAll();
}

}  // namespace tarvex::log
