// A logger made for one test: fixed identity and clock, standard error
// captured in memory, a stack dump that is a known text, syncs counted, and
// a fresh temporary directory that stands in for the system's.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "log/links.h"
#include "log/logger.h"

namespace tarvex::log::testing {

namespace fs = std::filesystem;

inline constexpr char kFakeStack[] = "  #0 fake frame\n";

#ifdef _WIN32
// Windows has no fork: a death test's statement runs in a new process that
// repeats the test from its start, and the directories that process makes on
// the way must be the ones its parent made, or the parent would look for the
// child's files in a directory of its own. So a name is made of a token of
// the run (which the child finds in its environment), the test's name and
// the count of directories the test has made so far.
inline std::string FreshDirName() {
  static const std::string run = [] {
    if (const char* inherited = std::getenv("TARVEX_LOG_TEST_RUN")) {
      return std::string(inherited);
    }
    std::random_device rd;
    const std::string token = std::to_string(rd()) + std::to_string(rd());
    _putenv_s("TARVEX_LOG_TEST_RUN", token.c_str());
    return token;
  }();
  static const ::testing::TestInfo* test = nullptr;
  static int made = 0;
  const ::testing::TestInfo* current =
      ::testing::UnitTest::GetInstance()->current_test_info();
  if (current != test) {
    test = current;
    made = 0;
  }
  std::string name = "tarvex-log-test-" + run;
  if (current != nullptr) {
    name +=
        std::string("-") + current->test_suite_name() + "." + current->name();
  }
  return name + "-" + std::to_string(made++);
}
#else
inline std::string FreshDirName() {
  std::random_device rd;
  return "tarvex-log-test-" + std::to_string(rd()) + std::to_string(rd());
}
#endif

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / FreshDirName();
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

  // The file that the link of severity `tag` names, read whole. Where the
  // host makes no links, the file that the link would name: the newest of
  // that severity (names sort by time, and a serial after the name it
  // extends).
  std::string LinkedFile(std::string_view tag,
                         const fs::path& dir = fs::path()) {
    const fs::path d = dir.empty() ? tmp_.path() : dir;
    if (!HostMakesLinks()) {
      const std::string marker = ".log." + std::string(tag) + ".";
      std::string newest;
      for (const std::string& name : FileNames(d)) {
        if (name.find(marker) != std::string::npos) newest = name;
      }
      if (newest.empty()) return "<no " + std::string(tag) + " file>";
      return ReadFile(d / newest);
    }
    const fs::path link = d / ("tarvex." + std::string(tag));
    const std::string target = LinkTarget(link);
    if (target.empty()) return "<no link " + link.string() + ">";
    return ReadFile(d / target);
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
