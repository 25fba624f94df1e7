#include "pkg/http/server.h"

#include <sched.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <chrono>
#include <ctime>
#include <deque>
#include <exception>
#include <future>
#include <thread>

#include "pkg/config/log.h"
#include "pkg/http/pool.h"
#include "pkg/http/url.h"

namespace fv::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// A header block may hold 1 MiB; the slack covers the request line and line ends.
constexpr std::uint32_t kMaxHeaderBytes = (1u << 20) + 4096;
// A body written whole up to this size goes out with Content-Length.
constexpr size_t kResponseBuffer = 64 * 1024;
// An unread request body up to this size is read and dropped to keep the connection.
constexpr std::uint64_t kMaxDrainBytes = 256 * 1024;
// How long a closing connection keeps reading, so the client sees our last answer
// instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);

// The pool lives as long as the process; its threads may still run while statics go away.
WorkerPool& handlerPool() {
  static WorkerPool* pool = new WorkerPool();  // never destroyed on purpose
  return *pool;
}

std::string httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

bool isTokenByte(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool validFieldName(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!isTokenByte(c)) return false;
  }
  return true;
}

bool bodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

std::string statusLine(int version, int status) {
  std::string line = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  char code[8];
  std::snprintf(code, sizeof code, "%03d", status);
  line += code;
  line.push_back(' ');
  auto text = StatusText(status);
  if (text.empty()) {
    line += "status code " + std::to_string(status);
  } else {
    line += text;
  }
  line += "\r\n";
  return line;
}

// An answer the HTTP layer gives on its own before any handler runs.
std::string plainAnswer(int status, std::string_view body) {
  std::string out = statusLine(11, status);
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Date: " + httpDate() + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

std::string formatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

// Go's error texts are lower-case; the C library's start with a capital.
std::string errnoText(const boost::system::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) {
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  }
  return m;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Splits the request-target into path and query and decodes the path; false when the target
// is not a form a server accepts.
bool parseTarget(std::string_view target, Request& r) {
  std::string_view rest = target;
  if (target == "*") {
    r.rawPath = "*";
    r.path = "*";
    return true;
  }
  if (rest.empty()) return false;
  if (rest.front() != '/') {
    // absolute-form: scheme "://" authority path
    auto colon = rest.find("://");
    if (colon == std::string_view::npos || colon == 0) return false;
    for (size_t i = 0; i < colon; ++i) {
      unsigned char c = rest[i];
      bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
      if (!ok) return false;
    }
    rest.remove_prefix(colon + 3);
    auto end = rest.find_first_of("/?");
    r.host = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  auto q = rest.find('?');
  r.rawPath = std::string(rest.substr(0, q));
  r.rawQuery = q == std::string_view::npos ? std::string() : std::string(rest.substr(q + 1));
  auto decoded = PathUnescape(r.rawPath);
  if (!decoded) return false;
  r.path = std::move(*decoded);
  return true;
}

// RequestParser keeps the request as plain strings: Beast's own field container caps one
// field at 64 KiB, well under the header block we accept.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;

 private:
  void on_request_impl(bhttp::verb, beast::string_view m, beast::string_view t, int v, beast::error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    fields.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override {
    // Trust a stated length only so far: it costs nothing to claim a huge one.
    if (length) body.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, 1 << 20)));
  }
  size_t on_body_impl(beast::string_view b, beast::error_code&) override {
    body.append(b.data(), b.size());
    return b.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view b, beast::error_code&) override {
    body.append(b.data(), b.size());
    return b.size();
  }
  void on_finish_impl(beast::error_code&) override {}
};

class Conn;

// ResponseWriterImpl runs on the handler's worker thread; everything it sends goes through
// the connection's event loop, and it waits for each send, so a streamed body never piles up.
class ResponseWriterImpl : public ResponseWriter {
 public:
  ResponseWriterImpl(std::shared_ptr<Conn> conn, int version, bool isHead, bool keepAlive)
      : conn_(std::move(conn)), version_(version), isHead_(isHead), keepAlive_(keepAlive) {}

