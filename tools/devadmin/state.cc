// The development admin server's data and its answers.

#include <yaml-cpp/yaml.h>

#include <boost/json.hpp>
#include <exception>
#include <random>
#include <set>
#include <string>

#include "devadmin.h"

namespace tarvex::devadmin {

namespace json = boost::json;

namespace {

// errCode values of this server beside 1 and 2 of the login.
constexpr int64_t kBadRequest = 3;
// errCode sent for an admin request other than login when no cookie names a known session.
constexpr int64_t kNoSession = 4;

// Paths are compared whole, after the query is cut off and with the trailing slash included, so
// "/client/auth" without the slash gets 404.
constexpr std::string_view kAuth = "/client/auth/";
constexpr std::string_view kProxyIp = "/client/proxyip/";
constexpr std::string_view kUsableIp = "/client/usableip/";
constexpr std::string_view kReport = "/client/report/";

// Builds the common body holding only msg and errCode. The status defaults to 200, because admin
// refusals are told by errCode, and only the /devadmin paths, unknown paths and internal errors
// use other statuses.
Answer Reply(int64_t code, std::string_view msg, unsigned status = 200) {
  json::object o;
  o.emplace("msg", json::string(msg.data(), msg.size()));
  o.emplace("errCode", code);
  return Answer{status, json::serialize(o), {}};
}

// Strips only spaces and tabs, the separators found around cookie pieces.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// Splits a Cookie header at semicolons into trimmed pieces and drops empty ones. For example,
// "a=1; ;devadmin_session=x " gives "a=1" and "devadmin_session=x".
std::vector<std::string> SplitCookies(std::string_view header) {
  std::vector<std::string> out;
  while (!header.empty()) {
    const size_t semi = header.find(';');
    std::string_view part = Trim(header.substr(0, semi));
    if (!part.empty()) out.emplace_back(part);
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return out;
}

// Lowers only the letters of s, so prefix must already be lower case. For example,
// "Application/JSON; charset=utf-8" matches "application/json".
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// --- Checks of the request bodies; each returns the problem, or empty.

std::string Quote(std::string_view key) {
  return "member \"" + std::string(key) + "\"";
}

// Tells a missing member apart from one of the wrong type, so the message says which of the two it
// is.
std::string CheckText(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) return Quote(key) + " is missing";
  if (!v->is_string()) return Quote(key) + " must be a text";
  return {};
}

// Boost.JSON stores an integer as int64 when it fits and as uint64 only above INT64_MAX, so the
// second branch covers very large positives against max. A number written with a decimal point,
// such as 1.0, is a double and is refused.
std::string CheckInt(const json::object& o, std::string_view key, int64_t min,
                     int64_t max) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) return Quote(key) + " is missing";
  bool ok = false;
  if (v->is_int64()) {
    ok = v->get_int64() >= min && v->get_int64() <= max;
  } else if (v->is_uint64()) {
    ok = max >= 0 && v->get_uint64() <= static_cast<uint64_t>(max);
  }
  if (!ok) {
    return Quote(key) + " must be an integer from " + std::to_string(min) +
           " to " + std::to_string(max);
  }
  return {};
}

// Every element must be an object that passes check. The first bad one is reported with its index
// counted from 0, for example: member "onIp" entry 2: member "port" is missing.
template <typename ElementCheck>
std::string CheckList(const json::object& o, std::string_view key,
                      ElementCheck check) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) return Quote(key) + " is missing";
  // The program always sends its lists as arrays, empty ones included.
  if (!v->is_array()) return Quote(key) + " must be an array";
  size_t i = 0;
  for (const json::value& e : v->get_array()) {
    std::string problem;
    if (!e.is_object()) {
      problem = "must be an object";
    } else {
      problem = check(e.get_object());
    }
    if (!problem.empty()) {
      return Quote(key) + " entry " + std::to_string(i) + ": " + problem;
    }
    ++i;
  }
  return {};
}

// Upstream entry: four text members, then tag and off, each from 0 to 255, the same ranges
// ReadEntries allows in the data file.
std::string CheckAuthIP(const json::object& o) {
  for (std::string_view key : {"ip", "port", "uid", "authId"}) {
    if (auto p = CheckText(o, key); !p.empty()) return p;
  }
  if (auto p = CheckInt(o, "tag", 0, 255); !p.empty()) return p;
  return CheckInt(o, "off", 0, 255);
}

