// Connections shared by both proxies: dialling out with a time limit, the
// accept loop, and the orderly end of a client connection.

#include "proxy/conn.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <charconv>
#include <exception>
#include <map>
#include <mutex>
#include <variant>
#include <vector>

#include "log/log.h"
#include "proxy/copy.h"
#include "utils/descriptors.h"
#include "utils/memory.h"
#include "utils/outbound.h"

namespace tarvex::proxy {

using namespace asio::experimental::awaitable_operators;

std::string EndpointText(const tcp::endpoint& ep) {
  const asio::ip::address a = ep.address();
  if (a.is_v6()) {
    return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  }
  // Every accepted connection is named so: the dotted quad is written here
  // rather than through the host's address formatter.
  char text[sizeof "255.255.255.255:65535"];
  char* at = text;
  char* const end = text + sizeof text;
  const auto bytes = a.to_v4().to_bytes();
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) *at++ = '.';
    at = std::to_chars(at, end, static_cast<unsigned>(bytes[i])).ptr;
  }
  *at++ = ':';
  at = std::to_chars(at, end, ep.port()).ptr;
  return std::string(text, at);
}

namespace {

std::string JoinHostPort(const HostPort& hp) {
  if (hp.host.find(':') != std::string::npos) {
    return "[" + hp.host + "]:" + hp.port;
  }
  return hp.host + ":" + hp.port;
}

asio::awaitable<void> DrainUnread(tcp::socket& s) {
  // Reads what the peer still sends, so that closing does not reset the
  // connection under a reply it has not read yet.
  std::array<char, 4096> sink;
  size_t total = 0;
  while (total < 256 * 1024) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), kTuple);
    if (ec) co_return;
    total += n;
  }
}

}  // namespace

asio::awaitable<void> EndConnection(tcp::socket& s, bool unread) {
  if (!s.is_open()) co_return;
  boost::system::error_code ignored;
  // With nothing left unread, the close alone ends the reply as a shutdown
  // would: one system call fewer per connection.
  if (unread) {
    s.shutdown(tcp::socket::shutdown_send, ignored);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(500));
    co_await (DrainUnread(s) || timer.async_wait(kTuple));
  }
  s.close(ignored);
}

void LogSessionEnd(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::Errorln("connection failed: ", ex.what());
  } catch (...) {
    log::Errorln("connection failed");
  }
}

namespace {

void SetNoDelay(tcp::socket& s) {
  boost::system::error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
}

// Accept failures that pass (no descriptor free, a connection gone before
// it was taken) are waited out; anything else ends the server.
bool AcceptFailurePasses(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset ||
         ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::try_again || ec == asio::error::would_block;
}

asio::awaitable<void> Pause(const asio::any_io_executor& ex) {
  asio::steady_timer pause(ex);
  pause.expires_after(std::chrono::milliseconds(50));
  co_await pause.async_wait(kTuple);
}

// Moves `socket` to a descriptor outside the reserve, if one is free.
bool LeaveReserve(tcp::socket& socket) {
  const auto copy =
      utils::CopyOutOfReserve(static_cast<uint64_t>(socket.native_handle()));
  if (!copy) return false;
  boost::system::error_code ec;
  tcp::socket moved(socket.get_executor());
  moved.assign(socket.local_endpoint(ec).protocol(),
               static_cast<tcp::socket::native_handle_type>(*copy), ec);
  if (ec) {
    utils::CloseDescriptor(*copy);
    return false;
  }
  socket.close(ec);
  socket = std::move(moved);
  return true;
}

}  // namespace

asio::thread_pool& Background() {
  static auto* pool = new asio::thread_pool(1);
  return *pool;
}