  HeaderMap& Header() override { return header_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  void Flush() override;

  // Finish ends the answer after the handler returned (or threw).
  void Finish(bool handlerFailed);
  void MarkClose() { keepAlive_ = false; }

 private:
  void sendOut(bool final);
  std::string head(bool final);

  std::shared_ptr<Conn> conn_;
  const int version_;
  const bool isHead_;
  bool keepAlive_;

  HeaderMap header_;    // what the handler sees and changes
  HeaderMap snapshot_;  // the header as it was at WriteHeader
  int status_ = 0;
  bool wroteHeader_ = false;
  bool headSent_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  std::int64_t declaredLength_ = -1;
  std::uint64_t written_ = 0;
  std::string buf_;
  size_t headBuffered_ = 0;  // body bytes of a HEAD answer, counted, never kept
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(tcp::socket socket, std::shared_ptr<const Handler> handler)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), handler_(std::move(handler)) {
    boost::system::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) remoteAddr_ = formatEndpoint(ep);
  }

  void Start() { readHeader(); }

  // Called from the worker thread.
  bool SendBlocking(std::string data, bool withHead) {
    std::promise<bool> done;
    auto f = done.get_future();
    asio::post(socket_.get_executor(), [self = shared_from_this(), data = std::move(data), withHead, &done]() mutable {
      if (withHead) self->headSent_ = true;
      self->enqueue(std::move(data), [&done](bool ok) { done.set_value(ok); });
    });
    return f.get();
  }

  // Called from the worker thread: the last bytes of the answer; the loop goes on by itself.
  void SendFinal(std::string data, bool withHead, bool keepAlive) {
    asio::post(socket_.get_executor(), [self = shared_from_this(), data = std::move(data), withHead, keepAlive]() mutable {
      if (withHead) self->headSent_ = true;
      auto* raw = self.get();
      raw->enqueue(std::move(data), [self = std::move(self), keepAlive](bool ok) {
        if (!ok) return self->closeNow();
        if (!keepAlive || self->closeAfter_) return self->lingerClose();
        self->nextRequest();
      });
    });
  }

  bool MustClose() const { return mustClose_; }

  // Called from the worker thread when an answer cannot be finished properly.
  void Abort() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
  }

  // Called from the worker thread: the whole request body, read on demand.
  Result<std::string> ReadBody() {
    std::promise<Result<std::string>> done;
    auto f = done.get_future();
    asio::post(socket_.get_executor(), [self = shared_from_this(), &done] {
      self->readBody([&done](Result<std::string> r) { done.set_value(std::move(r)); });
    });
    return f.get();
  }

 private:
  using Parser = RequestParser;

  void readHeader() {
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(boost::none);
    bodyDone_ = false;
    bodyError_.reset();
    continueSent_ = false;
    headSent_ = false;
    bhttp::async_read_header(socket_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec) {
      if (ec == bhttp::error::header_limit) return reject(431, "431 Request Header Fields Too Large");
      if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
          ec.category() != beast::http::make_error_code(bhttp::error::bad_method).category()) {
        return closeNow();
      }
      return reject(400, "400 Bad Request");
    }

    auto& msg = *parser_;
    auto req = std::make_shared<Request>();
    req->method = msg.method;
    req->target = msg.target;
    req->proto = msg.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    req->remoteAddr = remoteAddr_;
    int hosts = 0;
    std::string hostHeader;
    for (auto& [rawName, value] : msg.fields) {
      std::string name = CanonicalHeaderKey(rawName);
      if (name == "Host") {
        ++hosts;
        hostHeader = std::move(value);
        continue;
      }
      req->header.Add(name, std::move(value));
    }
    msg.fields.clear();
    if (!parseTarget(req->target, *req)) return reject(400, "400 Bad Request");
    if (hosts > 1 || (hosts == 0 && msg.version >= 11)) return reject(400, "400 Bad Request");
    if (req->host.empty()) req->host = hostHeader;

    expectContinue_ = msg.version >= 11 && equalFold(req->header.Get("Expect"), "100-continue");
    closeAfter_ = false;
    bool keepAlive = parser_->keep_alive();
    std::weak_ptr<Conn> weak = weak_from_this();
    req->bodyReader = [weak]() -> Result<std::string> {
      if (auto self = weak.lock()) return self->ReadBody();
      return fv::Error("http: invalid Read on closed Body");
    };

    auto w = std::make_shared<ResponseWriterImpl>(shared_from_this(), msg.version, req->method == "HEAD", keepAlive);
    std::string remote = remoteAddr_;
    handlerPool().Submit([handler = handler_, req, w, remote] {
      bool failed = false;
      try {
        (*handler)(*w, *req);
      } catch (const std::exception& e) {
        failed = true;
        config::LogPrintf("http: panic serving %s: %s", remote.c_str(), e.what());
      } catch (...) {
        failed = true;
        config::LogPrintf("http: panic serving %s: unknown exception", remote.c_str());
      }
      req->bodyReader = nullptr;
      w->Finish(failed);
    });
  }

  void readBody(std::function<void(Result<std::string>)> done) {
    if (bodyError_) return done(*bodyError_);
    if (bodyDone_) return done(std::string());
    if (parser_->is_done()) {
      bodyDone_ = true;
      return done(std::move(parser_->body));
    }
    // A client that asked to wait sends the body only after "100 Continue".
    if (expectContinue_ && !continueSent_ && !headSent_) {
      continueSent_ = true;
      enqueue("HTTP/1.1 100 Continue\r\n\r\n", [](bool) {});
    }
    bhttp::async_read(socket_, buffer_, *parser_,
                      [self = shared_from_this(), done = std::move(done)](beast::error_code ec, size_t) {
                        if (ec) {
                          bool truncated = ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream ||
                                           ec == asio::error::eof;
                          self->bodyError_ = fv::Error(truncated ? "unexpected EOF" : ec.message());
                          self->closeAfter_ = true;
                          self->mustClose_ = true;
                          return done(*self->bodyError_);
                        }
                        self->bodyDone_ = true;
                        done(std::move(self->parser_->body));
                      });
  }

  // After an answer on a connection kept alive: drop an unread body, then the next request.
  void nextRequest() {
    if (bodyDone_ || parser_->is_done()) return readHeader();
    if (expectContinue_ && !continueSent_) return lingerClose();
    if (auto len = parser_->content_length(); len && *len > kMaxDrainBytes) return lingerClose();
    parser_->body_limit(kMaxDrainBytes);
    bhttp::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->closeNow();
      self->readHeader();
    });
  }

  void reject(int status, std::string_view body) {
    enqueue(plainAnswer(status, body), [self = shared_from_this()](bool ok) {
      if (!ok) return self->closeNow();
      self->lingerClose();
    });
  }

  void enqueue(std::string data, std::function<void(bool)> done) {
    queue_.push_back({std::move(data), std::move(done)});
    if (!writing_) writeNext();
  }

  void writeNext() {
    if (queue_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    asio::async_write(socket_, asio::buffer(queue_.front().data),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        auto done = std::move(self->queue_.front().done);
                        self->queue_.pop_front();
                        if (ec) self->broken_ = true;
                        done(!ec && !self->broken_);
                        self->writeNext();
                      });
  }

  // Half-close and read what the client still sends for a moment, so that it reads our
  // answer rather than a reset.
  void lingerClose() {
    if (closed_) return;
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    timer_.expires_after(kLingerTime);
    timer_.async_wait([self = shared_from_this()](beast::error_code) { self->closeNow(); });
    drain();
  }

  void drain() {
    socket_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->closeNow();
      self->drain();
    });
  }

  void closeNow() {
    if (closed_) return;
    closed_ = true;
    broken_ = true;
    boost::system::error_code ignored;
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  struct Pending {
    std::string data;
    std::function<void(bool)> done;
  };

  tcp::socket socket_;
  asio::steady_timer timer_;
  std::shared_ptr<const Handler> handler_;
  std::string remoteAddr_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::deque<Pending> queue_;
  bool writing_ = false;
  bool broken_ = false;
  bool closed_ = false;
  bool bodyDone_ = false;
  std::optional<fv::Error> bodyError_;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool headSent_ = false;
  bool closeAfter_ = false;
  std::atomic<bool> mustClose_{false};  // read by the worker: the answer must end the connection
  std::array<char, 16 * 1024> scratch_{};
};