std::string CheckSpider(const json::object& o) {
  if (auto p = CheckText(o, "url"); !p.empty()) return p;
  // reqs only has to be an integer; any int64 passes, and so does a uint64 value within INT64_MAX.
  return CheckInt(o, "reqs", INT64_MIN, INT64_MAX);
}

// Login body: user, passwd and mode must be texts, and mode must be one of four values. "ip" must
// be an array of texts and "_" an object, whose members are not checked.
std::string CheckLogin(const json::object& o) {
  for (std::string_view key : {"user", "passwd", "mode"}) {
    if (auto p = CheckText(o, key); !p.empty()) return p;
  }
  static const std::set<std::string, std::less<>> kModes = {"Cli", "Nod", "Nat",
                                                            "Own"};
  // at and get_string cannot throw here, because CheckText has already shown "mode" to be a
  // string.
  if (!kModes.contains(std::string_view(o.at("mode").get_string()))) {
    return "member \"mode\" must be one of Cli, Nod, Nat, Own";
  }
  const json::value* ip = o.if_contains("ip");
  if (ip == nullptr || !ip->is_array()) return "member \"ip\" must be an array";
  for (const json::value& e : ip->get_array()) {
    if (!e.is_string()) return "member \"ip\" must hold texts";
  }
  const json::value* lock = o.if_contains("_");
  if (lock == nullptr || !lock->is_object()) {
    return "member \"_\" must be an object";
  }
  return {};
}

// proxyip body: service later picks the plan. duration and reqs must fit an unsigned 32-bit range,
// and delay may be any integer.
std::string CheckStatistics(const json::object& o) {
  if (auto p = CheckText(o, "authId"); !p.empty()) return p;
  if (auto p = CheckText(o, "service"); !p.empty()) return p;
  const std::string_view service(o.at("service").get_string());
  if (service != "dynamicHttp" && service != "staticHttp") {
    return "member \"service\" must be dynamicHttp or staticHttp";
  }
  if (auto p = CheckInt(o, "duration", 0, UINT32_MAX); !p.empty()) return p;
  if (auto p = CheckInt(o, "reqs", 0, UINT32_MAX); !p.empty()) return p;
  if (auto p = CheckInt(o, "delay", INT64_MIN, INT64_MAX); !p.empty()) {
    return p;
  }
  if (auto p = CheckList(o, "onIp", CheckAuthIP); !p.empty()) return p;
  if (auto p = CheckList(o, "offIp", CheckAuthIP); !p.empty()) return p;
  return CheckList(o, "spider", CheckSpider);
}

// Keys are matched case-sensitively, so this list must be sent as "OnIp", while the proxyip body
// uses "onIp".
std::string CheckUsableIp(const json::object& o) {
  if (auto p = CheckText(o, "authId"); !p.empty()) return p;
  if (auto p = CheckList(o, "offIp", CheckAuthIP); !p.empty()) return p;
  return CheckList(o, "OnIp", CheckAuthIP);
}

std::string CheckReport(const json::object& o) {
  if (auto p = CheckText(o, "authId"); !p.empty()) return p;
  if (auto p = CheckInt(o, "reqs", 0, UINT32_MAX); !p.empty()) return p;
  return CheckInt(o, "delay", INT64_MIN, INT64_MAX);
}

// Writes port as text and tag and off as numbers, the same types in which the data file's values
// are held.
json::array EntriesJson(const std::vector<Entry>& list) {
  json::array a;
  for (const Entry& e : list) {
    json::object o;
    o.emplace("ip", e.ip);
    o.emplace("port", e.port);
    o.emplace("uid", e.uid);
    o.emplace("authId", e.authId);
    o.emplace("tag", e.tag);
    o.emplace("off", e.off);
    a.push_back(std::move(o));
  }
  return a;
}

// The successful proxyip answer: errCode 0, the plan's four numbers and its three lists.
std::string PlanReply(const Plan& plan) {
  json::object o;
  o.emplace("msg", "ok");
  o.emplace("errCode", 0);
  o.emplace("payRate", plan.payRate);
  // Spelt as the real server spells it; the program matches either case.
  o.emplace("freeRate", plan.freeRate);
  o.emplace("limitFree", plan.limitFree);
  o.emplace("width", plan.width);
  o.emplace("priorList", EntriesJson(plan.priorList));
  o.emplace("natList", EntriesJson(plan.natList));
  o.emplace("proxyList", EntriesJson(plan.proxyList));
  return json::serialize(o);
}

