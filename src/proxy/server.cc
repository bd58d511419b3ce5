// The proxy engine's start-up: the local entry proxy and, in the node
// modes, one exit server per configured server address, all on the data
// path's io_contexts.

#include "proxy/proxy.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <charconv>
#include <vector>

#include "controller/controller.h"
#include "controller/monitor.h"
#include "log/log.h"
#include "proxy/conn.h"
#include "proxy/entry.h"
#include "proxy/head.h"
#include "proxy/node.h"
#include "proxy/target_rules.h"
#include "proxy/token.h"
#include "proxy/util.h"
#include "stats/stats.h"
#include "utils/console.h"
#include "utils/descriptors.h"
#include "utils/host.h"
#include "utils/listen.h"

namespace tarvex::proxy {

// ---------------------------------------------------------------------------
// Start-up

namespace {

// The reactor keeps a small record for every socket it has seen and never
// frees it, only reuses it. Made one by one while a thousand tunnels open,
// those records end up spread over all the memory the tunnels used, and
// keep it from going back to the system after they close. Made here at
// once, they sit together.
void ReserveSocketRecords(asio::io_context& ioc, size_t records) {
  std::vector<tcp::socket> sockets;
  sockets.reserve(records);
  for (size_t i = 0; i < records; ++i) {
    tcp::socket s(ioc);
    boost::system::error_code ec;
    s.open(tcp::v4(), ec);
    if (ec) break;  // out of descriptors: as many as there may be
    sockets.push_back(std::move(s));
  }
}

// How many socket records each of `contexts` io_contexts makes at start:
// the process's sockets, as many as it may hold (4096 to 32768), spread
// over them. Each context's records are made with that many sockets open
// at once, so never more than half the cap.
size_t SocketRecordsEach(size_t contexts) {
  const std::optional<uint64_t> limit = utils::DescriptorLimit();
  const uint64_t total = std::clamp<uint64_t>(limit.value_or(4096), 4096, 32768);
  uint64_t each = std::max<uint64_t>(1024, total / std::max<size_t>(contexts, 1));
  if (limit) each = std::min<uint64_t>(each, *limit / 2);
  return static_cast<size_t>(each);
}

// The engine serves on the data path's io_contexts (the first shared with
// the metrics monitor): the acceptors sit on the first, and the connections
// are spread over all of them. One thread runs each, so a connection needs
// no strand. Their socket records are made before the first server starts.
const Lanes& EngineLanes() {
  static auto* lanes = [] {
    const auto& contexts = controller::DataPathContexts();
    const size_t records = SocketRecordsEach(contexts.size());
    auto* l = new Lanes{{}, /*one_thread_each=*/true};
    for (asio::io_context* c : contexts) {
      ReserveSocketRecords(*c, records);
      l->executors.push_back(c->get_executor());
    }
    controller::StartDataPath();
    return l;
  }();
  return *lanes;
}

asio::io_context& EngineContext() {
  EngineLanes();
  return controller::DataPathContext();
}

std::shared_ptr<const SecurityCodec>& CodecSlot() {
  static auto* codec = new std::shared_ptr<const SecurityCodec>();
  return *codec;
}

std::shared_ptr<const SecurityCodec> ProgramCodec() {
  std::shared_ptr<const SecurityCodec> codec = CodecSlot();
  // Without a key no token can be made or accepted; each attempt says so.
  if (!codec)
    codec = std::make_shared<const SecurityCodec>("", controller::GetUser());
  return codec;
}

NodePool& ProgramPool() {
  static NodePool* pool = [] {
    NodePool::Options options = NodePoolOptions();
    options.on_empty = [] { ProgramMemory().PoolEmptied(); };
    auto* p = new NodePool(std::move(options));
    asio::co_spawn(EngineContext(), utils::SweepPool(*p), asio::detached);
    return p;
  }();
  return *pool;
}

TargetPool& ProgramTargetPool() {
  static TargetPool* pool = [] {
    TargetPool::Options options = TargetPoolOptions();
    options.on_empty = [] { ProgramMemory().PoolEmptied(); };
    auto* p = new TargetPool(std::move(options));
    asio::co_spawn(EngineContext(), utils::SweepPool(*p), asio::detached);
    return p;
  }();
  return *pool;
}

// Flushes the log files on a thread of their own: the data path never waits
// for a disk. Flushes asked for while one is queued are one flush.
void FlushSoon() {
  static std::atomic<bool> queued{false};
  if (!log::FlushPending() || queued.exchange(true)) return;
  asio::post(Background(), [] {
    queued = false;
    log::Flush();
  });
}

Error Listen(tcp::acceptor& acceptor, const tcp::endpoint& ep,
             const std::string& addr) {
  if (Error err = utils::OpenListener(acceptor, ep)) {
    return Error::New("listen tcp " + addr + ": " + err.Message());
  }
  return {};
}

// The local proxy is what the program runs for: one that cannot listen
// ends the program, with a line on the console that says what to change,
// rather than a summary announcing a proxy that is not there (or is
// another program's).
[[noreturn]] void LocalProxyCannotListen(const Error& err, uint64_t port) {
  log::Errorln(err);
  utils::PrintLine(stderr, "local proxy: cannot listen on 127.0.0.1:" +
                               std::to_string(port) + " (" + err.Message() +
                               "): stop the program that holds the port, or "
                               "set proxyPort to a free port");
  log::Flush();
  utils::EndNow(1);
}

asio::awaitable<void> RunEntryProxy(uint64_t port) {
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  if (port > 65535) {
    LocalProxyCannotListen(
        Error::New("listen tcp " + addr + ": invalid port"), port);
  }
  tcp::acceptor acceptor(EngineContext());
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"),
                         static_cast<uint16_t>(port));
  if (Error err = Listen(acceptor, ep, addr)) {
    LocalProxyCannotListen(err, port);
  }
  auto env = std::make_shared<EntryEnv>();
  env->get_proxy_ip = [](const std::string& url, int64_t duration) {
    return controller::GetProxyIp(url, duration);
  };
  env->get_retry_ip = [](const std::string& url, int64_t duration,
                         const std::string& failed) {
    return controller::GetRetryProxyIp(url, duration, failed);
  };
  env->answer_waits = &controller::ProgramAnswerWaits();
  env->default_duration = [] { return controller::GetWorkOptions().Duration; };
  env->codec = ProgramCodec();
  env->pool = &ProgramPool();
  env->keep_app_connections =
      controller::GetWorkOptions().KeepApplicationConnections;
  stats::SetLocalProxy(stats::LocalProxy::kListening);
  co_await ServeEntry(std::move(acceptor), std::move(env), EngineLanes());
  // Accepting failed for good (logged): the page says the proxy is gone.
  stats::SetLocalProxy(stats::LocalProxy::kStopped);
}

// The configured target rules, with every address the node's servers are
// known by as its own.
TargetRules ProgramTargetRules() {
  const config::Options& options = controller::GetWorkOptions();
  TargetRules rules;
  rules.allow_private = options.AllowPrivateTargets;
  rules.blocked_ports = options.BlockedTargetPorts;
  for (const config::ServerIp& s : controller::GetServerIp()) {
    for (const std::string* text : {&s.Iadd, &s.Eadd}) {
      HostPort hp;
      boost::system::error_code ec;
      if (SplitHostPort(*text, "0", hp, /*allow_zero=*/true)) continue;
      const asio::ip::address a = asio::ip::make_address(hp.host, ec);
      if (!ec) rules.own.push_back(a);
    }
  }
  return rules;
}

// Each server address is an exit server of its own: one that cannot listen
// is named on the console, and the others go on serving.
void ExitServerCannotListen(const std::string& lip, const Error& err) {
  log::Errorln(err);
  utils::PrintLine(stderr, "exit server: cannot listen on " + lip + " (" +
                               err.Message() +
                               "): set its interAddress to an address of "
                               "this machine with a free port");
}

asio::awaitable<void> RunNodeServer(std::string lip) {
  auto env = std::make_shared<NodeEnv>();
  env->lip = lip;
  env->exit = &stats::Exit(lip);
  env->codec = ProgramCodec();
  env->input_metrics = [](int64_t ti) { return controller::InputMetircs(ti); };
  env->flush = FlushSoon;
  env->tls = &NodeTlsContext();  // made in advance by startNodProxy
  env->rules = ProgramTargetRules();
  if (controller::GetWorkOptions().KeepTargetConnections) {
    env->targets = &ProgramTargetPool();
  }
  co_await MakeLocalAddress(*env);

  HostPort hp;
  if (Error err = SplitHostPort(lip, "0", hp, /*allow_zero=*/true)) {
    ExitServerCannotListen(
        lip, Error::New("listen tcp " + lip + ": " + err.Message()));
    co_return;
  }
  boost::system::error_code ec;
  uint16_t port = 0;
  std::from_chars(hp.port.data(), hp.port.data() + hp.port.size(), port);
  tcp::endpoint ep(asio::ip::address_v6::any(), port);
  if (!hp.host.empty()) {
    const asio::ip::address literal = asio::ip::make_address(hp.host, ec);
    if (!ec) {
      ep.address(literal);
    } else {
      tcp::resolver resolver(co_await asio::this_coro::executor);
      auto [rec, found] =
          co_await resolver.async_resolve(hp.host, hp.port, kTuple);
      if (rec || found.empty()) {
        ExitServerCannotListen(
            lip, Error::New("listen tcp " + lip + ": lookup " + hp.host +
                            ": " + (rec ? rec.message() : "no such host")));
        co_return;
      }
      ep = found.begin()->endpoint();
    }
  }
  tcp::acceptor acceptor(EngineContext());
  Error err = Listen(acceptor, ep, lip);
  if (err && hp.host.empty()) {
    // A host without IPv6 listens on every IPv4 address instead.
    boost::system::error_code ignored;
    acceptor.close(ignored);
    err =
        Listen(acceptor, tcp::endpoint(asio::ip::address_v4::any(), port), lip);
  }
  if (err) {
    ExitServerCannotListen(lip, err);
    co_return;
  }
  co_await ServeNode(std::move(acceptor), std::move(env), EngineLanes());
}

void LogTaskEnd(std::exception_ptr e) { LogSessionEnd(e); }

// Starts one exit server per configured server address.
void startNodProxy() {
  if (!ProgramCodec()->HasKey()) {
    // A node that cannot check tokens would serve anybody, or nobody.
    log::Errorln("no usable security key: the exit servers do not start");
    return;
  }
  // Reading the trusted roots touches the disk: not on a server thread.
  NodeTlsContext();
  for (const config::ServerIp& s : controller::GetServerIp()) {
    std::string lip = s.Iadd;
    asio::co_spawn(EngineContext(), RunNodeServer(std::move(lip)), LogTaskEnd);
  }
}

}  // namespace

void SetSecurityCodec(SecurityCodec codec) {
  stats::SetKeyUsable(codec.HasKey());
  CodecSlot() = std::make_shared<const SecurityCodec>(std::move(codec));
}

void StarHttpProxy() {
  log::Infoln("start proxy for http/https");
  asio::co_spawn(EngineContext(), RunEntryProxy(controller::GetSerPort()),
                 LogTaskEnd);
  const std::string& mode = controller::GetWorkMod();
  if (mode == "Cli") {
    log::Info("use is cli");
  } else if (mode == "Nat") {
    log::Info("use is Nat");
  } else if (mode == "Nod" || mode == "Own") {
    log::Info("use is Nod");
    startNodProxy();
  }
}

}  // namespace tarvex::proxy
