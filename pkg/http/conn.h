#pragma once

// What the start-up and the connections of a server share: the server's state, its event
// loops with their sweep of the time limits, and how an accepted socket starts being served.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>

#include "pkg/http/http.h"
#include "pkg/http/server.h"

namespace fv::http::internal {

using Clock = std::chrono::steady_clock;

// ServerState is what every loop and connection of one server shares.
struct ServerState {
  std::shared_ptr<const Handler> handler;
  QuickHandler quick;  // tried first, when set
  Limits limits;
  // Set while the acceptor waits out a failure (descriptors used up): a closing connection,
  // which frees one, wakes it.
  std::atomic<bool> acceptWaiting{false};
  std::function<void()> wakeAcceptor;
};

class Conn;

// Loop is one event loop and the connections it serves. One sweep a fraction of a second
// apart checks their time limits, so that a request costs no timer operation of its own.
struct Loop {
  Loop(ServerState& s, Clock::duration sweepEvery) : server(s), ioc(1), sweep(ioc), release(ioc), every(sweepEvery) {}

  // Add lists a connection for the sweep; at is where it stands, for Remove.
  void Add(const std::shared_ptr<Conn>& conn, std::list<std::weak_ptr<Conn>>::iterator& at) {
    conns.push_front(conn);
    at = conns.begin();
    if (sweeping) return;
    sweeping = true;
    armSweep();
  }
  void Remove(std::list<std::weak_ptr<Conn>>::iterator at) { conns.erase(at); }

  ServerState& server;
  boost::asio::io_context ioc;

 private:
  void armSweep() {
    sweep.expires_after(every);
    sweep.async_wait([this](boost::system::error_code ec) {
      if (!ec) runSweep();
    });
  }
  void runSweep();
  // quiet: the loop has no connection left, the moment to give a burst's memory back.
  void quiet();

  boost::asio::steady_timer sweep;
  boost::asio::steady_timer release;  // a release put off until the last one is old enough
  bool releasePending = false;
  const Clock::duration every;
  bool sweeping = false;  // the sweep timer is armed; it stops while no connection is listed
  std::list<std::weak_ptr<Conn>> conns;
};

// Serve starts serving an accepted socket on loop, where it stays; called by the acceptor.
void Serve(boost::asio::ip::tcp::socket socket, Loop& loop);

// setSlice asks for a slice of the given length for the calling thread; 0 restores the
// scheduler's default.
void setSlice(std::uint64_t nanoseconds);

}  // namespace fv::http::internal