// Makes 32 hex digits from a per-thread 64-bit Mersenne Twister seeded once from random_device.
// rng() % 16 keeps the low four bits, so every digit is equally likely.
std::string NewToken() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 32; ++i) token += kHex[rng() % 16];
  return token;
}

// --- The data file.

std::string Where(const YAML::Node& n) {
  // yaml-cpp counts lines from 0, hence the + 1 for messages.
  return "line " + std::to_string(n.Mark().line + 1) + ": ";
}

// A missing or null key throws when required and otherwise returns fallback. A list or mapping
// under the key throws. Numbers come back as their text, so port 8080 is stored as "8080".
std::string ReadScalar(const YAML::Node& map, const char* key, bool required,
                       std::string fallback = {}) {
  const YAML::Node n = map[key];
  if (!n || n.IsNull()) {
    if (required) {
      throw std::runtime_error(Where(map) + "`" + key + "` is missing");
    }
    return fallback;
  }
  if (!n.IsScalar()) {
    throw std::runtime_error(Where(n) + "`" + key + "` must be a scalar");
  }
  return n.Scalar();
}

// A missing or null key gives 0, not min. A value that is not an integer or lies outside min to
// max throws, with the key and the range in the message.
int64_t ReadInt(const YAML::Node& map, const char* key, int64_t min,
                int64_t max) {
  const YAML::Node n = map[key];
  if (!n || n.IsNull()) return 0;
  int64_t v = 0;
  if (!n.IsScalar() || !YAML::convert<int64_t>::decode(n, v) || v < min ||
      v > max) {
    throw std::runtime_error(
        Where(n) + "`" + key + "` must be an integer from " +
        std::to_string(min) + " to " + std::to_string(max));
  }
  return v;
}

// An absent or null list gives no entries. In each entry, ip and port are required, uid and authId
// default to empty, and tag and off default to 0.
std::vector<Entry> ReadEntries(const YAML::Node& plan, const char* key) {
  std::vector<Entry> out;
  const YAML::Node list = plan[key];
  if (!list || list.IsNull()) return out;
  if (!list.IsSequence()) {
    throw std::runtime_error(Where(list) + "`" + key + "` must be a list");
  }
  for (const YAML::Node& n : list) {
    if (!n.IsMap()) {
      throw std::runtime_error(Where(n) + "an entry of `" + key +
                               "` must be a mapping");
    }
    Entry e;
    e.ip = ReadScalar(n, "ip", true);
    e.port = ReadScalar(n, "port", true);
    e.uid = ReadScalar(n, "uid", false);
    e.authId = ReadScalar(n, "authId", false);
    e.tag = static_cast<int>(ReadInt(n, "tag", 0, 255));
    e.off = static_cast<int>(ReadInt(n, "off", 0, 255));
    out.push_back(std::move(e));
  }
  return out;
}

// An absent plan is all zeros with empty lists, and a proxyip request for it is still answered
// with errCode 0.
Plan ReadPlan(const YAML::Node& account, const char* key) {
  Plan p;
  const YAML::Node n = account[key];
  if (!n || n.IsNull()) return p;
  if (!n.IsMap()) {
    throw std::runtime_error(Where(n) + "`" + key + "` must be a mapping");
  }
  p.payRate = ReadInt(n, "payRate", 0, INT32_MAX);
  p.freeRate = ReadInt(n, "freeRate", 0, INT32_MAX);
  p.limitFree = ReadInt(n, "limitFree", 0, INT32_MAX);
  p.width = ReadInt(n, "width", 0, INT32_MAX);
  p.proxyList = ReadEntries(n, "proxyList");
  p.natList = ReadEntries(n, "natList");
  p.priorList = ReadEntries(n, "priorList");
  return p;
}

}  // namespace