utils::IdleMemory& ProgramMemory() {
  static auto* memory = [] {
    // Only ever set and waited on from Background()'s one thread.
    auto* timer = new asio::steady_timer(Background());
    utils::IdleMemory::Hooks hooks;
    hooks.post = [](std::function<void()> job) {
      asio::post(Background(), std::move(job));
    };
    hooks.arm = [timer](utils::IdleTrim::Clock::time_point at,
                        std::function<void()> check) {
      timer->expires_at(at);
      timer->async_wait(
          [check = std::move(check)](boost::system::error_code ec) {
            if (!ec) check();
          });
    };
    hooks.trim = [] {
      CopyBufferPool().DropIdle();
      utils::ReleaseFreeMemory();
    };
    return new utils::IdleMemory(std::move(hooks));
  }();
  return *memory;
}

namespace {

// The connections waiting for a request head, by the order they began to
// wait. Entries are only ever closed on their own executor, where the
// session that registered one also removes it before its socket goes.
class HeadWaits {
 public:
  uint64_t Add(tcp::socket& s) {
    std::lock_guard l(mu_);
    const uint64_t id = next_++;
    waiting_.emplace(id, &s);
    return id;
  }

  void Remove(uint64_t id) {
    std::lock_guard l(mu_);
    waiting_.erase(id);
  }

  size_t Count() {
    std::lock_guard l(mu_);
    return waiting_.size();
  }

  bool CloseOldest() {
    std::lock_guard l(mu_);
    if (waiting_.empty()) return false;
    const auto oldest = waiting_.begin();
    const uint64_t id = oldest->first;
    asio::post(oldest->second->get_executor(), [this, id] { Close(id); });
    return true;
  }

 private:
  void Close(uint64_t id) {
    std::lock_guard l(mu_);
    const auto it = waiting_.find(id);
    if (it == waiting_.end()) return;  // its head came meanwhile
    boost::system::error_code ignored;
    it->second->close(ignored);
    waiting_.erase(it);
  }

  std::mutex mu_;
  uint64_t next_ = 0;
  std::map<uint64_t, tcp::socket*> waiting_;
};

HeadWaits& Waiting() {
  static auto* waits = new HeadWaits();
  return *waits;
}

}  // namespace

// A connection waiting for its next request head has finished its work;
// one whose head came has begun the next.
HeadWait::HeadWait(tcp::socket& s) : id_(Waiting().Add(s)) {
  ProgramMemory().Ended();
}
HeadWait::~HeadWait() {
  Waiting().Remove(id_);
  ProgramMemory().Began();
}

bool CloseLongestHeadWait() { return Waiting().CloseOldest(); }
size_t HeadWaitCount() { return Waiting().Count(); }

