// The plan reply with its three address lists ("client/proxyip/").

#include "fuzz/admin_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarvex::algo::Proxys seeded;
  seeded.Msg = "before";
  seeded.ErrCode = -1;
  seeded.PayRate = 7;
  seeded.ProxyList.push_back({"192.0.2.1", "8080", "u", "a", 0, 1});
  return tarvex::fuzz::FuzzReply(data, size, seeded);
}