// Anything thrown by yaml-cpp or the Read helpers becomes the returned Error. *accounts is
// assigned only after every account has been read, so a bad file leaves the caller's list as it
// was.
Error ParseAccounts(std::string_view text, std::vector<Account>* accounts) {
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    if (!root.IsMap()) {
      return Error::New("the data must be a mapping with a list `accounts`");
    }
    const YAML::Node list = root["accounts"];
    if (!list || !list.IsSequence()) {
      return Error::New("the data must have a list `accounts`");
    }
    std::vector<Account> out;
    for (const YAML::Node& n : list) {
      if (!n.IsMap()) {
        return Error::New(Where(n) + "an account must be a mapping");
      }
      Account a;
      a.user = ReadScalar(n, "user", true);
      a.passwd = ReadScalar(n, "passwd", true);
      // Defaults are built from the user name; for example, user "alice" gets authId "auth-alice"
      // and uid "uid-alice".
      a.authId = ReadScalar(n, "authId", false, "auth-" + a.user);
      a.uid = ReadScalar(n, "uid", false, "uid-" + a.user);
      a.loginErrCode = ReadInt(n, "loginErrCode", INT32_MIN, INT32_MAX);
      a.dynamic = ReadPlan(n, "dynamic");
      a.static_plan = ReadPlan(n, "static");
      out.push_back(std::move(a));
    }
    *accounts = std::move(out);
    return {};
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

// Parses before taking the lock, so a slow parse does not hold up requests. sessions_ is left as
// it is: a token of a user who remains keeps working, and a token of a removed user finds no
// account.
Error State::Load(std::string_view text) {
  std::vector<Account> accounts;
  if (Error err = ParseAccounts(text, &accounts)) return err;
  std::lock_guard lock(mu_);
  accounts_ = std::move(accounts);
  return {};
}

// The lock covers the whole answer, so accounts, sessions and the request log change one request
// at a time. Anything thrown becomes HTTP 500 with errCode 500.
Answer State::Handle(const Request& req) {
  try {
    std::lock_guard lock(mu_);
    return HandleLocked(req);
  } catch (const std::exception& e) {
    return Reply(500, std::string("internal error: ") + e.what(), 500);
  } catch (...) {
    return Reply(500, "internal error", 500);
  }
}

// When a user name appears twice, the first account in the file is found, and the later one is
// never used.
const Account* State::FindAccount(std::string_view user) const {
  for (const Account& a : accounts_) {
    if (a.user == user) return &a;
  }
  return nullptr;
}

// Takes the first devadmin_session cookie whose token is known, skipping unknown tokens, so a
// stale cookie before a valid one does no harm. The user is looked up again each time, so a user
// removed by a reload yields null.
const Account* State::SessionAccount(
    const std::vector<std::string>& cookies) const {
  const std::string prefix = std::string(kSessionCookie) + "=";
  for (const std::string& c : cookies) {
    // rfind with position 0 can only match at the start, so this is a starts-with test.
    if (c.rfind(prefix, 0) != 0) continue;
    auto it = sessions_.find(c.substr(prefix.size()));
    if (it != sessions_.end()) return FindAccount(it->second);
  }
  return nullptr;
}

// Checks run in a fixed order: body shape (errCode 3), unknown user (2), wrong password (1), then
// the account's loginErrCode. A session is created only after all of them pass.
Answer State::Login(const json::object& body) {
  if (std::string p = CheckLogin(body); !p.empty()) {
    return Reply(kBadRequest, "bad login body: " + p);
  }
  const Account* account = FindAccount(body.at("user").get_string());
  if (account == nullptr) return Reply(2, "账号未注册或已被注销");
  if (account->passwd != body.at("passwd").get_string()) {
    return Reply(1, "帐号或密码不正确");
  }
  if (account->loginErrCode != 0) {
    return Reply(account->loginErrCode, "login refused by the data file");
  }
  const std::string token = NewToken();
  // Every login adds a new token, and earlier tokens of the same user stay valid.
  sessions_[token] = account->user;
  json::object o;
  o.emplace("msg", "ok");
  o.emplace("errCode", 0);
  o.emplace("authId", account->authId);
  o.emplace("uid", account->uid);
  return Answer{
      200, json::serialize(o),
      std::string(kSessionCookie) + "=" + token + "; Path=/; HttpOnly"};
}

Answer State::HandleLocked(const Request& req) {
  std::string_view path = req.target;
  // Drops the query string; for example, "/client/auth/?x=1" becomes "/client/auth/".
  path = path.substr(0, path.find('?'));

  // Both /devadmin paths return before the recording below, so they never appear in the request
  // log.
  if (path == "/devadmin/requests") {
    if (req.method != "GET") return Reply(kBadRequest, "use GET", 405);
    std::string out = "[";
    for (size_t i = 0; i < requests_.size(); ++i) {
      if (i != 0) out += ',';
      out += requests_[i];
    }
    out += ']';
    return Answer{200, std::move(out), {}};
  }
  if (path == "/devadmin/data") {
    if (req.method != "POST") return Reply(kBadRequest, "use POST", 405);
    std::vector<Account> accounts;
    if (Error err = ParseAccounts(req.body, &accounts)) {
      return Reply(kBadRequest, "bad data: " + err.Message(), 400);
    }
    // The lock is already held by Handle, so the accounts are replaced directly. Unlike main's
    // Load failure, a bad upload only gets HTTP 400 and the old accounts stay.
    accounts_ = std::move(accounts);
    return Reply(0, "ok");
  }
  // Unknown paths get 404 and are not recorded.
  if (path != kAuth && path != kProxyIp && path != kUsableIp &&
      path != kReport) {
    return Reply(404, "no such path: " + std::string(path), 404);
  }

  const std::vector<std::string> cookies = SplitCookies(req.cookie);
  boost::system::error_code ec;
  // A parse failure only sets ec. The record keeps the raw body text instead, and AnswerAdmin
  // refuses the request.
  json::value body = json::parse(req.body, ec);
  json::object record;
  record.emplace("path", json::string(path.data(), path.size()));
  json::array cookie_list;
  for (const std::string& c : cookies) cookie_list.emplace_back(c);
  record.emplace("cookies", std::move(cookie_list));
  record.emplace("contentType", req.content_type);
  if (ec) {
    record.emplace("body", req.body);
  } else {
    record.emplace("body", body);
  }
  const Answer answer = AnswerAdmin(path, req, cookies, body, !ec);
  // The answer's code goes with the request, so that a watcher can tell
  // the usage the server took from the usage it refused.
  boost::system::error_code answer_ec;
  // errCode is read back from the answer's own JSON, so every Reply and PlanReply is recorded with
  // its code. An answer without errCode records none.
  const json::value sent = json::parse(answer.body, answer_ec);
  if (const json::object* o = answer_ec ? nullptr : sent.if_object()) {
    if (const json::value* code = o->if_contains("errCode")) {
      record.emplace("errCode", *code);
    }
  }
  requests_.push_back(json::serialize(record));
  return answer;
}

Answer State::AnswerAdmin(std::string_view path, const Request& req,
                          const std::vector<std::string>& cookies,
                          const json::value& body, bool parsed) {
  // Method, content type and JSON shape are checked before the path is looked at, so even a login
  // sent with GET gets HTTP 405 with errCode 3.
  if (req.method != "POST") return Reply(kBadRequest, "use POST", 405);
  if (!StartsWithNoCase(req.content_type, "application/json")) {
    return Reply(kBadRequest, "Content-Type must be application/json");
  }
  if (!parsed || !body.is_object()) {
    return Reply(kBadRequest, "the body is not a JSON object");
  }
  const json::object& o = body.get_object();
  // Login is the only admin path that needs no session.
  if (path == kAuth) return Login(o);

  const Account* account = SessionAccount(cookies);
  if (account == nullptr) {
    return Reply(kNoSession, "not logged in: no valid session cookie");
  }
  std::string problem;
  if (path == kProxyIp) {
    problem = CheckStatistics(o);
  } else if (path == kUsableIp) {
    problem = CheckUsableIp(o);
  } else {
    problem = CheckReport(o);
  }
  if (!problem.empty()) return Reply(kBadRequest, "bad body: " + problem);
  // The body's authId must be the session account's own, so a session cannot send usage for
  // another account.
  if (o.at("authId").get_string() != account->authId) {
    return Reply(kBadRequest, "authId does not belong to the session");
  }
  if (path == kProxyIp) {
    // Any service here other than dynamicHttp is staticHttp, because CheckStatistics allows only
    // those two.
    const bool dynamic = o.at("service").get_string() == "dynamicHttp";
    return Answer{
        200, PlanReply(dynamic ? account->dynamic : account->static_plan), {}};
  }
  return Reply(0, "ok");
}

}  // namespace tarvex::devadmin
