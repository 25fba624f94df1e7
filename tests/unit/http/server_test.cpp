#include "pkg/http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace fv::http {
namespace {

namespace asio = boost::asio;

// Every read gives up after this long so a broken server fails a test instead of hanging it.
constexpr int kReadTimeoutMs = 20000;

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct Response {
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;

  std::string Get(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return "";
  }
  bool Has(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
    }
    return false;
  }
};

// Client: raw HTTP/1.1 over one TCP connection.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;

  bool connected() const { return connected_; }

  int LocalPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // ReadResponse reads one answer; nullopt when the connection ends before it is whole.
  std::optional<Response> ReadResponse(bool head = false) {
    Response r;
    std::string line;
    if (!readLine(line)) return std::nullopt;
    r.statusLine = line;
    if (line.size() < 12) return std::nullopt;
    r.status = std::stoi(line.substr(9, 3));
    while (true) {
      if (!readLine(line)) return std::nullopt;
      if (line.empty()) break;
      auto colon = line.find(':');
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), v);
    }
    if (head || r.status < 200 || r.status == 204 || r.status == 304) return r;
    if (r.Get("Transfer-Encoding") == "chunked") {
      r.chunked = true;
      while (true) {
        if (!readLine(line)) return std::nullopt;
        size_t size = std::stoul(line, nullptr, 16);
        std::string chunk;
        if (!readExact(size + 2, chunk)) return std::nullopt;
        if (size == 0) break;
        r.body += chunk.substr(0, size);
      }
    } else if (r.Has("Content-Length")) {
      if (!readExact(std::stoul(r.Get("Content-Length")), r.body)) return std::nullopt;
    } else {
      while (fill()) {
      }
      r.body = std::move(buf_);
      buf_.clear();
    }
    return r;
  }

  // Rest reads everything up to the end of the connection (or the read limit).
  std::string Rest() {
    while (fill()) {
    }
    return std::exchange(buf_, std::string());
  }

  // PeerClosed tells whether the server ended the connection (after what was already read).
  bool PeerClosed() {
    while (fill()) {
    }
    return eof_;
  }

  // ClosedNow tells, without waiting, whether the server has ended the connection (with
  // no answer bytes before the end).
  bool ClosedNow() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  }

  // ReadSome takes up to max bytes that have arrived, waiting for the first; 0 at the end.
  size_t ReadSome(size_t max) {
    if (!buf_.empty()) {
      size_t n = std::min(max, buf_.size());
      buf_.erase(0, n);
      return n;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kReadTimeoutMs) <= 0) return 0;
    std::string tmp(max, '\0');
    ssize_t n = ::recv(fd_, tmp.data(), max, 0);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }

  void SetReceiveBuffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

  // HasPendingData tells, without waiting, whether any answer bytes have arrived.
  bool HasPendingData() {
    if (!buf_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kReadTimeoutMs) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  bool readLine(std::string& line) {
    while (true) {
      auto pos = buf_.find("\r\n");
      if (pos != std::string::npos) {
        line = buf_.substr(0, pos);
        buf_.erase(0, pos + 2);
        return true;
      }
      if (!fill()) return false;
    }
  }
  bool readExact(size_t n, std::string& out) {
    while (buf_.size() < n) {
      if (!fill()) return false;
    }
    out = buf_.substr(0, n);
    buf_.erase(0, n);
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buf_;
};

// Shared state between the test handlers and the tests.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool open = false;

  void Enter() {
    std::unique_lock<std::mutex> lock(mu);
    ++started;
    cv.notify_all();
    cv.wait(lock, [this] { return open; });
  }
  bool WaitStarted(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(kReadTimeoutMs), [&] { return started >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
};

Gate gate;
std::promise<bool> goneResult;
std::atomic<bool> abortedWrite{true};
std::atomic<int> countedCalls{0};
std::atomic<bool> bigWriteFailed{false};
constexpr size_t kBigAnswer = 48u << 20;
constexpr size_t kStreamMark = 1u << 20;  // what a streaming handler lets queue up
std::atomic<int> parked{0};
std::atomic<int> parkCancelled{0};
std::atomic<bool> unpark{false};

async::Task<void> testHandler(ResponseWriter& w, Request& r) {
  const std::string& p = r.path;
  if (p == "/hello") {
    w.Write("hello");
  } else if (p == "/inspect") {
    std::string out = r.method + "|" + r.path + "|" + r.rawPath + "|" + r.rawQuery + "|" + r.host + "|" + r.remoteAddr +
                      "|" + r.proto + "|";
    for (const auto& v : r.header.Values("X-Test")) out += v + ",";
    out += "|" + std::to_string(r.header.Has("Host"));
    w.Header().Set("Content-Type", "text/plain");
    w.Write(out);
  } else if (p == "/stream") {
    std::string piece(16 * 1024, 'x');
    for (int i = 0; i < 10; ++i) w.Write(piece);
  } else if (p == "/flush") {
    w.Write("a");
    w.Flush();
    w.Write("b");
  } else if (p == "/declared") {
    w.Header().Set("Content-Length", "102400");
    std::string piece(10240, 'y');
    for (int i = 0; i < 10; ++i) w.Write(piece);
  } else if (p == "/created") {
    w.WriteHeader(201);
  } else if (p == "/nothing") {
  } else if (p == "/late-header") {
    w.Header().Set("X-Early", "1");
    w.WriteHeader(202);
    w.Header().Set("X-Late", "1");
    w.WriteHeader(500);
    w.Write("x");
  } else if (p == "/echo") {
    auto body = r.Body();
    if (!body) {
      Error(w, body.error().message(), 400);
      co_return;
    }
    w.Write("got:" + body.value());
  } else if (p == "/counted") {
    ++countedCalls;
    auto body = r.Body();
    w.Write("counted:" + std::to_string(body ? body.value().size() : 0));
  } else if (p == "*") {
    w.Write("star:" + r.method);
  } else if (p == "/big") {
    // Streamed in pieces, as the image proxy does.
    std::string piece(64 * 1024, 'b');
    bool ok = true;
    for (size_t sent = 0; sent < kBigAnswer && ok; sent += piece.size()) {
      ok = w.Write(piece) && co_await w.Drained(kStreamMark);
    }
    bigWriteFailed = !ok;
  } else if (p == "/slow") {
    co_await async::RunBlocking([] { gate.Enter(); });
    w.Write("slow");
  } else if (p == "/throw") {
    w.Header().Set("X-Partial", "1");
    w.Write("partial");
    throw std::runtime_error("boom");
  } else if (p == "/throw-late") {
    w.Write(std::string(100 * 1024, 'z'));
    throw std::runtime_error("late boom");
  } else if (p == "/abort-small") {
    w.Header().Set("Content-Type", "image/png");
    w.Write("hello");
    w.Abort();
    abortedWrite = w.Write("late");
  } else if (p == "/abort-large") {
    w.Write(std::string(100 * 1024, 'a'));
    w.Abort();
  } else if (p == "/abort-declared") {
    w.Header().Set("Content-Length", "100");
    w.Write("0123456789");
    w.Abort();
  } else if (p == "/abort-first") {
    w.Abort();
  } else if (p == "/gone") {
    std::string piece(64 * 1024, 'g');
    bool ok = true;
    // Bounded so a writer that never notices stops after 4 GiB.
    for (int i = 0; i < 65536 && ok; ++i) ok = w.Write(piece) && co_await w.Drained(kStreamMark);
    goneResult.set_value(ok);
  } else if (p == "/park") {
    // Waits without a thread until the test lets it go; a client that leaves cancels it.
    ++parked;
    asio::steady_timer t(co_await async::kCurrentExecutor);
    try {
      while (!unpark) {
        t.expires_after(std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
      }
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) ++parkCancelled;
      throw;
    }
    w.Write("parked");
  } else {
    Error(w, "404 page not found", 404);
  }
}

// startServer serves testHandler with the given limits on a free port; 0 when it does not
// listen.
int startServer(const Limits& limits) {
  // The servers live until the test program ends; each thread's owner stops and joins it then.
  static std::vector<std::jthread> servers;
  int port = freePort();
  servers.emplace_back([port, limits](std::stop_token stop) {
    (void)ListenAndServe(":" + std::to_string(port), testHandler, limits, stop);
  });
  for (int i = 0; i < 2000; ++i) {
    Client c(port);
    if (c.connected()) return port;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: test.local\r\n\r\n"; }

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    port_ = startServer(Limits());
    ASSERT_NE(port_, 0) << "server did not listen";
  }

  static int port_;
};
int ServerTest::port_ = 0;

TEST_F(ServerTest, KeepAliveAnswersWithLengthAndDate) {
  Client c(port_);
  ASSERT_TRUE(c.connected());
  const std::regex date(
      R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d{2}:\d{2}:\d{2} GMT)");
  for (int i = 0; i < 2; ++i) {
    c.Send(get("/hello"));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << "request " << i;
    EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r->body, "hello");
    EXPECT_EQ(r->Get("Content-Length"), "5");
    EXPECT_FALSE(r->Has("Transfer-Encoding"));
    EXPECT_FALSE(r->Has("Connection"));
    EXPECT_TRUE(std::regex_match(r->Get("Date"), date)) << r->Get("Date");
  }
}

TEST_F(ServerTest, PipelinedRequestsAnswerInOrder) {
  Client c(port_);
  c.Send(get("/inspect?n=1") + get("/slow-missing") + get("/inspect?n=3"));
  auto a = c.ReadResponse();
  auto b = c.ReadResponse();
  auto d = c.ReadResponse();
  ASSERT_TRUE(a && b && d);
  EXPECT_NE(a->body.find("|n=1|"), std::string::npos) << a->body;
  EXPECT_EQ(b->status, 404);
  EXPECT_NE(d->body.find("|n=3|"), std::string::npos) << d->body;
}

TEST_F(ServerTest, RequestFieldsAsReceived) {
  Client c(port_);
  c.Send(
      "GET /inspect/a%20b%2Fc?q=star+wars&x=%26 HTTP/1.1\r\nHost: films.test:3000\r\nx-test: one\r\n"
      "X-TEST: two\r\n\r\n");
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);  // the path is decoded before matching: "/inspect/a b/c"

  c.Send("get /inspect?q=star+wars&x=%26 HTTP/1.1\r\nHost: films.test:3000\r\nx-test: one\r\nX-TEST: two\r\n\r\n");
  r = c.ReadResponse();
  ASSERT_TRUE(r);
  std::string want =
      "get|/inspect|/inspect|q=star+wars&x=%26|films.test:3000|127.0.0.1:" + std::to_string(c.LocalPort()) +
      "|HTTP/1.1|one,two,|0";
  EXPECT_EQ(r->body, want);

  c.Send("GET /insp%65ct HTTP/1.1\r\nHost: h\r\n\r\n");
  r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.substr(0, 26), "GET|/inspect|/insp%65ct||h");
}