asio::awaitable<void> AcceptLoop(tcp::acceptor acceptor,
                                 std::string listen_text, SessionFn session,
                                 Lanes lanes) {
  std::vector<asio::any_io_executor>& to = lanes.executors;
  if (to.empty()) to.push_back(acceptor.get_executor());
  for (size_t next = 0;; next = (next + 1) % to.size()) {
    tcp::socket socket(
        lanes.one_thread_each
            ? to[next]
            : asio::any_io_executor(asio::make_strand(to[next])));
    // The peer's address comes with the accept, not from a call of its own.
    tcp::endpoint peer;
    auto [ec] = co_await acceptor.async_accept(socket, peer, kTuple);
    if (ec) {
      if (!AcceptFailurePasses(ec)) {
        if (ec != asio::error::operation_aborted) {
          log::Errorln("accept tcp ", listen_text, ": ", ec.message());
        }
        co_return;
      }
      if (ec == asio::error::no_descriptors) CloseLongestHeadWait();
      co_await Pause(acceptor.get_executor());
      continue;
    }
    if (utils::IntoDescriptorReserve(
            static_cast<uint64_t>(socket.native_handle()))) {
      // The reserve is for the program's own work: make room by dropping
      // the longest idle connection, and let the work under way finish
      // before taking more. This connection then takes the number that
      // one freed: kept inside the reserve, every such admission would
      // shrink it, as the lowest free numbers are handed out first.
      const bool made_room = CloseLongestHeadWait();
      co_await Pause(acceptor.get_executor());
      if (!made_room || !LeaveReserve(socket)) {
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
    }
    SetNoDelay(socket);
    auto ex = socket.get_executor();
    ProgramMemory().Began();
    asio::co_spawn(ex, session(std::move(socket), peer),
                   [](std::exception_ptr e) {
                     ProgramMemory().Ended();
                     LogSessionEnd(e);
                   });
  }
}

asio::awaitable<DialResult> Dial(tcp::socket& socket, const HostPort& to,
                                 const tcp::endpoint* local, Duration timeout,
                                 const TargetRules* rules) {
  auto ex = co_await asio::this_coro::executor;
  const std::string addr = JoinHostPort(to);
  asio::steady_timer timer(ex);
  timer.expires_after(timeout);

  uint16_t port = 0;
  const auto [end, perr] =
      std::from_chars(to.port.data(), to.port.data() + to.port.size(), port);
  if (perr != std::errc() || end != to.port.data() + to.port.size()) {
    co_return DialResult{asio::error::invalid_argument,
                         "dial tcp " + addr + ": invalid port"};
  }
  if (rules != nullptr) {
    // No lookup is worth making for a port that is refused anyway.
    if (const auto why = ForbiddenPort(*rules, port); !why.empty()) {
      co_return DialResult{asio::error::access_denied, std::string(why)};
    }
  }
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  const asio::ip::address literal = asio::ip::make_address(
      to.host.empty() ? std::string_view("127.0.0.1") : to.host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, port);
  } else {
    tcp::resolver resolver(ex);
    auto found = co_await (resolver.async_resolve(to.host, to.port, kTuple) ||
                           timer.async_wait(kTuple));
    if (found.index() == 1) {
      co_return DialResult{asio::error::timed_out,
                           "dial tcp " + addr + ": i/o timeout"};
    }
    auto [rec, results] = std::get<0>(std::move(found));
    if (rec) {
      co_return DialResult{
          rec, "dial tcp: lookup " + to.host + ": " + rec.message()};
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  if (rules != nullptr) {
    // The addresses checked are the ones connected to: no second lookup.
    std::string_view why;
    std::erase_if(endpoints, [&](const tcp::endpoint& ep) {
      const std::string_view reason = Forbidden(*rules, ep);
      if (!reason.empty()) why = reason;
      return !reason.empty();
    });
    if (endpoints.empty() && !why.empty()) {
      co_return DialResult{asio::error::access_denied, std::string(why)};
    }
  }

  boost::system::error_code last = asio::error::host_not_found;
  std::string step = "connect";
  for (const tcp::endpoint& ep : endpoints) {
    boost::system::error_code ignored;
    socket.close(ignored);
    if (local != nullptr && local->protocol() != ep.protocol()) {
      last = asio::error::address_family_not_supported;
      continue;
    }
    socket.open(ep.protocol(), ec);
    if (!ec && local != nullptr) {
      if (local->port() == 0) utils::DeferLocalPortChoice(socket);
      socket.bind(*local, ec);
    }
    if (ec) {
      last = ec;
      step = "bind";
      continue;
    }
    auto done =
        co_await (socket.async_connect(ep, kTuple) || timer.async_wait(kTuple));
    if (done.index() == 1) {
      socket.close(ignored);
      co_return DialResult{asio::error::timed_out,
                           "dial tcp " + addr + ": i/o timeout"};
    }
    auto [cec] = std::get<0>(done);
    if (!cec) {
      SetNoDelay(socket);
      utils::ProbeIdlePeer(socket);
      co_return DialResult{};
    }
    last = cec;
    step = "connect";
  }
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return DialResult{
      last, "dial tcp " + addr + ": " + step + ": " + last.message()};
}

NodePool::Options NodePoolOptions() {
  NodePool::Options options;
  options.max_idle_per_peer = kPoolIdlePerNode;
  options.idle_limit = kPoolIdleLimit;
  return options;
}

}  // namespace tarvex::proxy
