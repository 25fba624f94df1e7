#include "pkg/http/server.h"

#include <linux/sockios.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <charconv>
#include <chrono>
#include <ctime>
#include <exception>
#include <future>
#include <list>
#include <thread>

#include "pkg/config/log.h"
#include "pkg/http/dispatch.h"
#include "pkg/http/pool.h"
#include "pkg/http/url.h"

namespace fv::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// A body written whole up to this size goes out with Content-Length.
constexpr size_t kResponseBuffer = 64 * 1024;
// The most one read asks of the socket.
constexpr size_t kReadPiece = 64 * 1024;
// An idle connection keeps a read buffer up to this size; a larger one left by a big
// request is given back.
constexpr size_t kIdleBuffer = 4096;
// While accepting fails (descriptors used up), one log line when it starts and one a minute
// while it goes on.
constexpr auto kAcceptLogEvery = std::chrono::minutes(1);
// The sweep that checks the time limits runs this often at most, and at least four times
// within the shortest limit.
constexpr auto kSweepMax = std::chrono::milliseconds(1000);
constexpr auto kSweepMin = std::chrono::milliseconds(5);

constexpr std::string_view kBodyTooLarge = "request body too large";

using Clock = std::chrono::steady_clock;

// setSlice asks for a slice of the given length for the calling thread; 0 restores the
// scheduler's default.
void setSlice(std::uint64_t nanoseconds) {
  // The kernel's struct sched_attr as of its first version; the C library declares no call.
  struct {
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime;
    std::uint64_t deadline;
    std::uint64_t period;
  } attr{};
  attr.size = sizeof attr;
  attr.policy = SCHED_OTHER;
  attr.runtime = nanoseconds;
  (void)syscall(SYS_sched_setattr, 0, &attr, 0);
}

// The pool lives as long as the process; its threads may still run while statics go away.
// Workers are started by the event loops and would inherit their short slices; they run
// with the scheduler's default instead.
WorkerPool& handlerPool() {
  static WorkerPool* pool = new WorkerPool(std::chrono::seconds(30), [] { setSlice(0); });  // never destroyed
  return *pool;
}

// The Date header changes once a second; each thread keeps the text of the current one.
const std::string& httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t last = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    text = buf;
    last = now;
  }
  return text;
}

bool isTokenByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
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

void appendStatusLine(std::string& out, int version, int status) {
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out.push_back(static_cast<char>('0' + status / 100 % 10));
  out.push_back(static_cast<char>('0' + status / 10 % 10));
  out.push_back(static_cast<char>('0' + status % 10));
  out.push_back(' ');
  auto text = StatusText(status);
  if (text.empty()) {
    out += "status code " + std::to_string(status);
  } else {
    out += text;
  }
  out += "\r\n";
}

// appendField writes one header line; a line break in the value becomes a blank, so that a
// value can never start a field of its own.
void appendField(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += ": ";
  size_t start = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\r' || value[i] == '\n') {
      out.append(value.data() + start, i - start);
      out.push_back(' ');
      start = i + 1;
    }
  }
  out.append(value.data() + start, value.size() - start);
  out += "\r\n";
}

