#pragma once

// Loopback HTTP/1.1 stand-ins for the unit tests of everything that calls out over HTTP.
//
// TestServer is the raw one: each accepted connection gets a thread that reads requests (head
// and a Content-Length body) and hands each to the test's function, which writes the answer
// bytes itself, so a test can send half an answer, stall, or drop the connection.
//
// FakeServer is built on it for the services' tests: each path (query ignored) answers through
// a function of the request, or a preset status and JSON body, and the connection closes
// after each answer. Both record every request before it is answered.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace fv::testing {

struct SeenRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
  int connection = 0;  // which accepted connection (1, 2, ...) it came on

  // find gives the first value of a header, ignoring the case of the name; nullptr when absent.
  const std::string* find(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() != name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < k.size() && same; ++i) {
        same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(name[i]));
      }
      if (same) return &v;
    }
    return nullptr;
  }
  bool has(std::string_view name) const { return find(name) != nullptr; }
  // header gives the first value of a header, "<absent>" when missing.
  std::string header(std::string_view name) const {
    const std::string* v = find(name);
    return v ? *v : "<absent>";
  }
};

// Conn is what a TestServer handler writes to.
class Conn {
 public:
  Conn(int fd, std::atomic<bool>* stopping) : fd_(fd), stopping_(stopping) {}
  // Send writes bytes; false when the peer has gone.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Answer sends a whole answer with Content-Length.
  bool Answer(int status, std::string_view body, const std::string& extraHeaders = "") {
    return Send("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                extraHeaders + "\r\n" + std::string(body));
  }
  // Stall waits until the server is stopped or the peer closes the connection.
  void Stall() {
    while (!stopping_->load()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        char c;
        if (::recv(fd_, &c, 1, MSG_PEEK) <= 0) return;
      }
    }
  }
  // Reset drops the connection with a TCP reset.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  int fd_;
  std::atomic<bool>* stopping_;
};

class TestServer {
 public:
  // The handler answers one request; returning false closes the connection.
  using Handler = std::function<bool(Conn&, const SeenRequest&)>;

  explicit TestServer(Handler handler) : handler_(std::move(handler)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listenFd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~TestServer() {
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listenFd_);
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  int connections() {
    std::lock_guard<std::mutex> lock(mu_);
    return connections_;
  }
  std::vector<SeenRequest> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // WaitClosed waits until every accepted connection has ended (the peer closed it).
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return open_.empty(); });
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard<std::mutex> lock(mu_);
      int id = ++connections_;
      open_.push_back(fd);
      threads_.emplace_back([this, fd, id] { serve(fd, id); });
    }
  }

  // readRequest reads one request head and its Content-Length body; false at the end.
  bool readRequest(int fd, std::string& buf, SeenRequest& req) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(fd, buf)) return false;
    }
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        size_t b = line.find_first_not_of(' ', colon + 1);
        req.headers.emplace_back(line.substr(0, colon), b == std::string::npos ? "" : line.substr(b));
      }
      pos = e + 2;
    }
    const std::string* announced = req.find("Content-Length");
    size_t length = announced ? std::strtoul(announced->c_str(), nullptr, 10) : 0;
    while (buf.size() < length) {
      if (!fill(fd, buf)) return false;
    }
    req.body = buf.substr(0, length);
    buf.erase(0, length);
    return true;
  }

  bool fill(int fd, std::string& buf) {
    char tmp[4096];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }

  void serve(int fd, int id) {
    std::string buf;
    Conn conn(fd, &stopping_);
    while (!stopping_) {
      SeenRequest req;
      if (!readRequest(fd, buf, req)) break;
      req.connection = id;
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(req);
      }
      if (!handler_(conn, req)) break;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (size_t i = 0; i < open_.size(); ++i) {
        if (open_[i] == fd) {
          open_.erase(open_.begin() + static_cast<long>(i));
          break;
        }
      }
    }
    ::close(fd);
    cv_.notify_all();
  }

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> threads_;
  std::vector<int> open_;
  std::vector<SeenRequest> requests_;
  int connections_ = 0;
};

struct Reply {
  int status = 200;
  std::string body;
  // cutBody announces more body than it sends and closes the connection mid-body.
  bool cutBody = false;
};

class FakeServer {
 public:
  using Fn = std::function<Reply(const SeenRequest&)>;

  FakeServer() = default;
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::string url() const { return server_.URL(""); }

  void route(const std::string& path, Fn fn) {
    std::lock_guard<std::mutex> lock(mu_);
    routes_[path] = std::move(fn);
  }
  void set(const std::string& path, int status, std::string body) {
    route(path, [status, body = std::move(body)](const SeenRequest&) { return Reply{status, body}; });
  }

  std::vector<SeenRequest> requests() { return server_.requests(); }
  std::vector<SeenRequest> requestsTo(const std::string& path) {
    std::vector<SeenRequest> out;
    for (auto& r : requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

 private:
  bool answer(Conn& c, const SeenRequest& req) {
    Fn fn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = routes_.find(req.path);
      if (it != routes_.end()) fn = it->second;
    }
    Reply reply{404, "404 page not found\n"};
    if (fn) reply = fn(req);
    size_t announced = reply.body.size() + (reply.cutBody ? 100 : 0);
    c.Send("HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: application/json\r\n" +
           "Content-Length: " + std::to_string(announced) + "\r\nConnection: close\r\n\r\n" + reply.body);
    return false;
  }

  std::mutex mu_;
  std::map<std::string, Fn> routes_;
  // Last, so that its threads have stopped before the routes go.
  TestServer server_{[this](Conn& c, const SeenRequest& r) { return answer(c, r); }};
};

// ClosedPort gives a port on 127.0.0.1 that nothing listens on (bound, then released).
inline int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// ClosedURL is the http address of a ClosedPort.
inline std::string ClosedURL() { return "http://127.0.0.1:" + std::to_string(ClosedPort()); }

}  // namespace fv::testing