TEST_F(ServerTest, BodyFramingDependsOnSizeFlushAndDeclaredLength) {
  Client c(port_);
  c.Send(get("/stream"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->chunked);
  EXPECT_FALSE(r->Has("Content-Length"));
  EXPECT_EQ(r->body, std::string(160 * 1024, 'x'));

  c.Send(get("/flush"));
  r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->chunked);
  EXPECT_EQ(r->body, "ab");

  c.Send(get("/declared"));
  r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->chunked);
  EXPECT_EQ(r->Get("Content-Length"), "102400");
  EXPECT_EQ(r->body, std::string(102400, 'y'));

  // The connection is still in step after all three.
  c.Send(get("/hello"));
  r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

TEST_F(ServerTest, StatusRules) {
  Client c(port_);
  c.Send(get("/nothing"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Get("Content-Length"), "0");

  c.Send(get("/created"));
  r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 201 Created");
  EXPECT_EQ(r->Get("Content-Length"), "0");

  // The first status wins; the header is fixed when it is written.
  c.Send(get("/late-header"));
  r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202);
  EXPECT_EQ(r->Get("X-Early"), "1");
  EXPECT_FALSE(r->Has("X-Late"));
  EXPECT_EQ(r->body, "x");
}

TEST_F(ServerTest, HeadAnswersCarryNoBody) {
  Client c(port_);
  c.Send("HEAD /hello HTTP/1.1\r\nHost: h\r\n\r\n");
  auto r = c.ReadResponse(/*head=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Get("Content-Length"), "5");
  // Had body bytes followed, they would be read as the next status line.
  c.Send(get("/hello"));
  r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->body, "hello");

  c.Send("HEAD /stream HTTP/1.1\r\nHost: h\r\n\r\n");
  r = c.ReadResponse(/*head=*/true);
  ASSERT_TRUE(r);
  c.Send(get("/hello"));
  r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

TEST_F(ServerTest, BodyIsReadBeforeTheHandler) {
  Client c(port_);
  // Not wanted by the handler: read all the same, and the connection goes on in step.
  c.Send("POST /hello HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nabcde");
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");

  c.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 7\r\n\r\npayload");
  r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "got:payload");

  c.Send("POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "got:abcde");

  c.Send(get("/echo"));
  r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "got:");
  EXPECT_FALSE(c.HasPendingData());
}

TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBodyIsRead) {
  // Whether or not the handler wants the body, it is read first: 100, then the answer, and
  // the connection goes on.
  for (const std::string target : {"/echo", "/hello"}) {
    SCOPED_TRACE(target);
    Client c(port_);
    c.Send("POST " + target + " HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    auto interim = c.ReadResponse();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->statusLine, "HTTP/1.1 100 Continue");
    c.Send("data");
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, target == "/echo" ? "got:data" : "hello");
    c.Send(get("/hello"));
    r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello");
  }

  // No body, nothing to wait for: no 100.
  Client d(port_);
  d.Send("GET /hello HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n");
  auto r = d.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(ServerTest, TruncatedBodyFailsTheRead) {
  Client c(port_);
  c.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
  c.ShutdownWrite();
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "unexpected EOF\n");
  EXPECT_EQ(r->Get("Connection"), "close");
}

TEST_F(ServerTest, MalformedRequestsGet400FromTheHttpLayer) {
  const std::string cases[] = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nBad Header\r\n\r\n",
      "GET / HTTP/9.9\r\nHost: h\r\n\r\n",
      "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET nopath HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n",
  };
  for (const auto& raw : cases) {
    Client c(port_);
    c.Send(raw);
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << raw;
    EXPECT_EQ(r->statusLine, "HTTP/1.1 400 Bad Request") << raw;
    EXPECT_EQ(r->body, "400 Bad Request") << raw;
    EXPECT_EQ(r->Get("Connection"), "close") << raw;
    EXPECT_EQ(r->Get("Content-Type"), "text/plain; charset=utf-8") << raw;
    EXPECT_TRUE(c.PeerClosed()) << raw;
  }
}

