/*
 * Turns account records into JSON request bodies and decodes admin-server reply bodies into
 * records. Encoding builds each object member by member, nesting lists through the other ToJson
 * overloads. Decoding runs ParseObject, then DecodeObject, which hands each reply member to the
 * setter of a Field whose key matches. The setters are built from ReadText, ReadInt and
 * ReadAuthIPS and write into a local record. That record reaches the caller's output only if every
 * setter succeeds.
 */
#include "algo/codec.h"

#include <boost/json.hpp>
#include <functional>
#include <initializer_list>
#include <limits>
#include <type_traits>

namespace tarvex::algo {

namespace json = boost::json;

namespace {

// Folds only ASCII A-Z, so "ERRCODE" matches "errCode", while any other byte, including each byte
// of a multi-byte UTF-8 letter, must be identical.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// One field of a record being decoded: its key and how to set it.
struct Field {
  std::string_view key;
  std::function<bool(const json::value&)> set;
};

// Each member goes to the first field whose key matches, and members with no matching key are
// skipped. A duplicate member calls the same setter again, so the last value stays. A failing
// setter stops the decode, but fields already set keep their values.
bool DecodeObject(const json::object& o, std::initializer_list<Field> fields) {
  for (const auto& member : o) {
    for (const Field& f : fields) {
      if (EqualFold(member.key(), f.key)) {
        if (!f.set(member.value())) return false;
        break;
      }
    }
  }
  return true;
}

// A null member leaves its field as it was, whatever the field's type.
bool ReadText(const json::value& v, std::string* out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  const json::string& s = v.get_string();
  out->assign(s.data(), s.size());
  return true;
}

// Boost.JSON parses an integer that fits int64 as int64 and only larger positives as uint64, so
// both branches are needed. For example, with Int = int32_t the value 3000000000 arrives as int64
// and fails the max check, and with an unsigned Int the value -1 fails the n < 0 check.
template <typename Int>
bool ReadInt(const json::value& v, Int* out) {
  using Limits = std::numeric_limits<Int>;
  if (v.is_null()) return true;
  if (v.is_int64()) {
    const int64_t n = v.get_int64();
    if constexpr (std::is_signed_v<Int>) {
      if (n < static_cast<int64_t>(Limits::min()) ||
          n > static_cast<int64_t>(Limits::max())) {
        return false;
      }
    } else {
      if (n < 0 || static_cast<uint64_t>(n) > Limits::max()) return false;
    }
    *out = static_cast<Int>(n);
    return true;
  }
  if (v.is_uint64()) {
    const uint64_t n = v.get_uint64();
    if (n > static_cast<uint64_t>(Limits::max())) return false;
    *out = static_cast<Int>(n);
    return true;
  }
  // A fraction or an exponent is not an integer, as the admin server's own
  // encoder would see it.
  return false;
}

// Writes into the AuthIP it is given, so a member absent from the object keeps whatever value that
// record already held.
bool ReadAuthIP(const json::value& v, AuthIP* ip) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  return DecodeObject(
      v.get_object(),
      {
          {"ip", [ip](const json::value& x) { return ReadText(x, &ip->Ip); }},
          {"port",
           [ip](const json::value& x) { return ReadText(x, &ip->Port); }},
          {"uid", [ip](const json::value& x) { return ReadText(x, &ip->Uid); }},
          {"authId",
           [ip](const json::value& x) { return ReadText(x, &ip->AuthId); }},
          {"tag", [ip](const json::value& x) { return ReadInt(x, &ip->Tag); }},
          {"off", [ip](const json::value& x) { return ReadInt(x, &ip->Off); }},
      });
}

bool ReadAuthIPS(const json::value& v, AuthIPS* out) {
  // Unlike the other readers, null here empties the list instead of leaving it as it was.
  if (v.is_null()) {
    out->clear();
    return true;
  }
  if (!v.is_array()) return false;
  // Elements are collected in a local list, so a bad element leaves *out exactly as it was.
  AuthIPS list;
  for (const json::value& e : v.get_array()) {
    AuthIP ip;
    if (!ReadAuthIP(e, &ip)) return false;
    list.push_back(std::move(ip));
  }
  *out = std::move(list);
  return true;
}

// All three reply types pass through these RetCode* helpers, so msg and errCode are matched the
// same way for each reply.
Field MsgField(RetCode* r) {
  return {"msg", [r](const json::value& x) { return ReadText(x, &r->Msg); }};
}
Field ErrCodeField(RetCode* r) {
  return {"errCode",
          [r](const json::value& x) { return ReadInt(x, &r->ErrCode); }};
}

// Parses a reply body that must be one JSON object. The literal null, an
// empty body and any other JSON type give no record to look at.
const json::object* ParseObject(std::string_view body, json::value* holder) {
  boost::system::error_code ec;
  *holder = json::parse(json::string_view(body.data(), body.size()), ec);
  // The returned pointer points into *holder, so the holder must outlive every use of the object.
  if (ec || !holder->is_object()) return nullptr;
  return &holder->get_object();
}

}  // namespace

