// The account's records: the addresses, plans and usage the admin server
// hands out and is told, the replies as decoded, and the allocation state
// of the two services.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "utils/error.h"

namespace tarvex::algo {

// One upstream proxy address as the admin server hands it out. Entries are
// identified by `Ip` alone.
struct AuthIP {
  std::string Ip;
  std::string Port;
  std::string Uid;
  std::string AuthId;
  uint8_t Tag = 0;  // 0 the paid proxy list, 1 the NAT list
  uint8_t Off =
      0;  // 1: dropped from a NAT list, or at its limit when handed out

  // Reads "ip:port".
  std::string String() const;
};

class AuthIPS : public std::vector<AuthIP> {
 public:
  using std::vector<AuthIP>::vector;
  // Reads a tab and the entry's text form for each entry; empty for none.
  std::string String() const;
};

// A plan of one service: rates in requests per second, the size cap in MiB.
struct Payment {
  int64_t PayRate = 0;
  int64_t FreeRate = 0;
  int64_t LimitFree = 0;
  int64_t Width = 0;
};

struct Spider {
  std::string Url;
  int64_t Reqs = 0;  // always sent as 0: the count is not kept
};

class Spiders : public std::vector<Spider> {
 public:
  using std::vector<Spider>::vector;
  // Appends `url` unless it is listed already.
  void AddSpider(std::string_view url);
};

// Usage gathered since the last accepted plan reply or report.
struct Statistics {
  std::string AuthId;
  std::string Service;  // "dynamicHttp" or "staticHttp"
  uint32_t Duration = 0;
  uint32_t Reqs = 0;
  int64_t Delay = 0;  // running average in ms; 0 means no sample yet
  AuthIPS OnIp;
  AuthIPS OffIp;
  Spiders Spider;

  // Records the verdicts of one health check: each address joins `OnIp` or
  // `OffIp` unless an entry with the same non-empty `Ip` is there already.
  void AppendIp(const AuthIPS& onip, const AuthIPS& offip);
};

// Priority addresses still to be tested: `Ip` to `AuthId`.
using PriorPool = std::map<std::string, std::string>;

// The use record of one address.
struct TsIp {
  int64_t Last = 0;  // Unix seconds
  int32_t Reqs = 0;
};
using TsmIp = std::map<std::string, TsIp>;

// The result header of every admin reply.
struct RetCode {
  std::string Msg;
  int64_t ErrCode = 0;
};

// The login reply.
struct AuthReply : RetCode {
  std::string AuthId;
  std::string Uid;
};

// The plan reply: result header and plan at the top level, then the lists.
struct Proxys : RetCode, Payment {
  AuthIPS PriorList;
  AuthIPS NatList;
  AuthIPS ProxyList;
};

// The body of a usable-address report.
struct UsableIpReport {
  std::string AuthId;
  AuthIPS OffIp;
  AuthIPS OnIp;
};

// The body of a usage report.
struct UsageReport {
  std::string Aid;
  uint32_t Reqs = 0;
  int64_t Delay = 0;
};

// Allocation state of one pool of the dynamic service.
struct AllotIp {
  std::map<std::string, TsmIp> Tip;  // target host to its use records
  int64_t Idx = 0;                   // cyclic position, shared by all hosts
};

// The dynamic service's state.
struct DyIp {
  Proxys Pxy;  // the last accepted dynamic plan with its pools
  AllotIp Pallot;
  AllotIp Nallot;
  std::map<std::string, std::string> NatList;  // known NAT addresses
  AuthIPS Lst;  // the paid list that the last non-empty one replaced
  Spiders Spd;

  // Takes an accepted dynamic plan reply.
  void Assign(const Proxys& pst);
  // Drops the NAT entries marked off, with their use records.
  void removeOffIp();
};

// The static service's state.
struct StIp {
  Payment Plan;
  TsmIp allot;
  AuthIP NatIp;    // empty Ip: none held
  AuthIP ProxyIp;  // empty Ip: none held
  AuthIPS PriorList;
  Spiders Spd;

  // Takes an accepted static plan reply.
  void Assign(const Proxys& pst);
};

DyIp EmptyDyIp();
StIp EmptyStIp();

// One allocation's outcome: an address (or none) and an error (or none).
// Neither is normal too: nothing to hand out and nothing to complain of.
struct IpPick {
  std::optional<AuthIP> Ip;
  Error Err;
};

// What `User::GetProxyIp` hands the controller, in this order: the plan's
// rate in requests per second, its response-size cap in MiB, the chosen
// address (may be absent, also beside an error), the priority addresses of
// a new plan still to be tested (each list is handed over once), and the
// error.
struct Allotment {
  int64_t Rate = 0;
  int64_t Width = 0;
  std::optional<AuthIP> Ip;
  AuthIPS Prior;
  Error Err;
  // Whole seconds, at least 1, until the service's next plan request is
  // allowed: what a refused application is told to wait.
  int64_t RetryAfter = 1;
};
// Statistics with empty texts, zero numbers and empty (never null) lists.
Statistics EmptyStatistics();

}  // namespace tarvex::algo