TEST_F(ServerTest, HeaderBlockOver64KiBGets431) {
  // Request line and headers count together.
  const std::string line = "GET /hello HTTP/1.1\r\nHost: h\r\nX-Big: ";
  for (size_t big : {size_t(2) << 20, size_t(64 * 1024), size_t(64 * 1024) - line.size() - 3}) {
    SCOPED_TRACE(big);
    Client c(port_);
    c.Send(line + std::string(big, 'a') + "\r\n\r\n");
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_EQ(r->body, "431 Request Header Fields Too Large");
    EXPECT_EQ(r->Get("Connection"), "close");
    EXPECT_TRUE(c.PeerClosed());
  }

  // Exactly at the limit is served.
  Client d(port_);
  d.Send(line + std::string(64 * 1024 - line.size() - 4, 'a') + "\r\n\r\n");
  auto r = d.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

TEST_F(ServerTest, BlockedHandlersDelayNoOtherConnection) {
  // More blocked handlers than cores: none may hold up a request on another connection.
  constexpr int kSlow = 48;
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<Client>(port_));
    slow.back()->Send(get("/slow"));
  }
  ASSERT_TRUE(gate.WaitStarted(kSlow));

  Client fast(port_);
  fast.Send(get("/hello"));
  auto r = fast.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
  // The fast answer came while every slow one is still pending.
  for (auto& s : slow) EXPECT_FALSE(s->HasPendingData());

  gate.Open();
  for (auto& s : slow) {
    auto sr = s->ReadResponse();
    ASSERT_TRUE(sr);
    EXPECT_EQ(sr->body, "slow");
  }
}

