// Test doubles for the account module: the records the module logs, a clock whose sleeps only move its own time,
// and an admin exchange that records requests and plays back replies.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "log/log.h"
#include "testing/log_capture.h"

namespace tarvex::algo::testing {

using LogRecord = tarvex::testing::LoggedRecord;

// Takes and clears the records logged so far.
std::vector<LogRecord> TakeLogs();

// Locked, as the account reads and sleeps on its clock from several
// threads: the reports sleep out their pacing without the account lock.
// The fields are for a test to read while nothing else runs.
class FakeClock : public Clock {
 public:
  explicit FakeClock(double now = 1'700'000'000.25) : now_(now) {}
  double Now() override {
    std::lock_guard lock(mu_);
    ++reads_;
    return now_;
  }
  void Sleep(std::chrono::duration<double> d) override {
    std::lock_guard lock(mu_);
    sleeps_.push_back(d.count());
    now_ += d.count();
  }
  void Advance(double seconds) {
    std::lock_guard lock(mu_);
    now_ += seconds;
  }

  double now_;
  int reads_ = 0;
  std::vector<double> sleeps_;

 private:
  std::mutex mu_;
};

struct SentRequest {
  std::string url;
  std::string content_type;
  std::vector<std::string> cookies;
  std::string body;
};

// Replies in order; when none is queued, the exchange fails.
class FakeAdmin {
 public:
  struct Step {
    Error err;
    HttpReply reply;
  };

  void Reply(std::string body, std::vector<std::string> set_cookies = {}) {
    HttpReply r;
    r.Status = 200;
    r.Body = std::move(body);
    r.BodyComplete = true;
    r.SetCookies = std::move(set_cookies);
    steps_.push_back({Error(), std::move(r)});
  }
  void Fail(Error err) { steps_.push_back({std::move(err), HttpReply()}); }
  void Truncated(std::string body) {
    HttpReply r;
    r.Body = std::move(body);
    steps_.push_back({Error(), std::move(r)});
  }

  Poster AsPoster() {
    return [this](const std::string& url, std::string_view content_type,
                  const std::vector<std::string>& cookies,
                  const std::string& body, HttpReply* reply) {
      sent_.push_back({url, std::string(content_type), cookies, body});
      if (steps_.empty()) return Error::New("no reply queued");
      Step s = std::move(steps_.front());
      steps_.pop_front();
      *reply = std::move(s.reply);
      return s.err;
    };
  }

  std::deque<Step> steps_;
  std::vector<SentRequest> sent_;
};

// Address entries as the admin server hands them out: a paid one (tag 0)
// and a NAT one (tag 1).
inline AuthIP Paid(std::string ip) {
  return AuthIP{std::move(ip), "8080", "uid", "aid", 0, 0};
}
inline AuthIP Nat(std::string ip, uint8_t off = 0) {
  return AuthIP{std::move(ip), "9090", "uid", "aid", 1, off};
}

// A plan reply with errCode 0.
struct Plan {
  int64_t pay = 1;
  int64_t free = 0;
  int64_t limit = 0;
  int64_t width = 0;
  AuthIPS paid = {};
  AuthIPS nat = {};
  AuthIPS prior = {};
};
std::string PlanJson(const Plan& plan);

// The Ip of each entry, in order.
std::vector<std::string> Ips(const AuthIPS& list);

}  // namespace tarvex::algo::testing