// Members are emplaced in the order they should be serialized; each key is distinct, so no emplace
// is dropped.
json::value ToJson(const AuthIP& ip) {
  json::object o;
  o.emplace("ip", ip.Ip);
  o.emplace("port", ip.Port);
  o.emplace("uid", ip.Uid);
  o.emplace("authId", ip.AuthId);
  o.emplace("tag", ip.Tag);
  o.emplace("off", ip.Off);
  return o;
}

json::value ToJson(const AuthIPS& ips) {
  json::array a;
  a.reserve(ips.size());
  for (const AuthIP& ip : ips) a.push_back(ToJson(ip));
  return a;
}

json::value ToJson(const Spiders& spiders) {
  json::array a;
  a.reserve(spiders.size());
  for (const Spider& s : spiders) {
    json::object o;
    o.emplace("url", s.Url);
    o.emplace("reqs", s.Reqs);
    a.push_back(std::move(o));
  }
  return a;
}

json::value ToJson(const Statistics& stat) {
  json::object o;
  o.emplace("authId", stat.AuthId);
  o.emplace("service", stat.Service);
  o.emplace("duration", stat.Duration);
  o.emplace("reqs", stat.Reqs);
  o.emplace("delay", stat.Delay);
  o.emplace("onIp", ToJson(stat.OnIp));
  o.emplace("offIp", ToJson(stat.OffIp));
  o.emplace("spider", ToJson(stat.Spider));
  return o;
}

json::value ToJson(const UsableIpReport& report) {
  json::object o;
  o.emplace("authId", report.AuthId);
  o.emplace("offIp", ToJson(report.OffIp));
  o.emplace("OnIp", ToJson(report.OnIp));
  return o;
}

json::value ToJson(const UsageReport& report) {
  json::object o;
  o.emplace("authId", report.Aid);
  // The report's Aid field is sent under the key "authId".
  o.emplace("reqs", report.Reqs);
  o.emplace("delay", report.Delay);
  return o;
}

json::value LoginBody(const User& u) {
  json::object o;
  o.emplace("user", u.User);
  o.emplace("passwd", u.Passwd);
  o.emplace("mode", u.Mode);
  json::array ip;
  // Each configured address becomes one string element; with no addresses the body carries an
  // empty array.
  for (const std::string& a : u.Address) ip.emplace_back(a);
  o.emplace("ip", std::move(ip));
  // The lock has no members of its own; the admin server has always seen it
  // as an empty object.
  o.emplace("_", json::object());
  return o;
}

bool DecodeReply(std::string_view body, RetCode* out) {
  json::value holder;
  const json::object* o = ParseObject(body, &holder);
  if (o == nullptr) return false;
  RetCode r;
  // Decodes into a local RetCode, so a failed decode never touches *out.
  if (!DecodeObject(*o, {MsgField(&r), ErrCodeField(&r)})) return false;
  *out = std::move(r);
  return true;
}

bool DecodeReply(std::string_view body, AuthReply* out) {
  json::value holder;
  const json::object* o = ParseObject(body, &holder);
  if (o == nullptr) return false;
  AuthReply r;
  // The lambdas capture this pointer to the local record; they run only inside the DecodeObject
  // call, while r is still alive.
  AuthReply* p = &r;
  if (!DecodeObject(
          *o, {MsgField(p),
               ErrCodeField(p),
               {"authId",
                [p](const json::value& x) { return ReadText(x, &p->AuthId); }},
               {"uid",
                [p](const json::value& x) { return ReadText(x, &p->Uid); }}})) {
    return false;
  }
  *out = std::move(r);
  return true;
}

bool DecodeReply(std::string_view body, Proxys* out) {
  json::value holder;
  const json::object* o = ParseObject(body, &holder);
  if (o == nullptr) return false;
  Proxys r;
  Proxys* p = &r;
  if (!DecodeObject(
          *o,
          {MsgField(p),
           ErrCodeField(p),
           {"payRate",
            [p](const json::value& x) { return ReadInt(x, &p->PayRate); }},
           {"FreeRate",
            [p](const json::value& x) { return ReadInt(x, &p->FreeRate); }},
           {"limitFree",
            [p](const json::value& x) { return ReadInt(x, &p->LimitFree); }},
           {"width",
            [p](const json::value& x) { return ReadInt(x, &p->Width); }},
           {"priorList",
            [p](const json::value& x) {
              return ReadAuthIPS(x, &p->PriorList);
            }},
           {"natList",
            [p](const json::value& x) { return ReadAuthIPS(x, &p->NatList); }},
           {"proxyList", [p](const json::value& x) {
              return ReadAuthIPS(x, &p->ProxyList);
            }}})) {
    return false;
  }
  *out = std::move(r);
  return true;
}

}  // namespace tarvex::algo