// threadCount reads the process's thread count.
int threadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Handlers that wait suspend on the event loop: a thousand of them add no thread, and each
// answers once let go.
TEST_F(ServerTest, WaitingHandlersHoldNoThread) {
  constexpr int kWaiting = 1000;
  unpark = false;
  int before = parked.load();
  // An answer first: the server has started all its threads once it accepts.
  {
    Client warm(port_);
    warm.Send(get("/hello"));
    ASSERT_TRUE(warm.ReadResponse());
  }
  int threads = threadCount();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kWaiting; ++i) {
    clients.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(clients.back()->connected());
    clients.back()->Send(get("/park"));
  }
  for (int i = 0; i < 2000 && parked.load() - before < kWaiting; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(parked.load() - before, kWaiting);
  EXPECT_EQ(threadCount(), threads);

  Client fast(port_);
  fast.Send(get("/hello"));
  auto r = fast.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");

  unpark = true;
  for (auto& c : clients) {
    auto cr = c->ReadResponse();
    ASSERT_TRUE(cr);
    EXPECT_EQ(cr->body, "parked");
  }
}

// A client that goes away while its handler waits cancels that wait.
TEST_F(ServerTest, ClientLeavingCancelsItsHandler) {
  unpark = false;
  int before = parked.load();
  int cancelled = parkCancelled.load();
  {
    Client c(port_);
    c.Send(get("/park"));
    for (int i = 0; i < 2000 && parked.load() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(parked.load(), before + 1);
  }
  for (int i = 0; i < 2000 && parkCancelled.load() == cancelled; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(parkCancelled.load(), cancelled + 1);

  // A pipelined request behind a waiting one is kept, not taken for a departure.
  Client p(port_);
  p.Send(get("/park") + get("/hello"));
  for (int i = 0; i < 2000 && parked.load() < before + 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  unpark = true;
  auto first = p.ReadResponse();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "parked");
  auto second = p.ReadResponse();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "hello");
  EXPECT_EQ(parkCancelled.load(), cancelled + 1);
}

TEST_F(ServerTest, ThrowingHandlerGets500WhenNothingWasSent) {
  Client c(port_);
  c.Send(get("/throw"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_FALSE(r->Has("X-Partial"));
  EXPECT_EQ(r->body, "Internal Server Error\n");
  EXPECT_TRUE(c.PeerClosed());

  // Once the answer has started, the connection is cut: the chunked body never ends.
  Client d(port_);
  d.Send(get("/throw-late"));
  EXPECT_FALSE(d.ReadResponse().has_value());
  EXPECT_TRUE(d.PeerClosed());
}

// An aborted answer: what was written goes out, then the connection ends without the end
// of the body, so no client or cache can take the part for the whole.
TEST_F(ServerTest, AbortEndsTheAnswerIncomplete) {
  struct Case {
    std::string target;
    std::string proto;
    bool wantHead;         // a status line and header arrive
    std::string framing;   // "chunked", a Content-Length value, or "" for none
    std::string wantBody;  // the body bytes that arrive (chunk data when chunked)
  };
  const Case cases[] = {
      {"/abort-small", "HTTP/1.1", true, "chunked", "hello"},
      {"/abort-large", "HTTP/1.1", true, "chunked", std::string(100 * 1024, 'a')},
      {"/abort-declared", "HTTP/1.1", true, "100", "0123456789"},
      {"/abort-first", "HTTP/1.1", false, "", ""},
      // HTTP/1.0 cannot frame a part as a part: nothing goes out at all.
      {"/abort-small", "HTTP/1.0", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.proto);
    Client cl(port_);
    cl.Send("GET " + c.target + " " + c.proto + "\r\nHost: h\r\n\r\n");
    std::string raw = cl.Rest();
    EXPECT_TRUE(cl.PeerClosed());
    if (!c.wantHead) {
      EXPECT_EQ(raw, "");
      continue;
    }
    auto end = raw.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << raw.substr(0, 200);
    std::string head = raw.substr(0, end + 2);
    std::string rest = raw.substr(end + 4);
    EXPECT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK");
    std::string body;
    if (c.framing == "chunked") {
      EXPECT_NE(head.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << head;
      EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
      // Whole chunks only, and never the last one.
      size_t pos = 0;
      while (pos < rest.size()) {
        auto eol = rest.find("\r\n", pos);
        ASSERT_NE(eol, std::string::npos);
        size_t size = std::stoul(rest.substr(pos, eol - pos), nullptr, 16);
        ASSERT_NE(size, 0u) << "the body was ended as complete";
        ASSERT_GE(rest.size(), eol + 2 + size + 2);
        body += rest.substr(eol + 2, size);
        pos = eol + 2 + size + 2;
      }
    } else {
      EXPECT_NE(head.find("\r\nContent-Length: " + c.framing + "\r\n"), std::string::npos) << head;
      body = rest;
    }
    EXPECT_EQ(body.size(), c.wantBody.size());
    EXPECT_TRUE(body == c.wantBody);
  }
  EXPECT_FALSE(abortedWrite.load()) << "a Write after Abort succeeded";
}

TEST_F(ServerTest, WriteFailsOnceTheClientIsGone) {
  auto result = goneResult.get_future();
  {
    Client c(port_);
    c.Send(get("/gone"));
    // The answer has started; then the client goes away.
    ASSERT_TRUE(c.ReadResponse(/*head=*/true).has_value());
  }
  ASSERT_EQ(result.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_FALSE(result.get());
}

TEST_F(ServerTest, Http10ClosesUnlessAskedToKeepAlive) {
  Client c(port_);
  c.Send("GET /hello HTTP/1.0\r\n\r\n");
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.0 200 OK");
  EXPECT_EQ(r->body, "hello");
  EXPECT_TRUE(c.PeerClosed());

  Client d(port_);
  d.Send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  r = d.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Get("Connection"), "keep-alive");
  d.Send("GET /stream HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  r = d.ReadResponse();
  ASSERT_TRUE(r);
  // No chunks in HTTP/1.0: the body runs to the end of the connection.
  EXPECT_EQ(r->body, std::string(160 * 1024, 'x'));
}

TEST_F(ServerTest, ClientConnectionCloseEndsTheConnection) {
  Client c(port_);
  c.Send("GET /hello HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Get("Connection"), "close");
  EXPECT_TRUE(c.PeerClosed());
}

// A request whose framing leaves the body's end in doubt is refused and the connection
// closed, so that no body byte can be read as a request of its own.
TEST_F(ServerTest, AmbiguousFramingIsRefusedAndCloses) {
  const std::string smuggled = "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    std::string head;  // after the request line and Host
    int status;
  };
  const Case cases[] = {
      {"Transfer-Encoding: gzip\r\n", 400},
      {"Transfer-Encoding: xchunked\r\n", 400},
      {"Transfer-Encoding: chunked, identity\r\n", 400},
      {"Transfer-Encoding: chunked, chunked\r\n", 400},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", 400},
      {"Transfer-Encoding:\r\n", 400},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400},
      {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", 400},
      // A coding we cannot undo, framed properly.
      {"Transfer-Encoding: gzip, chunked\r\n", 501},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    Client cl(port_);
    cl.Send("POST /echo HTTP/1.1\r\nHost: h\r\n" + c.head + "\r\n0\r\n\r\n" + smuggled);
    auto r = cl.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.status == 400 ? "400 Bad Request" : "501 Not Implemented");
    EXPECT_EQ(r->Get("Connection"), "close");
    // Nothing after the refused head is served.
    EXPECT_EQ(cl.Rest(), "");
    EXPECT_TRUE(cl.PeerClosed());
  }

  // HTTP/1.0 has no transfer codings at all.
  Client old(port_);
  old.Send("POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  auto r = old.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(old.PeerClosed());

  // One "chunked", last, in any letter case, frames the body.
  Client ok(port_);
  ok.Send("POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + smuggled);
  r = ok.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "got:abc");
  r = ok.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

TEST_F(ServerTest, OneEmptyLineBeforeTheRequestLineIsSkipped) {
  Client c(port_);
  c.Send("\r\n" + get("/hello"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
  // The line end some clients add after a body.
  c.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nab\r\n" + get("/hello"));
  r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "got:ab");
  r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
  // Split across reads.
  c.Send("\r");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  c.Send("\n" + get("/hello"));
  r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");

  // Only one.
  Client d(port_);
  d.Send("\r\n\r\n" + get("/hello"));
  r = d.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(d.PeerClosed());
}

TEST_F(ServerTest, AsteriskTargetOnlyWithOptions) {
  Client c(port_);
  c.Send("OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n");
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "star:OPTIONS");
  for (const std::string method : {"GET", "POST", "options", "HEAD"}) {
    SCOPED_TRACE(method);
    Client d(port_);
    d.Send(method + " * HTTP/1.1\r\nHost: h\r\n\r\n");
    r = d.ReadResponse(method == "HEAD");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(d.PeerClosed());
  }
}

TEST_F(ServerTest, BodyOver1MiBGets413AndCloses) {
  const std::string tooLarge = "request body too large";
  // A stated length over the limit is answered before any body byte is sent, 100-continue
  // or not.
  for (const std::string extra : {"", "Expect: 100-continue\r\n"}) {
    SCOPED_TRACE(extra);
    Client c(port_);
    c.Send("POST /counted HTTP/1.1\r\nHost: h\r\n" + extra + "Content-Length: 1048577\r\n\r\n");
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 413 Request Entity Too Large");
    EXPECT_EQ(r->body, tooLarge);
    EXPECT_EQ(r->Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->Get("Connection"), "close");
    EXPECT_TRUE(c.PeerClosed());
  }

  // A chunked body is counted as it comes: by its chunks' sizes, or by one that says more.
  const std::string chunk = "80000\r\n" + std::string(512 * 1024, 'c') + "\r\n";
  for (const std::string& body : {chunk + chunk + chunk, chunk + "100001\r\n"}) {
    Client c(port_);
    c.Send("POST /counted HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + body);
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, tooLarge);
    EXPECT_TRUE(c.PeerClosed());
  }

  // 1 MiB itself is served, by length and by chunks.
  Client c(port_);
  c.Send("POST /counted HTTP/1.1\r\nHost: h\r\nContent-Length: 1048576\r\n\r\n" + std::string(1 << 20, 'x'));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "counted:1048576");
  c.Send("POST /counted HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk + chunk + "0\r\n\r\n");
  r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "counted:1048576");
}

TEST_F(ServerTest, HandlerRunsOnlyOnceTheBodyIsWhole) {
  int before = countedCalls;
  Client c(port_);
  c.Send("POST /counted HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(countedCalls - before, 0);
  EXPECT_FALSE(c.HasPendingData());
  c.Send("defghij");
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "counted:10");
  EXPECT_EQ(countedCalls - before, 1);
}

// The time limits, shortened: each applies to its step only.
class ServerLimitsTest : public ::testing::Test {
 protected:
  static constexpr auto kHeader = std::chrono::milliseconds(300);
  static constexpr auto kIdle = std::chrono::milliseconds(700);
  static constexpr auto kBody = std::chrono::milliseconds(300);
  static constexpr auto kWrite = std::chrono::milliseconds(400);

  static void SetUpTestSuite() {
    Limits limits;
    limits.headerTimeout = kHeader;
    limits.idleTimeout = kIdle;
    limits.bodyTimeout = kBody;
    limits.writeTimeout = kWrite;
    limits.lingerTime = std::chrono::milliseconds(200);
    port_ = startServer(limits);
    ASSERT_NE(port_, 0) << "server did not listen";
  }

  static int port_;
};
int ServerLimitsTest::port_ = 0;

TEST_F(ServerLimitsTest, HeaderMustBeWholeInTimeEvenIfItTrickles) {
  Client c(port_);
  c.Send("GET /hello HTTP/1.1\r\nHost: h\r\n");
  bool closed = false;
  // Five times the limit, a field every 50 ms: progress does not extend it.
  for (int i = 0; i < 30 && !closed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.Send("X-Slow: " + std::to_string(i) + "\r\n");
    closed = c.ClosedNow();
  }
  EXPECT_TRUE(closed) << "the header was still being read after five times its limit";
  EXPECT_EQ(c.Rest(), "");

  // A connection that never sends a byte is dropped as well.
  Client silent(port_);
  EXPECT_TRUE(silent.PeerClosed());
  EXPECT_EQ(silent.Rest(), "");
}

TEST_F(ServerLimitsTest, IdleLimitCountsFromTheLastAnswer) {
  Client c(port_);
  // Gaps longer than the header limit but shorter than the idle one keep the connection.
  for (int i = 0; i < 4; ++i) {
    c.Send(get("/hello"));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << "request " << i;
    EXPECT_EQ(r->body, "hello");
    std::this_thread::sleep_for(kHeader + std::chrono::milliseconds(150));
  }
  EXPECT_FALSE(c.ClosedNow());
  // Left alone, it is closed without a word.
  EXPECT_TRUE(c.PeerClosed());
  EXPECT_EQ(c.Rest(), "");
}

TEST_F(ServerLimitsTest, BodyNotWholeInTimeGets408) {
  int before = countedCalls;
  Client c(port_);
  c.Send("POST /counted HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 408 Request Timeout");
  EXPECT_EQ(r->body, "408 Request Timeout");
  EXPECT_EQ(r->Get("Connection"), "close");
  EXPECT_TRUE(c.PeerClosed());
  EXPECT_EQ(countedCalls - before, 0) << "the handler ran without its body";
}

TEST_F(ServerLimitsTest, UnreadAnswerIsAbandonedButASlowReaderIsServed) {
  // Reading a little every 20 ms for ten times the write limit, then the rest: all of it.
  {
    Client c(port_);
    c.SetReceiveBuffer(64 * 1024);
    c.Send(get("/big"));
    size_t got = 0;
    auto until = std::chrono::steady_clock::now() + 10 * kWrite;
    while (std::chrono::steady_clock::now() < until) {
      size_t n = c.ReadSome(16 * 1024);
      ASSERT_GT(n, 0u) << "cut off after " << got << " bytes";
      got += n;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The rest, up to the end of the chunked body; then the idle limit ends the connection.
    std::string rest = c.Rest();
    EXPECT_GE(got + rest.size(), kBigAnswer);
    ASSERT_GE(rest.size(), 5u);
    EXPECT_EQ(rest.substr(rest.size() - 5), "0\r\n\r\n") << "the answer did not end whole";
  }
  // Not read at all: after the write limit the connection is closed and the handler's
  // writes fail.
  bigWriteFailed = false;
  Client c(port_);
  c.SetReceiveBuffer(64 * 1024);
  c.Send(get("/big"));
  std::this_thread::sleep_for(5 * kWrite);
  std::string all = c.Rest();
  EXPECT_TRUE(c.PeerClosed());
  EXPECT_LT(all.size(), kBigAnswer);
  for (int i = 0; i < 200 && !bigWriteFailed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(bigWriteFailed);
}

TEST(RaiseDescriptorLimit, SoftLimitRisesToTheHardOne) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  rlimit lower = lim;
  lower.rlim_cur = std::min<rlim_t>(lim.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lower), 0);
  ASSERT_TRUE(RaiseDescriptorLimit().has_value());
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, lim.rlim_max);
  EXPECT_EQ(now.rlim_max, lim.rlim_max);
}

TEST(ListenAndServe, BindFailureReadsLikeGo) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string port = std::to_string(ntohs(a.sin_port));

  auto st = ListenAndServe(":" + port, [](ResponseWriter&, Request&) -> async::Task<void> { co_return; });
  ::close(fd);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "listen tcp :" + port + ": bind: address already in use");

  auto bad = ListenAndServe(":notaport", [](ResponseWriter&, Request&) -> async::Task<void> { co_return; });
  ASSERT_FALSE(bad.has_value());
}

}  // namespace
}  // namespace fv::http
