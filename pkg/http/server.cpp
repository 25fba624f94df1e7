// Start-up: the listening socket, the acceptor with its back-off, one event loop per core,
// and the descriptor limit. The connections themselves are served in conn.cpp.

#include "pkg/http/server.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include "pkg/config/log.h"
#include "pkg/http/conn.h"

namespace fv::http {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using internal::Clock;
using internal::Loop;
using internal::ServerState;

// While accepting fails (descriptors used up), one log line when it starts and one a minute
// while it goes on.
constexpr auto kAcceptLogEvery = std::chrono::minutes(1);
// The sweep that checks the time limits runs this often at most, and at least four times
// within the shortest limit.
constexpr auto kSweepMax = std::chrono::milliseconds(1000);
constexpr auto kSweepMin = std::chrono::milliseconds(5);

// Go's error texts are lower-case; the C library's start with a capital.
std::string errnoText(const boost::system::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) {
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  }
  return m;
}

// preferShortSlices asks the scheduler to run the calling thread in short slices. An event
// loop runs briefly and often; when many handler threads are busy at once (a burst of
// answers from a slow outside service), a short slice lets the loop in between them soon
// instead of after each of them has had a full one. Kernels without the request (before
// Linux 6.12) refuse it, which changes nothing.
void preferShortSlices() { internal::setSlice(100 * 1000); }  // 0.1 ms, the shortest the kernel takes

int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int>(hw) : 1;
}

}  // namespace

Status RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return fv::Error(std::string("getrlimit: ") + std::strerror(errno));
  if (lim.rlim_cur == lim.rlim_max) return {};
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return fv::Error(std::string("setrlimit: ") + std::strerror(errno));
  return {};
}

Status ListenAndServe(const std::string& addr, Service service, const Limits& limits, std::stop_token stop) {
  auto fail = [&](const std::string& op, const boost::system::error_code& ec) {
    return fv::Error("listen tcp " + addr + ": " + op + ": " + errnoText(ec));
  };

  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return fv::Error("listen tcp: address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  std::string portText = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long port = 0;
  if (portText.empty()) {
    port = 0;
  } else if (portText.find_first_not_of("0123456789") != std::string::npos || portText.size() > 5 ||
             (port = std::stoul(portText)) > 65535) {
    return fv::Error("listen tcp: address " + portText + ": invalid port");
  }

  asio::io_context acceptIoc;
  boost::system::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
  } else {
    auto a = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(acceptIoc);
      auto results = resolver.resolve(host, portText, ec);
      if (ec || results.empty()) return fv::Error("listen tcp " + addr + ": lookup " + host + ": no such host");
      ep = results.begin()->endpoint();
    } else {
      ep = tcp::endpoint(a, static_cast<unsigned short>(port));
    }
  }

  tcp::acceptor acceptor(acceptIoc);
  acceptor.open(ep.protocol(), ec);
  if (ec && host.empty()) {
    // No IPv6 on this machine: every IPv4 interface will do.
    ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
    ec.clear();
    acceptor.open(ep.protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  if (ep.protocol() == tcp::v6() && host.empty()) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) return fail("bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);

  if (auto raised = RaiseDescriptorLimit(); !raised) {
    config::LogPrintf("http: raising the descriptor limit: %s", raised.error().message().c_str());
  }

  ServerState server;
  server.handler = std::make_shared<const Handler>(std::move(service.handler));
  server.quick = std::move(service.quick);
  server.limits = limits;
  auto shortest =
      std::min({limits.headerTimeout, limits.idleTimeout, limits.bodyTimeout, limits.writeTimeout, limits.lingerTime});
  Clock::duration sweepEvery = std::clamp<Clock::duration>(shortest / 4, kSweepMin, kSweepMax);

  // One event loop per core this process may run on; the acceptor hands connections out in
  // turn and each connection stays on its loop.
  int cores = usableCores();
  std::vector<std::unique_ptr<Loop>> loops;
  for (int i = 0; i < cores; ++i) loops.push_back(std::make_unique<Loop>(server, sweepEvery));
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& l : loops) guards.push_back(asio::make_work_guard(l->ioc));

  struct Acceptor {
    tcp::acceptor acceptor;
    std::vector<std::unique_ptr<Loop>>& loops;
    ServerState& server;
    asio::steady_timer retry;
    size_t next = 0;
    std::chrono::milliseconds delay{0};
    long failures = 0;  // in a row
    Clock::time_point lastLog;
    bool stopping = false;

    void accept() {
      Loop& loop = *loops[next];
      next = (next + 1) % loops.size();
      acceptor.async_accept(loop.ioc, [this, &loop](boost::system::error_code ec, tcp::socket socket) {
        if (stopping) return;
        if (ec) return backOff(ec);
        if (failures > 0) {
          config::LogPrintf("http: accepting again after %ld failed attempts", failures);
          failures = 0;
        }
        delay = std::chrono::milliseconds(0);
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        socket.set_option(asio::socket_base::keep_alive(true), ignored);
        internal::Serve(std::move(socket), loop);
        accept();
      });
    }

    // Out of descriptors and the like pass: wait a little, or until a connection closes,
    // and try again. The connections already open are served meanwhile.
    void backOff(const boost::system::error_code& ec) {
      delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
      ++failures;
      auto now = Clock::now();
      if (failures == 1 || now - lastLog >= kAcceptLogEvery) {
        config::LogPrintf("http: Accept error: %s; retrying in %lldms", ec.message().c_str(),
                          static_cast<long long>(delay.count()));
        lastLog = now;
      }
      server.acceptWaiting = true;
      retry.expires_after(delay);
      retry.async_wait([this](boost::system::error_code) {
        server.acceptWaiting = false;
        if (stopping) return;
        accept();
      });
    }
  };
  Acceptor acc{std::move(acceptor), loops, server, asio::steady_timer(acceptIoc), 0, {}, 0, {}, false};
  server.wakeAcceptor = [&acceptIoc, &acc] { asio::post(acceptIoc, [&acc] { acc.retry.cancel(); }); };
  acc.accept();

  std::vector<std::thread> threads;
  for (auto& l : loops) {
    threads.emplace_back([&l] {
      preferShortSlices();
      // A fault on one connection must not take the loop and its other connections down.
      while (true) {
        try {
          l->ioc.run();
          return;
        } catch (const std::exception& e) {
          config::LogPrintf("http: event loop: %s", e.what());
        }
      }
    });
  }
  // A stop closes the listener; the accept loop then runs out of work and returns, with no
  // accept left pending whose socket would outlive its event loop. The loops stop after it.
  std::stop_callback onStop(stop, [&] {
    asio::post(acceptIoc, [&] {
      acc.stopping = true;
      boost::system::error_code ignored;
      acc.acceptor.close(ignored);
      acc.retry.cancel();
    });
  });
  acceptIoc.run();
  for (auto& l : loops) l->ioc.stop();
  for (auto& g : guards) g.reset();
  for (auto& t : threads) t.join();
  return fv::Error("http: server stopped");
}

}  // namespace fv::http
