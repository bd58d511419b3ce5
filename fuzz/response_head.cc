// A response head from a target through both relays: the exit server sends
// it on to the entry proxy, and the entry proxy on to the application. Each
// hop must read the head it is given, and that head must announce the body
// exactly as the relay sends it on.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/heads.h"
#include "fuzz/support.h"

namespace {

using tarvex::proxy::Framing;
using tarvex::proxy::ResponseParser;

// What a head that `p` read says about the body after it.
Framing Announced(const ResponseParser& p) {
  if (p.is_done()) return Framing::kNone;
  if (p.chunked()) return Framing::kChunked;
  return p.content_length() ? Framing::kLength : Framing::kUntilClose;
}

// One relay's step from the head it read to the head it sends on; empty
// when the relay answers 502 instead (codings it cannot read or pass on).
std::string Relay(ResponseParser& p, bool to_http11, std::string_view extra,
                  Framing& framing) {
  namespace proxy = tarvex::proxy;
  auto& res = p.get();
  proxy::OneContentLength(p);
  framing = proxy::ResponseFraming(p, to_http11);
  const std::string codings = proxy::OtherCodings(res);
  if (!proxy::Unframable(res, framing, codings).empty()) return {};
  proxy::RemoveHopByHop(res);
  std::string head;
  proxy::AppendResponseHead(head, res.result_int(), res.reason(), res, framing,
                            extra, codings);
  return head;
}

// Reads the head a relay sent on; it must announce `framing` and, for a
// length, the length of the target's head.
void CheckNextHop(std::string_view head, bool head_request, Framing framing,
                  uint64_t length, ResponseParser& p) {
  if (head_request) p.skip(true);
  FUZZ_CHECK(
      tarvex::fuzz::ReadHead(head, p, tarvex::fuzz::kNextHopHeaderLimit));
  FUZZ_CHECK(Announced(p) == framing);
  FUZZ_CHECK(framing != Framing::kLength || p.content_length() == length);
}

}  // namespace

// The first byte chooses the exchange: bit 0 a HEAD request, bit 1 an
// application that speaks HTTP/1.0, bit 2 a node connection kept open; the
// rest is the target's answer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool head_request = (data[0] & 1) != 0;
  const bool app_http11 = (data[0] & 2) == 0;
  const bool node_keeps = (data[0] & 4) != 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1),
                               size - 1);

  ResponseParser target;
  if (head_request) target.skip(true);
  if (!tarvex::fuzz::ReadHead(bytes, target)) return 0;
  if (tarvex::fuzz::IsInterim(target.get().result_int())) return 0;
  const uint64_t length = target.content_length().value_or(0);

  // The node's request to the target was HTTP/1.1, and so is the entry's
  // to the node.
  Framing framing = Framing::kNone;
  const std::string to_entry =
      Relay(target, true, node_keeps ? "" : "Connection: close\r\n", framing);
  if (to_entry.empty()) return 0;
  ResponseParser entry;
  CheckNextHop(to_entry, head_request, framing, length, entry);

  const std::string to_app =
      Relay(entry, app_http11, "Connection: close\r\n", framing);
  if (to_app.empty()) return 0;
  ResponseParser app;
  CheckNextHop(to_app, head_request, framing, length, app);
  return 0;
}
