// Message heads as the relays write them, and the small judgements about
// heads that both proxies share.

#include "proxy/head.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <vector>

#include "proxy/replies.h"

namespace tarvex::proxy {

// ---------------------------------------------------------------------------
// Message heads

Framing RequestFraming(const RequestParser& p) {
  // A Content-Length of zero counts as no body, so "Content-Length: 0" yields kNone; AppendFields
  // then keeps that field as written. Chunked is checked first, so it wins when both framings are
  // present.
  if (p.chunked()) return Framing::kChunked;
  if (p.content_length().value_or(0) > 0) return Framing::kLength;
  return Framing::kNone;
}

Framing ResponseFraming(const ResponseParser& p, bool to_http11) {
  // The parser is already done after the head when no body can follow, as for a 204 or an answer
  // to a HEAD request read with skip. The head then keeps its own length field, because kNone
  // never drops it.
  if (p.is_done()) return Framing::kNone;
  // Only a length without chunked survives as a length. A chunked answer, or one with no length,
  // is re-chunked for HTTP/1.1 and otherwise runs until close.
  if (!p.chunked() && p.content_length()) return Framing::kLength;
  return to_http11 ? Framing::kChunked : Framing::kUntilClose;
}

namespace {

// Calls `fn` with each transfer coding the fields list, in order.
template <class Fn>
void ForEachCoding(const http::fields& fields, Fn fn) {
  // Every Transfer-Encoding field is walked in header order, and each field's value is split on
  // commas. "gzip , chunked" yields "gzip" and then "chunked".
  for (auto [it, end] = fields.equal_range(http::field::transfer_encoding);
       it != end; ++it) {
    std::string_view list = it->value();
    while (!list.empty()) {
      const size_t comma = list.find(',');
      std::string_view coding = list.substr(0, comma);
      while (!coding.empty() &&
             (coding.front() == ' ' || coding.front() == '\t'))
        coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
        coding.remove_suffix(1);
      // Empty elements, as in "gzip,,chunked" or a trailing comma, are skipped rather than passed
      // on.
      if (!coding.empty()) fn(coding);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
}

bool IsToken(std::string_view s) {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  for (const char c : s) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                       (c >= 'A' && c <= 'Z');
    // Any character outside letters, digits and these marks fails the token. "gzip;q=1" fails on
    // ';', while "x-gzip" passes.
    if (!alnum && kMarks.find(c) == std::string_view::npos) return false;
  }
  return !s.empty();
}

}  // namespace

std::string OtherCodings(const http::fields& fields) {
  std::vector<std::string_view> codings;
  ForEachCoding(fields, [&](std::string_view c) { codings.push_back(c); });
  // Only a final "chunked", matched case-insensitively, is dropped. "gzip, chunked" gives "gzip",
  // "chunked" alone gives "", and "gzip" stays "gzip".
  if (!codings.empty() && beast::iequals(codings.back(), "chunked")) {
    codings.pop_back();
  }
  std::string out;
  for (const std::string_view coding : codings) {
    // Codings are rejoined with ", " whatever spacing they arrived with.
    if (!out.empty()) out += ", ";
    out += coding;
  }
  return out;
}

bool CodingsReadable(const http::fields& fields) {
  // Codings with parameters are allowed by the grammar but unused by any
  // coding in practice; refusing them keeps every hop reading one list.
  // "chunked" is applied once, last: a hop that meets it earlier in the
  // list takes the body for one that ends with the connection.
  bool readable = true;
  bool chunked = false;
  ForEachCoding(fields, [&](std::string_view c) {
    // `chunked` records only whether the previous coding was "chunked", but `readable` stays false
    // once cleared. "chunked, gzip" is refused when gzip arrives, and so is "chunked, chunked". A
    // head with no Transfer-Encoding reads as true.
    readable &= IsToken(c) && !chunked;
    chunked = beast::iequals(c, "chunked");
  });
  return readable;
}

bool RequestFramingValid(const RequestParser& p) {
  // A request with Transfer-Encoding the parser did not take as chunked, such as "gzip" alone, is
  // refused.
  return (p.chunked() ||
          p.get().find(http::field::transfer_encoding) == p.get().end()) &&
         CodingsReadable(p.get());
}

std::string_view Unframable(const http::fields& fields, Framing framing,
                            std::string_view codings) {
  // The readability check runs first. After it, any non-chunked coding needs chunked framing: a
  // gzip answer going out with a length, or until close to an HTTP/1.0 client, cannot be passed
  // on.
  if (!CodingsReadable(fields)) return kUnreadableCodingText;
  if (!codings.empty() && framing != Framing::kChunked) return kUnframableText;
  return {};
}

void AppendFields(std::string& out, const http::fields& fields, Framing framing,
                  std::string_view extra, std::string_view codings) {
  // A body framed afresh carries no length of its own.
  const bool drop_length =
      framing == Framing::kChunked || framing == Framing::kUntilClose;
  for (const auto& field : fields) {
    const http::field name = field.name();
    if (name == http::field::transfer_encoding ||
        (drop_length && name == http::field::content_length)) {
      continue;
    }
    // The source's field names, values and order are copied unchanged.
    out += field.name_string();
    out += ": ";
    out += field.value();
    out += "\r\n";
  }
  if (framing == Framing::kChunked) {
    // With codings "gzip" this writes "Transfer-Encoding: gzip, chunked".
    out += "Transfer-Encoding: ";
    if (!codings.empty()) {
      out += codings;
      out += ", ";
    }
    out += "chunked\r\n";
  }
  // `extra` must already end in CRLF, such as "Connection: close\r\n"; the empty line then ends
  // the head.
  out += extra;
  out += "\r\n";
}

void AppendRequestHead(std::string& out, std::string_view method,
                       std::string_view target, const http::fields& fields,
                       Framing framing, std::string_view extra,
                       std::string_view codings) {
  out += method;
  out += ' ';
  out += target;
  // The request line is always HTTP/1.1, whatever version the request came in.
  out += " HTTP/1.1\r\n";
  AppendFields(out, fields, framing, extra, codings);
}

void AppendResponseHead(std::string& out, unsigned status,
                        std::string_view reason, const http::fields& fields,
                        Framing framing, std::string_view extra,
                        std::string_view codings) {
  out += "HTTP/1.1 ";
  // Three digits as read, "004" too: the next hop reads no other form.
  out += static_cast<char>('0' + status / 100 % 10);
  out += static_cast<char>('0' + status / 10 % 10);
  out += static_cast<char>('0' + status % 10);
  out += ' ';
  if (reason.empty()) {
    // An empty reason is replaced by the standard phrase for the status.
    out += http::obsolete_reason(http::int_to_status(status));
  } else {
    out += reason;
  }
  out += "\r\n";
  AppendFields(out, fields, framing, extra, codings);
}

void MakeOnward(RequestParser& r, std::string_view target,
                std::string_view host, std::string_view extra, Onward& out) {
  auto& req = r.get();
  // The codings are read before any field of the request is changed, while its Transfer-Encoding
  // is still as received.
  const std::string codings = OtherCodings(req);
  RemoveHopByHop(req);
  out.expect_continue = TakeExpectContinue(req);
  AddClientDefaults(req, req.method_string());
  if (!host.empty()) req.set(http::field::host, host);
  // RequestFraming reads the parser's state rather than the fields, so the edits above do not
  // change the framing.
  out.framing = RequestFraming(r);
  out.head.clear();
  out.head.reserve(1024);
  AppendRequestHead(out.head, req.method_string(), target, req, out.framing,
                    extra, codings);
}

std::string SimpleReply(unsigned status, std::string_view body, bool close,
                        std::string_view extra) {
  std::string out = "HTTP/1.1 ";
  // Unlike AppendResponseHead, the status is written in plain decimal.
  out += std::to_string(status);
  out += ' ';
  out += http::obsolete_reason(http::int_to_status(status));
  out += "\r\n";
  if (!body.empty()) out += "Content-Type: text/plain; charset=utf-8\r\n";
  // Content-Length is always written, "0" for an empty body, so the client knows where this reply
  // ends.
  out += "Content-Length: ";
  out += std::to_string(body.size());
  out += "\r\n";
  if (close) out += "Connection: close\r\n";
  out += extra;
  out += "\r\n";
  out += body;
  return out;
}

bool TakeExpectContinue(http::fields& f) {
  const auto it = f.find(http::field::expect);
  // Only the value "100-continue", in any case, is taken. Any other expectation stays in the
  // fields, and the function returns false.
  if (it == f.end() || !beast::iequals(it->value(), "100-continue")) {
    return false;
  }
  // Every Expect field is erased, not only the one that was checked.
  f.erase(http::field::expect);
  return true;
}

std::string MethodWord(std::string_view method) {
  std::string word(method);
  // The first character is kept as it is and the rest is lowered in ASCII: "GET" gives "Get",
  // while "get" stays "get".
  for (size_t i = 1; i < word.size(); ++i) {
    if (word[i] >= 'A' && word[i] <= 'Z') word[i] = word[i] - 'A' + 'a';
  }
  return word;
}

bool SafeMethod(http::verb method) {
  return method == http::verb::get || method == http::verb::head ||
         method == http::verb::options || method == http::verb::trace;
}

bool IsQuietEnd(const boost::system::error_code& ec) {
  // A truncated message (partial_message) and a timeout count as quiet, along with a peer that
  // reset or closed.
  return ec == asio::error::eof || ec == http::error::end_of_stream ||
         ec == http::error::partial_message ||
         ec == asio::error::operation_aborted ||
         ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted ||
         ec == asio::error::broken_pipe || ec == beast::error::timeout;
}

}  // namespace tarvex::proxy
