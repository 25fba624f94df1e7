/*
 * Runs a small blocking server on its own thread, so a test can preset answers by path and read
 * back what a client sent. The constructor binds and listens before it starts the thread, which
 * makes url() usable at once. The thread then takes one connection at a time, reads and records
 * the request head, and sends the matching answer. Presets and recorded requests are shared with
 * the test under one mutex, and destruction ends the loop and joins the thread.
 */
#pragma once

// FakeTMDB: a tiny HTTP/1.1 stand-in on 127.0.0.1 for the TMDB client tests. It answers each
// request by its path (query ignored) with a preset status and body, closes the connection
// after each answer, and records the request target and headers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fv::testing {

struct RecordedRequest {
  std::string target;  // path and query as sent
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;

  // header gives the first value of a header, ignoring the case of the name.
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      // The sizes are compared first because std::equal reads as many characters of name as k has.
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          }))
        return v;
    }
    // Differs from the empty string, which a header sent without a value would give.
    return "<absent>";
  }
};

class FakeTMDB {
 public:
  FakeTMDB() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port; getsockname below reads back which one it was.
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }

  ~FakeTMDB() {
    // Set before the shutdown: the accept it wakes fails, and the loop would retry instead of
    // leaving if the flag were not up yet.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void set(const std::string& path, int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_[path] = {status, std::move(body)};
  }

  std::vector<RecordedRequest> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      serve(c);
      ::close(c);
    }
  }

  void serve(int c) {
    std::string head;
    char buf[4096];
    // Reads up to the blank line that ends the head. A peer that closes earlier is dropped without
    // being recorded.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    RecordedRequest req;
    size_t lineEnd = head.find("\r\n");
    std::string line = head.substr(0, lineEnd);
    size_t sp1 = line.find(' ');
    size_t sp2 = line.find(' ', sp1 + 1);
    // For "GET /a?b=1 HTTP/1.1" the blanks are at 3 and 10, so six characters are taken: target
    // "/a?b=1", path "/a", query "b=1".
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    size_t pos = lineEnd + 2;
    while (true) {
      size_t e = head.find("\r\n", pos);
      // A line end right at pos is the empty line after the last header.
      if (e == pos || e == std::string::npos) break;
      std::string h = head.substr(pos, e - pos);
      size_t colon = h.find(':');
      std::string value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers.emplace_back(h.substr(0, colon), value);
      pos = e + 2;
    }

    int status = 404;
    std::string body = "not found";
    {
      // The lock ends before the sending, so a slow client does not hold up the test's calls.
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(req);
      auto it = answers_.find(req.path);
      if (it != answers_.end()) std::tie(status, body) = it->second;
    }
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
                      "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    size_t sent = 0;
    // send may take only part of the data. MSG_NOSIGNAL turns a vanished peer into an error result
    // instead of a signal that would end the process.
    while (sent < out.size()) {
      ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace fv::testing