// An answer the HTTP layer gives on its own before any handler runs.
std::string plainAnswer(int status, std::string_view body) {
  std::string out;
  appendStatusLine(out, 11, status);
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
    r.scheme.assign(rest.substr(0, colon));
    for (auto& c : r.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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
  // Why the header block was refused when Beast's own error says too little: 400 for framing
  // that leaves the body's end in doubt, 501 for a coding we cannot undo.
  int refusal = 0;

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
  void on_header_impl(beast::error_code& ec) override {
    refusal = framingRefusal();
    if (refusal != 0) ec = bhttp::error::bad_transfer_encoding;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override {
    // The body limit has already refused a larger stated length.
    if (length) body.reserve(static_cast<size_t>(*length));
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

  // Beast reads a Transfer-Encoding that does not end in "chunked" as no body at all, so
  // the body's bytes would be taken for the next request. Only one "chunked", last, frames
  // a request body, and HTTP/1.0 has no transfer codings.
  int framingRefusal() const {
    bool named = false;
    int chunked = 0;
    bool lastChunked = false;
    bool others = false;
    for (const auto& [name, value] : fields) {
      if (!equalFold(name, "Transfer-Encoding")) continue;
      named = true;
      std::string_view rest = value;
      while (true) {
        auto comma = rest.find(',');
        std::string_view coding = rest.substr(0, comma);
        while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
        while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
        if (!coding.empty()) {
          lastChunked = equalFold(coding, "chunked");
          if (lastChunked) {
            ++chunked;
          } else {
            others = true;
          }
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    if (!named) return 0;
    if (version < 11 || !lastChunked || chunked != 1) return 400;
    return others ? 501 : 0;
  }
};

class Conn;

// Exchange is one request and the writer of its answer, kept together in one allocation. It
// runs on the connection's event loop while the request is dispatched there, and on a worker
// thread once handed over. A worker writes an answer that goes out in one piece straight to
// the socket; every other send goes through the event loop, and a worker waits for each, so
// a streamed body never piles up.
class Exchange : public ResponseWriter, public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::shared_ptr<Conn> conn, int version, bool isHead, bool keepAlive)
      : conn_(std::move(conn)), version_(version), isHead_(isHead), keepAlive_(keepAlive) {}

  Request req;

  HeaderMap& Header() override { return header_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  void Flush() override;
  void Abort() override { aborted_ = true; }

  // Dispatch runs handler on the event loop when it honours Request::offload, else on a
  // worker.
  void Dispatch(const Handler& handler, bool onLoop);
  // SetSocketQuiet records that nothing was being written when the handler was called, so
  // that an answer in one piece may go straight to the socket.
  void SetSocketQuiet(bool quiet) { socketQuiet_ = quiet; }

 private:
  // serve runs handler where we are and ends the answer.
  void serve(const Handler& handler);
  void toWorker(Handler handler);
  // finish ends the answer after the handler returned (or threw).
  void finish(bool handlerFailed);
  void endBroken();
  void sendOut(bool final);
  // head appends the status line and header fields of the answer to out.
  void head(bool final, std::string& out);

  std::shared_ptr<Conn> conn_;
  const int version_;
  const bool isHead_;
  bool keepAlive_;
  bool offloaded_ = false;  // event loop only: the handler went on to a worker
  bool socketQuiet_ = false;

  HeaderMap header_;    // what the handler sees and changes
  HeaderMap snapshot_;  // the header as it was at WriteHeader
  int status_ = 0;
  bool wroteHeader_ = false;
  bool headSent_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  bool aborted_ = false;
  std::int64_t declaredLength_ = -1;
  std::uint64_t written_ = 0;
  std::string buf_;
  size_t headBuffered_ = 0;  // body bytes of a HEAD answer, counted, never kept
};

// ServerState is what every loop and connection of one server shares.
struct ServerState {
  std::shared_ptr<const Handler> handler;
  bool dispatcher = false;  // handler honours Request::offload
  Limits limits;
  // Set while the acceptor waits out a failure (descriptors used up): a closing connection,
  // which frees one, wakes it.
  std::atomic<bool> acceptWaiting{false};
  std::function<void()> wakeAcceptor;
};

// Loop is one event loop and the connections it serves. One sweep a fraction of a second
// apart checks their time limits, so that a request costs no timer operation of its own.
struct Loop {
  Loop(ServerState& s, Clock::duration sweepEvery) : server(s), ioc(1), sweep(ioc), every(sweepEvery) {}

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
  asio::io_context ioc;

 private:
  void armSweep() {
    sweep.expires_after(every);
    sweep.async_wait([this](beast::error_code ec) {
      if (!ec) runSweep();
    });
  }
  void runSweep();

  asio::steady_timer sweep;
  const Clock::duration every;
  bool sweeping = false;  // the sweep timer is armed; it stops while no connection is listed
  std::list<std::weak_ptr<Conn>> conns;
};

class Conn : public std::enable_shared_from_this<Conn> {
  // What follows once a queued piece is written.
  enum class After {
    kNothing,
    kNotify,  // tell the worker waiting in Send
    kGoOn,    // the answer is complete: next request or close
    kEnd,     // close after an answer that ends the connection
  };
  struct Pending {
    std::string data;
    After after = After::kNothing;
    bool keepAlive = false;                // kGoOn
    std::promise<bool>* notify = nullptr;  // kNotify
  };
  // What the connection waits to read, each with its time limit.
  enum class Wait { kNone, kIdle, kHeader, kBody, kLinger };

 public:
  Conn(tcp::socket socket, Loop& loop)
      : socket_(std::move(socket)), loop_(loop), limits_(loop.server.limits), buffer_(limits_.maxHeaderBytes) {
    boost::system::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) remoteAddr_ = formatEndpoint(ep);
  }

  // Start serves the connection; on its event loop.
  void Start() {
    loop_.Add(shared_from_this(), entry_);
    listed_ = true;
    // The first request's header limit counts from the connection's opening.
    newParser();
    expectRead(Wait::kHeader, limits_.headerTimeout);
    awaitRequest();
  }

  // Check applies the time limits at now; called by the loop's sweep.
  void Check(Clock::time_point now) {
    if (closed_) return;
    if (writing_) {
      // A write waits until the kernel has much room again, which a slow reader takes long
      // to make; what it still holds unsent shrinking is progress as well.
      int queued = 0;
      if (::ioctl(socket_.native_handle(), SIOCOUTQ, &queued) == 0) {
        if (queued < lastQueued_) writeDeadline_ = now + limits_.writeTimeout;
        lastQueued_ = queued;
      }
      // A client that takes nothing of our answer for this long has gone or stalls us.
      if (now >= writeDeadline_) return closeNow();
    }
    if (wait_ == Wait::kNone || now < readDeadline_) return;
    if (wait_ == Wait::kBody) {
      // The read ends with an error; onBody answers 408.
      wait_ = Wait::kNone;
      bodyTimedOut_ = true;
      boost::system::error_code ignored;
      socket_.cancel(ignored);
      return;
    }
    closeNow();
  }

  const std::string& RemoteAddr() const { return remoteAddr_; }

  // OnLoop tells whether the caller runs on this connection's event loop.
  bool OnLoop() const { return loop_.ioc.get_executor().running_in_this_thread(); }

  // Send queues bytes of the answer. From a worker it waits until they are written and
  // tells whether they were; on the event loop it cannot wait and tells whether the
  // connection still works.
  bool Send(std::string data, bool withHead) {
    if (OnLoop()) {
      if (withHead) headSent_ = true;
      enqueue({std::move(data)});
      return !broken_;
    }
    std::promise<bool> done;
    auto f = done.get_future();
    asio::post(loop_.ioc, [self = shared_from_this(), data = std::move(data), withHead, &done]() mutable {
      if (withHead) self->headSent_ = true;
      self->enqueue({std::move(data), After::kNotify, false, &done});
    });
    return f.get();
  }

  // SendFinal queues the last bytes of the answer; the connection goes on by itself.
  // exclusive: the answer goes out in this one piece and nothing else was being written
  // when its handler was called, so nothing else uses the socket meanwhile (the request
  // body has been read, and the event loop reads the next request only after this answer).
  void SendFinal(std::string data, bool withHead, bool keepAlive, bool exclusive) {
    if (exclusive && !OnLoop()) {
      // A worker writes straight to the socket: the answer leaves without a trip through
      // the event loop, which is left free for other connections. What the socket does not
      // take at once goes the usual way.
      size_t sent = 0;
      while (sent < data.size()) {
        ssize_t n =
            ::send(socket_.native_handle(), data.data() + sent, data.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          sent += static_cast<size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // The client has gone: the connection ends.
        asio::post(loop_.ioc, [self = shared_from_this()] {
          self->broken_ = true;
          self->closeNow();
        });
        return;
      }
      data.erase(0, sent);
      if (data.empty()) {
        asio::post(loop_.ioc, [self = shared_from_this(), keepAlive] {
          self->headSent_ = true;
          self->afterWrite({std::string(), After::kGoOn, keepAlive}, true);
        });
        return;
      }
    }
    onLoop([self = shared_from_this(), data = std::move(data), withHead, keepAlive]() mutable {
      if (withHead) self->headSent_ = true;
      self->enqueue({std::move(data), After::kGoOn, keepAlive});
    });
  }

  // SendBroken queues what is left of an answer that cannot be finished, then ends the
  // connection without the end of the body.
  void SendBroken(std::string data, bool withHead) {
    onLoop([self = shared_from_this(), data = std::move(data), withHead]() mutable {
      if (withHead) self->headSent_ = true;
      self->enqueue({std::move(data), After::kEnd});
    });
  }

  bool MustClose() const { return mustClose_; }

  // Close drops the connection at once (an answer that cannot be finished properly).
  void Close() {
    onLoop([self = shared_from_this()] { self->closeNow(); });
  }

 private:
  using Parser = RequestParser;

  // onLoop runs f on the event loop: now when we are on it, else posted there.
  template <class F>
  void onLoop(F&& f) {
    if (OnLoop()) {
      f();
    } else {
      asio::post(loop_.ioc, std::forward<F>(f));
    }
  }

  void expectRead(Wait what, std::chrono::milliseconds limit) {
    wait_ = what;
    readDeadline_ = Clock::now() + limit;
  }

  void newParser() {
    parser_.emplace();
    parser_->header_limit(limits_.maxHeaderBytes);
    headerBytes_ = 0;
    parser_->body_limit(limits_.maxBodyBytes);
    bodyTimedOut_ = false;
    headSent_ = false;
    emptyLineSkipped_ = false;
  }

  // readHeader waits for the next request on a kept-alive connection.
  void readHeader() {
    newParser();
    if (buffer_.size() == 0) {
      if (buffer_.capacity() > kIdleBuffer) buffer_.shrink_to_fit();
      expectRead(Wait::kIdle, limits_.idleTimeout);
    } else {
      expectRead(Wait::kHeader, limits_.headerTimeout);
    }
    awaitRequest();
  }

  // awaitRequest reads the request's header once its first byte is there; an empty line
  // before the request line is skipped.
  void awaitRequest() {
    if (!parser_->got_some()) {
      auto data = static_cast<const char*>(buffer_.data().data());
      size_t n = buffer_.size();
      if (!emptyLineSkipped_ && n >= 1 && data[0] == '\r') {
        if (n < 2) return readSome();
        if (data[1] == '\n') {
          buffer_.consume(2);
          emptyLineSkipped_ = true;
          n -= 2;
        }
      }
      if (n == 0) return readSome();
      if (wait_ == Wait::kIdle) expectRead(Wait::kHeader, limits_.headerTimeout);
    }
    // Beast takes each whole field out of the buffer as it comes and bounds only what is
    // left, so the whole block is counted here.
    beast::error_code ec;
    size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    headerBytes_ += used;
    bool more = ec == bhttp::error::need_more;
    if (headerBytes_ + (more ? buffer_.size() + 1 : 0) > limits_.maxHeaderBytes) {
      return onHeader(bhttp::error::header_limit);
    }
    if (more) return readSome();
    onHeader(ec);
  }

  void readSome() {
    socket_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kReadPiece)),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              // A client that leaves frees its connection now.
                              if (ec) return self->closeNow();
                              self->buffer_.commit(n);
                              self->awaitRequest();
                            });
  }

  void onHeader(beast::error_code ec) {
    if (closed_) return;
    wait_ = Wait::kNone;
    if (ec) {
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
        return reject(431, "431 Request Header Fields Too Large");
      }
      if (ec == bhttp::error::body_limit) return reject(413, kBodyTooLarge);
      if (ec == bhttp::error::bad_transfer_encoding && parser_->refusal == 501) {
        return reject(501, "501 Not Implemented");
      }
      if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
          ec.category() != beast::http::make_error_code(bhttp::error::bad_method).category()) {
        return closeNow();
      }
      return reject(400, "400 Bad Request");
    }

    auto& msg = *parser_;
    bool keepAlive = parser_->keep_alive();
    auto ex = std::make_shared<Exchange>(shared_from_this(), msg.version, msg.method == "HEAD", keepAlive);
    Request& req = ex->req;
    req.method = std::move(msg.method);
    req.target = std::move(msg.target);
    if (msg.version == 10) req.proto = "HTTP/1.0";
    req.remoteAddr = remoteAddr_;
    int hosts = 0;
    std::string hostHeader;
    for (auto& [rawName, value] : msg.fields) {
      std::string name = CanonicalHeaderKey(rawName);
      if (name == "Host") {
        ++hosts;
        hostHeader = std::move(value);
        continue;
      }
      req.header.Add(name, std::move(value));
    }
    msg.fields.clear();
    if (!parseTarget(req.target, req)) return reject(400, "400 Bad Request");
    // "*" names the server itself, which only OPTIONS can ask about.
    if (req.target == "*" && req.method != "OPTIONS") return reject(400, "400 Bad Request");
    if (hosts > 1 || (hosts == 0 && msg.version >= 11)) return reject(400, "400 Bad Request");
    if (req.host.empty()) req.host = std::move(hostHeader);

    closeAfter_ = false;
    if (parser_->is_done()) return dispatch(ex);
    // The body is read whole here, before the handler runs, so that a slow sender holds
    // no worker. A client that asked to wait sends it only after "100 Continue".
    if (msg.version >= 11 && equalFold(req.header.Get("Expect"), "100-continue")) {
      enqueue({"HTTP/1.1 100 Continue\r\n\r\n"});
    }
    expectRead(Wait::kBody, limits_.bodyTimeout);
    bhttp::async_read(socket_, buffer_, *parser_,
                      [self = shared_from_this(), ex = std::move(ex)](beast::error_code ec, size_t) mutable {
                        self->onBody(ec, std::move(ex));
                      });
  }

  void onBody(beast::error_code ec, std::shared_ptr<Exchange> ex) {
    wait_ = Wait::kNone;
    if (closed_) return;
    if (bodyTimedOut_) return reject(408, "408 Request Timeout");
    if (ec == bhttp::error::body_limit) return reject(413, kBodyTooLarge);
    if (ec) {
      bool truncated =
          ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream || ec == asio::error::eof;
      // A reset: nobody is left to answer.
      if (!truncated && ec.category() != beast::http::make_error_code(bhttp::error::bad_method).category()) {
        return closeNow();
      }
      // The handler sees the failed read and answers; the connection ends after that.
      closeAfter_ = true;
      mustClose_ = true;
      ex->req.bodyReader = [err = fv::Error(truncated ? "unexpected EOF" : ec.message())]() -> Result<std::string> {
        return err;
      };
      return dispatch(ex);
    }
    ex->req.bodyReader = [body = std::move(parser_->body)]() mutable -> Result<std::string> {
      return std::move(body);
    };
    dispatch(ex);
  }

  void dispatch(const std::shared_ptr<Exchange>& ex) {
    ex->SetSocketQuiet(!writing_);
    ex->Dispatch(*loop_.server.handler, loop_.server.dispatcher);
  }

  // After an answer on a connection kept alive: the next request.
  void nextRequest() { readHeader(); }

  void reject(int status, std::string_view body) { enqueue({plainAnswer(status, body), After::kEnd}); }

  void enqueue(Pending p) {
    waiting_.push_back(std::move(p));
    if (!writing_) writeNext();
  }

  void writeNext() {
    if (waiting_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    // The piece in flight stays in place until written; queued ones may move meanwhile.
    current_ = std::move(waiting_.front());
    waiting_.erase(waiting_.begin());
    currentSent_ = 0;
    writeDeadline_ = Clock::now() + limits_.writeTimeout;
    writeSome();
  }

  // writeSome writes what is left of the current piece; each step the client takes renews
  // the write limit.
  void writeSome() {
    socket_.async_write_some(
        asio::buffer(current_.data.data() + currentSent_, current_.data.size() - currentSent_),
        [self = shared_from_this()](beast::error_code ec, size_t n) {
          if (!ec) {
            self->currentSent_ += n;
            if (self->currentSent_ < self->current_.data.size()) {
              self->writeDeadline_ = Clock::now() + self->limits_.writeTimeout;
              return self->writeSome();
            }
          }
          Pending done = std::move(self->current_);
          self->current_ = Pending{};
          if (ec) self->broken_ = true;
          self->afterWrite(done, !ec && !self->broken_);
          self->writeNext();
        });
  }

  void afterWrite(const Pending& p, bool ok) {
    switch (p.after) {
      case After::kNothing:
        return;
      case After::kNotify:
        p.notify->set_value(ok);
        return;
      case After::kGoOn:
        if (!ok) return closeNow();
        if (!p.keepAlive || closeAfter_) return lingerClose();
        return nextRequest();
      case After::kEnd:
        if (!ok) return closeNow();
        return lingerClose();
    }
  }

  // Half-close and read what the client still sends for a moment, so that it reads our
  // answer rather than a reset.
  void lingerClose() {
    if (closed_) return;
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    expectRead(Wait::kLinger, limits_.lingerTime);
    // Only a closing connection needs the scratch space, so idle ones do not carry it.
    drainBuffer_ = std::make_unique<char[]>(kDrainBuffer);
    drain();
  }

  void drain() {
    socket_.async_read_some(asio::buffer(drainBuffer_.get(), kDrainBuffer),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->closeNow();
                              self->drain();
                            });
  }

  void closeNow() {
    if (closed_) return;
    closed_ = true;
    broken_ = true;
    wait_ = Wait::kNone;
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    if (listed_) {
      loop_.Remove(entry_);
      listed_ = false;
    }
    auto& server = loop_.server;
    if (server.acceptWaiting.load(std::memory_order_relaxed) && server.acceptWaiting.exchange(false)) {
      server.wakeAcceptor();
    }
  }

  static constexpr size_t kDrainBuffer = 4096;

  tcp::socket socket_;
  Loop& loop_;
  const Limits& limits_;
  std::string remoteAddr_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  Pending current_;               // being written
  size_t currentSent_ = 0;        // of current_
  std::vector<Pending> waiting_;  // queued behind it
  bool writing_ = false;
  bool broken_ = false;
  bool closed_ = false;
  bool headSent_ = false;
  bool closeAfter_ = false;
  bool bodyTimedOut_ = false;
  bool emptyLineSkipped_ = false;
  std::uint64_t headerBytes_ = 0;  // of the request being read, taken out of the buffer
  Wait wait_ = Wait::kNone;
  Clock::time_point readDeadline_;
  Clock::time_point writeDeadline_;  // while writing_
  int lastQueued_ = INT_MAX;         // bytes the kernel held unsent at the last sweep
  std::list<std::weak_ptr<Conn>>::iterator entry_;
  bool listed_ = false;
  std::atomic<bool> mustClose_{false};  // read by the worker: the answer must end the connection
  std::unique_ptr<char[]> drainBuffer_;
};

