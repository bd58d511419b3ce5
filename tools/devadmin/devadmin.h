// The development admin server.
//
// A stand-in for the service's admin server, so that the program can be run
// and tested end to end on one machine. It answers the four admin paths
// from a data file of accounts and their plans: "client/auth/" checks the
// user and password and sets a session cookie, which the other three paths
// require; "client/proxyip/" answers with the plan named by the request's
// service; "client/usableip/" and "client/report/" acknowledge. Every
// request body is checked as the real peer would check it, and a malformed
// one is answered with a non-zero errCode and a message. For tests and for
// people watching, GET /devadmin/requests lists every admin request received
// so far, each with the errCode it was answered, and POST /devadmin/data
// replaces the data at run time.
//
// `State` holds the data and answers requests without any networking;
// `Server` serves a `State` over HTTP on a thread of its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace boost::json {
class object;
class value;
}  // namespace boost::json

namespace tarvex::devadmin {

// One upstream address of a plan.
struct Entry {
  std::string ip;
  std::string port;
  std::string uid;
  std::string authId;
  int tag = 0;
  int off = 0;
};

struct Plan {
  int64_t payRate = 0;
  int64_t freeRate = 0;
  int64_t limitFree = 0;
  int64_t width = 0;
  std::vector<Entry> proxyList;
  std::vector<Entry> natList;
  std::vector<Entry> priorList;
};

struct Account {
  std::string user;
  std::string passwd;
  std::string authId;
  std::string uid;
  int64_t loginErrCode = 0;  // non-zero: every login gets this code
  Plan dynamic;
  Plan static_plan;  // the data file's `static`
};

// Reads the data file's content (YAML, or JSON, which YAML reads too).
Error ParseAccounts(std::string_view text, std::vector<Account>* accounts);

struct Request {
  std::string method;
  std::string target;
  std::string cookie;  // the Cookie header, as received
  std::string content_type;
  std::string body;
};

struct Answer {
  unsigned status = 200;
  std::string body;        // JSON
  std::string set_cookie;  // empty: none
};

class State {
 public:
  // Replaces the accounts by the data file's content. Sessions stay valid
  // for the users that remain.
  Error Load(std::string_view text);
  // Answers one request. Never throws.
  Answer Handle(const Request& req);

  // The cookie name of a session.
  static constexpr std::string_view kSessionCookie = "devadmin_session";

 private:
  Answer HandleLocked(const Request& req);
  // The answer to a request on one of the four admin paths.
  Answer AnswerAdmin(std::string_view path, const Request& req,
                     const std::vector<std::string>& cookies,
                     const boost::json::value& body, bool parsed);
  Answer Login(const boost::json::object& body);
  const Account* SessionAccount(const std::vector<std::string>& cookies) const;
  const Account* FindAccount(std::string_view user) const;

  std::mutex mu_;
  std::vector<Account> accounts_;
  std::map<std::string, std::string> sessions_;  // token to user
  std::vector<std::string> requests_;            // each a JSON object
};

// Serves a `State` over HTTP, one coroutine per connection, keep-alive
// honoured.
class Server {
 public:
  // Binds `listen` ("ip:port"; port 0 picks a free one) and starts serving
  // on a thread of its own. `state` must outlive the server.
  static std::unique_ptr<Server> Start(State* state, std::string_view listen,
                                       Error* err);
  ~Server();

  // The bound address, "ip:port".
  std::string Address() const;
  uint16_t Port() const;
  // Blocks until the server stops (it does not on its own).
  void Wait();
  // Stops serving and joins the thread; open connections are dropped.
  void Stop();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvex::devadmin
