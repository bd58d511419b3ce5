// The login reply ("client/auth/").

#include "fuzz/admin_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every field starts from a non-default value, so a failed decode that touched any field is
  // caught by `Same`.
  tarvex::algo::AuthReply seeded;
  seeded.Msg = "before";
  seeded.ErrCode = -1;
  seeded.AuthId = "a-before";
  seeded.Uid = "u-before";
  return tarvex::fuzz::FuzzReply(data, size, seeded);
}