void Loop::runSweep() {
  auto now = Clock::now();
  for (auto it = conns.begin(); it != conns.end();) {
    // Check may close the connection, which takes its own entry out of the list.
    auto cur = it++;
    if (auto conn = cur->lock()) {
      conn->Check(now);
    } else {
      conns.erase(cur);
    }
  }
  if (conns.empty()) {
    sweeping = false;
    return;
  }
  armSweep();
}

void Exchange::Dispatch(const Handler& handler, bool onLoop) {
  if (!onLoop) return toWorker(handler);
  req.offload = [this](Handler h) {
    // A nested call on a worker just runs on.
    if (!conn_->OnLoop()) return h(*this, req);
    toWorker(std::move(h));
  };
  serve(handler);
}

void Exchange::toWorker(Handler handler) {
  offloaded_ = true;
  handlerPool().Submit([self = shared_from_this(), handler = std::move(handler)] { self->serve(handler); });
}

void Exchange::serve(const Handler& handler) {
  bool failed = false;
  try {
    handler(*this, req);
  } catch (const std::exception& e) {
    failed = true;
    config::LogPrintf("http: panic serving %s: %s", conn_->RemoteAddr().c_str(), e.what());
  } catch (...) {
    failed = true;
    config::LogPrintf("http: panic serving %s: unknown exception", conn_->RemoteAddr().c_str());
  }
  // On the event loop, a handler handed over goes on elsewhere and is finished there.
  if (offloaded_ && conn_->OnLoop()) return;
  req.bodyReader = nullptr;
  req.offload = nullptr;
  finish(failed);
}

