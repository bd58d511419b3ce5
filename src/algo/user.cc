// The account record, its validation and the shared records' text forms.

#include <chrono>
#include <cstdint>
#include <regex>
#include <string>
#include <thread>

#include "algo/algo.h"
#include "log/log.h"

namespace tarvex::algo {

// No brackets are added around the address.
std::string AuthIP::String() const { return Ip + ":" + Port; }

// Each entry is preceded by a tab, so a two-entry list reads "\ta:1\tb:2".
std::string AuthIPS::String() const {
  std::string out;
  for (const AuthIP& ip : *this) {
    out += '\t';
    out += ip.String();
  }
  return out;
}

// A linear scan on the exact text, so entries keep first-seen order and URLs differing only in
// case are both kept.
void Spiders::AddSpider(std::string_view url) {
  for (const Spider& s : *this) {
    if (s.Url == url) return;
  }
  push_back(Spider{std::string(url), 0});
}

Statistics EmptyStatistics() { return Statistics{}; }

namespace {

class SystemClockImpl : public Clock {
 public:
  // Wall-clock Unix seconds with a fraction; this clock can be set back, and callers floor it to
  // whole seconds.
  double Now() override {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
  }
  // A zero or negative pause returns at once.
  void Sleep(std::chrono::duration<double> d) override {
    if (d.count() > 0) std::this_thread::sleep_for(d);
  }
};

// Reads an optional sign and decimal digits, as the port check expects.
bool ParseDecimal(std::string_view s, int64_t* out) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  // An empty string or a lone sign is refused.
  if (i == s.size()) return false;
  int64_t n = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    // Keeps n * 10 + 9 within int64_t: an over-long digit string is refused rather than wrapped.
    if (n > (INT64_MAX - 9) / 10) return false;
    n = n * 10 + (s[i] - '0');
  }
  *out = negative ? -n : n;
  return true;
}

// A dotted-quad IPv4 literal. An IPv6 literal cannot reach here: the address
// check has already split the entry at every colon.
bool IsIpLiteral(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    int value = 0;
    // At most three digits per part: in "1234" the fourth digit is read as a separator and fails
    // below.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
      value = value * 10 + (s[i] - '0');
      ++i;
    }
    const size_t len = i - start;
    if (len == 0 || value > 255) return false;
    // "01" is refused, while a lone "0" passes.
    if (len > 1 && s[start] == '0') return false;  // no octal look-alikes
    ++parts;
    if (i == s.size()) break;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
  // "1.2.3" ends with three parts and fails; a trailing dot fails earlier with an empty part.
  return parts == 4;
}

// n colons give n + 1 pieces, empty ones kept: "a::b" gives three.
std::vector<std::string_view> SplitColons(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(':', start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace

// One instance, built on the first call and shared by every caller after.
std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock =
      std::make_shared<SystemClockImpl>();
  return clock;
}

std::unique_ptr<User> NewUser(std::string user, std::string passwd,
                              std::string mode,
                              std::vector<std::string> address) {
  auto u = std::make_unique<User>();
  u->User = std::move(user);
  u->Passwd = std::move(passwd);
  u->Mode = std::move(mode);
  u->Address = std::move(address);
  u->Stat = EmptyStatistics();
  u->StIp = EmptyStIp();
  u->DyIp = EmptyDyIp();
  return u;
}

bool isPhoneNumber(std::string_view phone) {
  // The "|" inside the class is a literal bar. The expression stays as it is
  // so that the names accepted here are the ones accepted everywhere else.
  static const std::regex kPhone(R"(^(1[3|4|5|6|7|8|9][0-9]\d{4,8})$)");
  // Matches the whole text: 7 to 11 characters, starting with 1.
  return std::regex_match(phone.begin(), phone.end(), kPhone);
}

Error isValidPasswd(std::string_view passwd) {
  // Lengths count bytes, so a multi-byte character counts more than once.
  if (passwd.size() < 6) return PwdLowLenErr;
  if (passwd.size() > 15) return PwdUpLenErr;
  bool letter = false, digit = false;
  for (char c : passwd) {
    // Only ASCII letters and digits count; other characters are allowed but count as neither.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) letter = true;
    if (c >= '0' && c <= '9') digit = true;
  }
  if (!letter || !digit) return PwdCharErr;
  return {};
}

Error User::checkAddr() const {
  for (const std::string& addr : Address) {
    const std::vector<std::string_view> parts = SplitColons(addr);
    // An entry without a port gives one piece, and an IPv6 literal gives more than two.
    if (parts.size() != 2) return IPAddrErr;
    int64_t port = 0;
    // An unreadable port becomes 0, so it fails the range check and logs as 0.
    if (!ParseDecimal(parts[1], &port)) port = 0;
    if (port < 1 || port > 65534) {
      log::Errorf("checkAddr.port.ERROR=%s,port=%d", parts[1], port);
      return IPortErr;
    }
    // The port is checked first, so an entry wrong in both reports IPortErr.
    if (!IsIpLiteral(parts[0])) return IPAddrErr;
  }
  return {};
}

Error User::isVaild() const {
  // The first failing check decides the error returned.
  if (CliMode.find(Mode) == CliMode.end()) return ClientTypeErr;
  if (!isPhoneNumber(User)) return PhoneFormatErr;
  if (Error err = isValidPasswd(Passwd)) return err;
  return checkAddr();
}

}  // namespace tarvex::algo
