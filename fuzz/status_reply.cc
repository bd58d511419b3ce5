// The bare result header with which the usable-address report
// ("client/usableip/") and the usage report ("client/report/") are answered.

#include "fuzz/admin_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarvex::algo::RetCode seeded;
  seeded.Msg = "before";
  seeded.ErrCode = -1;
  return tarvex::fuzz::FuzzReply(data, size, seeded);
}