void Exchange::WriteHeader(int status) {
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

bool Exchange::Write(std::string_view data) {
  if (failed_ || aborted_) return false;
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

void Exchange::Flush() {
  if (failed_ || aborted_) return;
  if (!wroteHeader_) WriteHeader(200);
  sendOut(false);
}

void Exchange::head(bool final, std::string& out) {
  // The framing, Connection and Date fields go out as if set on the handler's header: a
  // field the handler set keeps its place, the others follow in that order.
  enum { kNoFraming, kLength, kChunked } framing = kNoFraming;
  if (bodyAllowedForStatus(status_) && declaredLength_ < 0) {
    if (final) {
      framing = kLength;
    } else if (isHead_) {
      // A streamed HEAD answer states no length at all.
    } else if (version_ >= 11) {
      chunked_ = true;
      framing = kChunked;
    } else {
      // HTTP/1.0 has no chunks: the end of the connection ends the body.
      keepAlive_ = false;
    }
  }
  if (equalFold(snapshot_.Get("Connection"), "close") || conn_->MustClose()) keepAlive_ = false;
  std::string_view connection;
  if (!keepAlive_) {
    connection = "close";
  } else if (version_ == 10) {
    connection = "keep-alive";
  }
  bool connectionDone = connection.empty();

  appendStatusLine(out, version_, status_);
  bool hasDate = false;
  for (const auto& [k, v] : snapshot_.All()) {
    if (equalFold(k, "Transfer-Encoding")) continue;  // framing is ours alone
    if (!connection.empty() && equalFold(k, "Connection")) {
      // The first one takes our value, any further one is dropped.
      if (!connectionDone) appendField(out, k, connection);
      connectionDone = true;
      continue;
    }
    if (!validFieldName(k)) continue;
    hasDate = hasDate || equalFold(k, "Date");
    appendField(out, k, v);
  }
  if (framing == kLength) {
    char digits[24];
    auto res = std::to_chars(digits, digits + sizeof digits, isHead_ ? headBuffered_ : buf_.size());
    appendField(out, "Content-Length", std::string_view(digits, static_cast<size_t>(res.ptr - digits)));
  } else if (framing == kChunked) {
    appendField(out, "Transfer-Encoding", "chunked");
  }
  if (!connectionDone) appendField(out, "Connection", connection);
  if (!hasDate) appendField(out, "Date", httpDate());
  out += "\r\n";
}

void Exchange::sendOut(bool final) {
  std::string out;
  bool withHead = !headSent_;
  out.reserve((withHead ? 256 : 0) + buf_.size() + 32);
  if (withHead) {
    head(final, out);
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
    conn_->SendFinal(std::move(out), withHead, keepAlive_, withHead && socketQuiet_);
    return;
  }
  if (out.empty()) return;
  if (!conn_->Send(std::move(out), withHead)) failed_ = true;
}

void Exchange::endBroken() {
  // A part of the body can show that it is only a part when chunks or a stated length frame
  // it; without that, what went out would read as the whole answer.
  bool framed = chunked_ || declaredLength_ >= 0 || (!headSent_ && version_ >= 11);
  if (failed_ || isHead_ || !wroteHeader_ || !bodyAllowedForStatus(status_) || !framed ||
      (!headSent_ && buf_.empty())) {
    return conn_->Close();
  }
  std::string out;
  bool withHead = !headSent_;
  if (withHead) {
    head(false, out);
    headSent_ = true;
  }
  if (!buf_.empty()) {
    if (chunked_) {
      char size[24];
      std::snprintf(size, sizeof size, "%zx\r\n", buf_.size());
      out += size;
      out += buf_;
      out += "\r\n";
    } else {
      out += buf_;
    }
  }
  buf_.clear();
  conn_->SendBroken(std::move(out), withHead);
}

void Exchange::finish(bool handlerFailed) {
  if (failed_) return conn_->Close();
  if (aborted_) return endBroken();
  if (handlerFailed) {
    if (headSent_) return conn_->Close();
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

// preferShortSlices asks the scheduler to run the calling thread in short slices. An event
// loop runs briefly and often; when many handler threads are busy at once (a burst of
// answers from a slow outside service), a short slice lets the loop in between them soon
// instead of after each of them has had a full one. Kernels without the request (before
// Linux 6.12) refuse it, which changes nothing.
void preferShortSlices() { setSlice(100 * 1000); }  // 0.1 ms, the shortest the kernel takes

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

Status ListenAndServe(const std::string& addr, Handler handler, const Limits& limits) {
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
  server.handler = std::make_shared<const Handler>(std::move(handler));
  server.dispatcher = internal::IsLoopDispatcher(*server.handler);
  server.limits = limits;
  auto shortest = std::min({limits.headerTimeout, limits.idleTimeout, limits.bodyTimeout, limits.writeTimeout,
                            limits.lingerTime});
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

    void accept() {
      Loop& loop = *loops[next];
      next = (next + 1) % loops.size();
      acceptor.async_accept(loop.ioc, [this, &loop](beast::error_code ec, tcp::socket socket) {
        if (ec) return backOff(ec);
        if (failures > 0) {
          config::LogPrintf("http: accepting again after %ld failed attempts", failures);
          failures = 0;
        }
        delay = std::chrono::milliseconds(0);
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        socket.set_option(asio::socket_base::keep_alive(true), ignored);
        auto conn = std::make_shared<Conn>(std::move(socket), loop);
        asio::post(loop.ioc, [conn] { conn->Start(); });
        accept();
      });
    }

    // Out of descriptors and the like pass: wait a little, or until a connection closes,
    // and try again. The connections already open are served meanwhile.
    void backOff(const beast::error_code& ec) {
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
      retry.async_wait([this](beast::error_code) {
        server.acceptWaiting = false;
        accept();
      });
    }
  };
  Acceptor acc{std::move(acceptor), loops, server, asio::steady_timer(acceptIoc), 0, {}, 0, {}};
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
  acceptIoc.run();
  for (auto& g : guards) g.reset();
  for (auto& t : threads) t.join();
  return fv::Error("http: server stopped");
}

}  // namespace fv::http