void ResponseWriterImpl::WriteHeader(int status) {
  if (wroteHeader_) return;
  if (status < 100 || status > 999) {
    config::LogPrintf("http: invalid WriteHeader code %d", status);
    return;
  }
  wroteHeader_ = true;
  status_ = status;
  // Later changes to the header map do not reach the client.
  snapshot_ = header_;
  if (snapshot_.Has("Content-Length")) {
    std::string v = snapshot_.Get("Content-Length");
    bool digits = !v.empty() && v.size() <= 18 && v.find_first_not_of("0123456789") == std::string::npos;
    if (digits) {
      declaredLength_ = std::stoll(v);
    } else {
      snapshot_.Del("Content-Length");
    }
  }
}

bool ResponseWriterImpl::Write(std::string_view data) {
  if (failed_) return false;
  if (!wroteHeader_) WriteHeader(200);
  if (!bodyAllowedForStatus(status_)) return false;
  if (declaredLength_ >= 0 && written_ + data.size() > static_cast<std::uint64_t>(declaredLength_)) return false;
  written_ += data.size();
  if (isHead_) {
    headBuffered_ += data.size();
    if (!headSent_ && headBuffered_ > kResponseBuffer) sendOut(false);
    return !failed_;
  }
  buf_.append(data);
  if (buf_.size() >= kResponseBuffer) sendOut(false);
  return !failed_;
}

