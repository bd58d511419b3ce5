// A logger made for one test: fixed identity and clock, standard error
// captured in memory, a stack dump that is a known text, syncs counted, and
// a fresh temporary directory that stands in for the system's.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "log/logger.h"

namespace tarvex::log::testing {

namespace fs = std::filesystem;

inline constexpr char kFakeStack[] = "  #0 fake frame\n";

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() /
            ("tarvex-log-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Names of the regular files in `dir`, sorted.
inline std::vector<std::string> FileNames(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.symlink_status().type() == fs::file_type::regular) {
      names.push_back(e.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

class LogFixture : public ::testing::Test {
 protected:
  LogFixture() {
    now_.year = 2024;
    now_.month = 3;
    now_.day = 5;
    now_.hour = 7;
    now_.minute = 8;
    now_.second = 9;
    now_.microsecond = 0;
  }

  // Makes the logger under test; tests change `env` first when they need.
  Logger& MakeLogger(std::function<void(Environment&)> adjust = {}) {
    Environment env;
    env.clock = [this] { return now_; };
    env.write_stderr = [this](std::string_view s) {
      std::lock_guard<std::mutex> lock(mu_);
      stderr_.append(s);
    };
    env.stack = [] { return std::string(kFakeStack); };
    env.sync_file = [this](std::FILE*) {
      ++syncs_;
      return true;
    };
    env.parsed = [this] { return parsed_.load(); };
    env.program = "/usr/local/bin/tarvex";
    env.host = "box";
    env.user = "alice";
    env.pid = 42;
    env.temp_dir = tmp_.str();
    if (adjust) adjust(env);
    logger_ = std::make_unique<Logger>(std::move(env));
    return *logger_;
  }

  void SetOption(std::string_view name, std::string_view value) {
    ASSERT_NE(logger_->Option(name), nullptr) << name;
    ASSERT_FALSE(logger_->Option(name)->Set(value)) << name << "=" << value;
  }

  // Logs one record from `file`:`line` with the given form and values.
  template <typename... Ts>
  void Emit(Severity s, internal::Form form, std::string_view format,
            std::string_view file, int line, const Ts&... vs) {
    if constexpr (sizeof...(Ts) == 0) {
      logger_->Log(s, form, file, line, format, nullptr, 0);
    } else {
      const internal::Arg args[] = {internal::MakeArg(vs)...};
      logger_->Log(s, form, file, line, format, args, sizeof...(Ts));
    }
  }
  template <typename... Ts>
  void Logln(Severity s, const Ts&... vs) {
    Emit(s, internal::Form::kLine, {}, "/src/proxy/server.cc", 10, vs...);
  }

  std::string Stderr() {
    std::lock_guard<std::mutex> lock(mu_);
    return stderr_;
  }
  void ClearStderr() {
    std::lock_guard<std::mutex> lock(mu_);
    stderr_.clear();
  }

  // The file that the link of severity `tag` names, read whole.
  std::string LinkedFile(std::string_view tag,
                         const fs::path& dir = fs::path()) {
    const fs::path d = dir.empty() ? tmp_.path() : dir;
    const fs::path link = d / ("tarvex." + std::string(tag));
    if (!fs::is_symlink(link)) return "<no link " + link.string() + ">";
    return ReadFile(d / fs::read_symlink(link));
  }

  TempDir tmp_;
  LocalTime now_;
  std::atomic<bool> parsed_{true};
  std::atomic<int> syncs_{0};
  std::mutex mu_;
  std::string stderr_;
  std::unique_ptr<Logger> logger_;
};

// Ticks on demand: `Tick` returns once the flush task has handled the tick
// and is waiting again.
class ManualTicker : public Ticker {
 public:
  bool Wait() override {
    std::unique_lock<std::mutex> lock(mu_);
    handled_ = taken_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return stopped_ || taken_ < given_; });
    if (stopped_) return false;
    ++taken_;
    return true;
  }
  void Stop() override {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  void Tick() {
    std::unique_lock<std::mutex> lock(mu_);
    const int target = ++given_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return handled_ >= target; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int given_ = 0;
  int taken_ = 0;
  int handled_ = 0;
  bool stopped_ = false;
};

}  // namespace tarvex::log::testing
