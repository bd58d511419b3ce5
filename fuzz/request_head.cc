// A request head from an application through both relays: the entry proxy
// sends it on to a node, and the node on to the target. Each hop must read
// the head it is given, and that head must announce the body exactly as the
// relay sends it on; a hop that disagrees with the relay before it about
// where a body ends would take body bytes for a request of its own.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/heads.h"
#include "fuzz/support.h"

namespace {

namespace http = tarvex::proxy::http;
using tarvex::proxy::Framing;
using tarvex::proxy::RequestParser;

constexpr std::string_view kNode = "192.0.2.10:8080";

const tarvex::proxy::SecurityCodec& Codec() {
  static const tarvex::proxy::SecurityCodec codec(
      "0123456789abcdef", "13800138000", [] { return int64_t{1700000000}; });
  return codec;
}

// Whether the head `p` read announces a body framed as `framing` with
// `length` bytes (for a length).
bool Announces(const RequestParser& p, Framing framing, uint64_t length) {
  if (tarvex::proxy::RequestFraming(p) != framing) return false;
  return framing != Framing::kLength || p.content_length() == length;
}

// The entry proxy with a plain request: the head it sends to the node;
// empty when it abandons the request.
std::string EntryHead(RequestParser& r, Framing& framing) {
  namespace proxy = tarvex::proxy;
  auto& req = r.get();
  proxy::LocalHeaderFilter(req, "30");
  proxy::addControlHeader(
      req, {{std::string(proxy::kSecurityHeader), Codec().securityEncode()},
            {std::string(proxy::kFlowHeader), "5"}});
  std::string url;
  std::string host;
  const std::string_view target = req.target();
  if (!target.empty() && target.front() == '/') {
    url = "http://" + std::string(kNode) + std::string(target);
  } else {
    proxy::Target parsed;
    if (proxy::ParseTarget(target, parsed)) return {};
    url.assign(target);
    host = parsed.authority;
  }
  proxy::Onward out;
  proxy::MakeOnward(r, url, host, {}, out);
  framing = out.framing;
  return out.head;
}

// An exit server with a plain request: the head it sends to the target;
// empty when it does not fetch.
std::string NodeHead(RequestParser& r, Framing& framing) {
  namespace proxy = tarvex::proxy;
  auto& req = r.get();
  if (proxy::TargetPath(req.target()) == proxy::kHealthPath) return {};
  if (!proxy::checkandDeleteMidHeader(req, Codec())) return {};
  proxy::getAndDeleteFlow(req);
  proxy::Target t;
  if (proxy::ParseTarget(req.target(), t)) return {};
  if (t.scheme != "http" && t.scheme != "https") return {};
  proxy::Onward out;
  proxy::MakeOnward(r, t.path, t.authority, "Connection: close\r\n", out);
  framing = out.framing;
  return out.head;
}

// What both proxies do with a head they have read before anything else: a
// body that cannot be framed is refused, a repeated length made one.
bool Accepted(RequestParser& p) {
  if (!tarvex::proxy::RequestFramingValid(p)) return false;
  tarvex::proxy::OneContentLength(p);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tarvex::fuzz::kNextHopHeaderLimit;
  using tarvex::fuzz::ReadHead;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  RequestParser app;
  if (!ReadHead(bytes, app) || !Accepted(app)) return 0;
  if (app.get().method() == http::verb::connect) {
    // A tunnel's head is built apart; its target is a host and a port.
    tarvex::proxy::HostPort hp;
    tarvex::proxy::SplitHostPort(app.get().target(), "", hp);
    return 0;
  }
  const uint64_t length = app.content_length().value_or(0);

  Framing framing = Framing::kNone;
  const std::string to_node = EntryHead(app, framing);
  if (to_node.empty()) return 0;
  RequestParser node;
  FUZZ_CHECK(ReadHead(to_node, node, kNextHopHeaderLimit));
  FUZZ_CHECK(Accepted(node));
  FUZZ_CHECK(Announces(node, framing, length));

  const std::string to_target = NodeHead(node, framing);
  if (to_target.empty()) return 0;
  RequestParser target;
  FUZZ_CHECK(ReadHead(to_target, target, kNextHopHeaderLimit));
  FUZZ_CHECK(Announces(target, framing, length));
  return 0;
}