void ResponseWriterImpl::Flush() {
  if (failed_) return;
  if (!wroteHeader_) WriteHeader(200);
  sendOut(false);
}

std::string ResponseWriterImpl::head(bool final) {
  HeaderMap h = snapshot_;
  h.Del("Transfer-Encoding");
  bool bodyAllowed = bodyAllowedForStatus(status_);
  if (bodyAllowed && declaredLength_ < 0) {
    if (final) {
      h.Set("Content-Length", std::to_string(isHead_ ? headBuffered_ : buf_.size()));
    } else if (isHead_) {
      // A streamed HEAD answer states no length at all.
    } else if (version_ >= 11) {
      chunked_ = true;
      h.Set("Transfer-Encoding", "chunked");
    } else {
      // HTTP/1.0 has no chunks: the end of the connection ends the body.
      keepAlive_ = false;
    }
  }
  if (equalFold(h.Get("Connection"), "close") || conn_->MustClose()) keepAlive_ = false;
  if (!keepAlive_) {
    h.Set("Connection", "close");
  } else if (version_ == 10) {
    h.Set("Connection", "keep-alive");
  }
  if (!h.Has("Date")) h.Set("Date", httpDate());

  std::string out = statusLine(version_, status_);
  for (const auto& [k, v] : h.All()) {
    if (!validFieldName(k)) continue;
    out += k;
    out += ": ";
    for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

void ResponseWriterImpl::sendOut(bool final) {
  std::string out;
  bool withHead = !headSent_;
  if (withHead) {
    out = head(final);
    headSent_ = true;
  }
  if (!isHead_ && bodyAllowedForStatus(status_)) {
    if (chunked_) {
      if (!buf_.empty()) {
        char size[24];
        std::snprintf(size, sizeof size, "%zx\r\n", buf_.size());
        out += size;
        out += buf_;
        out += "\r\n";
      }
      if (final) out += "0\r\n\r\n";
    } else {
      out += buf_;
    }
  }
  buf_.clear();
  if (final) {
    conn_->SendFinal(std::move(out), withHead, keepAlive_);
    return;
  }
  if (out.empty()) return;
  if (!conn_->SendBlocking(std::move(out), withHead)) failed_ = true;
}

void ResponseWriterImpl::Finish(bool handlerFailed) {
  if (failed_) return conn_->Abort();
  if (handlerFailed) {
    if (headSent_) return conn_->Abort();
    // Nothing went out yet: answer 500 in place of whatever the handler prepared.
    snapshot_ = HeaderMap();
    snapshot_.Set("Content-Type", "text/plain; charset=utf-8");
    snapshot_.Set("X-Content-Type-Options", "nosniff");
    status_ = 500;
    wroteHeader_ = true;
    declaredLength_ = -1;
    headBuffered_ = 0;
    buf_.clear();
    if (isHead_) {
      headBuffered_ = 22;
    } else {
      buf_ = "Internal Server Error\n";
    }
    keepAlive_ = false;
    return sendOut(true);
  }
  if (!wroteHeader_) WriteHeader(200);
  // A body shorter than the length the handler announced leaves the connection unusable.
  if (declaredLength_ >= 0 && !isHead_ && bodyAllowedForStatus(status_) &&
      written_ < static_cast<std::uint64_t>(declaredLength_)) {
    keepAlive_ = false;
  }
  sendOut(true);
}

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

Status ListenAndServe(const std::string& addr, Handler handler) {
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

  // One event loop per core this process may run on; the acceptor hands connections out in
  // turn and each connection stays on its loop.
  int cores = usableCores();
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (int i = 0; i < cores; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& l : loops) guards.push_back(asio::make_work_guard(*l));

  auto shared = std::make_shared<const Handler>(std::move(handler));
  struct Acceptor {
    tcp::acceptor acceptor;
    std::vector<std::unique_ptr<asio::io_context>>& loops;
    std::shared_ptr<const Handler> handler;
    asio::steady_timer retry;
    size_t next = 0;
    std::chrono::milliseconds delay{0};

    void accept() {
      asio::io_context& loop = *loops[next];
      next = (next + 1) % loops.size();
      acceptor.async_accept(loop, [this, &loop](beast::error_code ec, tcp::socket socket) {
        if (ec) {
          // Out of descriptors and the like pass; wait a little and try again.
          delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(delay * 2, std::chrono::milliseconds(1000));
          config::LogPrintf("http: Accept error: %s; retrying in %lldms", ec.message().c_str(),
                            static_cast<long long>(delay.count()));
          retry.expires_after(delay);
          retry.async_wait([this](beast::error_code) { accept(); });
          return;
        }
        delay = std::chrono::milliseconds(0);
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        socket.set_option(asio::socket_base::keep_alive(true), ignored);
        auto conn = std::make_shared<Conn>(std::move(socket), handler);
        asio::post(loop, [conn] { conn->Start(); });
        accept();
      });
    }
  };
  Acceptor acc{std::move(acceptor), loops, shared, asio::steady_timer(acceptIoc)};
  acc.accept();

  std::vector<std::thread> threads;
  for (auto& l : loops) {
    threads.emplace_back([&l] {
      // A fault on one connection must not take the loop and its other connections down.
      while (true) {
        try {
          l->run();
          return;
        } catch (const std::exception& e) {
          config::LogPrintf("http: event loop: %s", e.what());
        }
      }
    });
  }
  acceptIoc.run();
  for (auto& g : guards) g.reset();
  for (auto& t : threads) t.join();
  return fv::Error("http: server stopped");
}

}  // namespace fv::http
