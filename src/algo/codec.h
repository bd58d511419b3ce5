// JSON forms of the account records, inside the module.
//
// Request bodies are built member by member in the order the admin server
// expects. Replies are decoded leniently about names and strictly about
// types: members match fields without regard to letter case (a later member
// wins over an earlier one for the same field), unknown members are ignored,
// a missing or null member leaves its field as it was; a reply that is not a
// JSON object, or a member of the wrong type, fails the whole decode.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "algo/algo.h"

namespace tarvex::algo {

boost::json::value ToJson(const AuthIP& ip);
boost::json::value ToJson(const AuthIPS& ips);
boost::json::value ToJson(const Spiders& spiders);
boost::json::value ToJson(const Statistics& stat);
boost::json::value ToJson(const UsableIpReport& report);
boost::json::value ToJson(const UsageReport& report);
// The login body: user, passwd, mode, ip and the lock's empty object "_".
boost::json::value LoginBody(const User& u);

// Decode a reply body; false when it is not the expected JSON.
bool DecodeReply(std::string_view body, RetCode* out);
bool DecodeReply(std::string_view body, AuthReply* out);
bool DecodeReply(std::string_view body, Proxys* out);

}  // namespace tarvex::algo
