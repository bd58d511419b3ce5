// The admin server's replies as the decoders meet them. Whatever the body,
// a decode either fills the record or leaves it exactly as it was; a record
// that decoded comes back the same through its own JSON form.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "algo/codec.h"
#include "fuzz/support.h"

namespace tarvex::fuzz {

inline bool Same(const algo::RetCode& a, const algo::RetCode& b) {
  return a.Msg == b.Msg && a.ErrCode == b.ErrCode;
}

inline bool Same(const algo::AuthReply& a, const algo::AuthReply& b) {
  return Same(static_cast<const algo::RetCode&>(a), b) &&
         a.AuthId == b.AuthId && a.Uid == b.Uid;
}

inline bool Same(const algo::AuthIPS& a, const algo::AuthIPS& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Ip != b[i].Ip || a[i].Port != b[i].Port || a[i].Uid != b[i].Uid ||
        a[i].AuthId != b[i].AuthId || a[i].Tag != b[i].Tag ||
        a[i].Off != b[i].Off) {
      return false;
    }
  }
  return true;
}

inline bool Same(const algo::Proxys& a, const algo::Proxys& b) {
  return Same(static_cast<const algo::RetCode&>(a), b) &&
         a.PayRate == b.PayRate && a.FreeRate == b.FreeRate &&
         a.LimitFree == b.LimitFree && a.Width == b.Width &&
         Same(a.PriorList, b.PriorList) && Same(a.NatList, b.NatList) &&
         Same(a.ProxyList, b.ProxyList);
}

// The JSON form an admin server would send for a record.
inline boost::json::object ReplyJson(const algo::RetCode& r) {
  return {{"msg", r.Msg}, {"errCode", r.ErrCode}};
}

inline boost::json::object ReplyJson(const algo::AuthReply& r) {
  boost::json::object o = ReplyJson(static_cast<const algo::RetCode&>(r));
  o["authId"] = r.AuthId;
  o["uid"] = r.Uid;
  return o;
}

inline boost::json::object ReplyJson(const algo::Proxys& r) {
  boost::json::object o = ReplyJson(static_cast<const algo::RetCode&>(r));
  o["payRate"] = r.PayRate;
  o["freeRate"] = r.FreeRate;
  o["limitFree"] = r.LimitFree;
  o["width"] = r.Width;
  o["priorList"] = algo::ToJson(r.PriorList);
  o["natList"] = algo::ToJson(r.NatList);
  o["proxyList"] = algo::ToJson(r.ProxyList);
  return o;
}

// `seeded` is what the record holds before the decode.
template <class Reply>
int FuzzReply(const uint8_t* data, size_t size, const Reply& seeded) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  Reply r = seeded;
  if (!algo::DecodeReply(body, &r)) {
    FUZZ_CHECK(Same(r, seeded));
    return 0;
  }
  Reply back = seeded;
  FUZZ_CHECK(algo::DecodeReply(boost::json::serialize(ReplyJson(r)), &back));
  FUZZ_CHECK(Same(back, r));
  return 0;
}

}  // namespace tarvex::fuzz
