/*
 * Runs a Python server as a child process that the whole test program shares. The first call to
 * Shared picks a port, spawns the script with it and blocks until a connection to that port
 * succeeds, so callers get a URI that is ready for use. Static destruction at normal exit ends the
 * child and collects it.
 */
#pragma once

// Starts tests/fakes/mongo_server.py (the MongoDB stand-in) on a free local port for the
// length of a test program, and stops it at exit.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

extern char** environ;

namespace fv::testing {

// FreePort gives a local TCP port that was free a moment ago.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the choice back into addr.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline bool PortOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // A connect succeeds only once something listens, which makes this the readiness probe for the
  // constructor's loop.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

class MongoStandIn {
 public:
  // Shared gives the program's one stand-in, started on first use.
  static MongoStandIn& Shared() {
    // Initialised once even under concurrent first calls; if the constructor throws, the next call
    // tries again.
    static MongoStandIn s;
    return s;
  }

  int Port() const { return port_; }
  std::string URI() const { return "mongodb://127.0.0.1:" + std::to_string(port_) + "/?serverSelectionTimeoutMS=5000"; }

  ~MongoStandIn() {
    // kill with -1 would signal every process the user may signal, so an unset pid must not get
    // through.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

 private:
  MongoStandIn() {
    // Three parents up from tests/unit/mongo/standin.h is tests, so moving this header breaks the
    // path.
    const auto script =
        std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "fakes" / "mongo_server.py";
    port_ = FreePort();
    const std::string portText = std::to_string(port_);
    const std::string scriptText = script.string();
    const char* argv[] = {"/usr/bin/python3", scriptText.c_str(), "--port", portText.c_str(), nullptr};
    // posix_spawn returns the error number itself, not -1.
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      throw std::runtime_error("cannot start the MongoDB stand-in");
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!PortOpen(port_)) {
      int status = 0;
      // WNOHANG yields 0 while the child runs and its pid once it has exited, so an early death
      // fails at once instead of after 20 seconds.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("the MongoDB stand-in exited at start");
      }
      if (std::chrono::steady_clock::now() > end) throw std::runtime_error("the MongoDB stand-in did not listen");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace fv::testing
