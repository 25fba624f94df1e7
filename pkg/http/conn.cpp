// One connection and its exchanges: reading each request (head, then the whole body), the
// sweep of the time limits, writing the answers, and the hand-over of a handler between the
// event loop and a worker.
//
// Who owns what:
// - A Conn belongs to its event loop. Its socket, buffers, parser, write queue, flags and
//   deadlines, and its entry in the loop's sweep list, are touched on that loop only. A
//   worker reaches it through Send, SendFinal, SendBroken and Close, which post to the loop
//   (Send then waits for the write to finish); it may read only remoteAddr_ (fixed once
//   built) and mustClose_ (atomic).
// - The one exception: SendFinal with an answer in one piece, when nothing else was being
//   written as the handler started, sends from the worker straight on the descriptor. Nothing
//   else can use the socket then: the body was read before the handler ran, and the loop
//   reads the next request only once this answer's completion is posted to it.
// - An Exchange (the request and its response writer) belongs to whichever thread runs its
//   handler: the loop while Dispatch serves a handler there, then the worker once the
//   handler is handed over through Request::offload; offloaded_ is the loop's alone. The
//   worker finishes the answer and gives the last bytes back with SendFinal.
// - The loop never waits; a handler that may is handed to the worker pool, whose threads
//   exist only for work in flight.
// - ServerState is read-only once serving starts, but for acceptWaiting (atomic); a closing
//   connection wakes the acceptor through a post to the acceptor's own loop.

#include "pkg/http/conn.h"

#include <linux/sockios.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "pkg/config/log.h"
#include "pkg/http/pool.h"
#include "pkg/textproto/textproto.h"
#include "pkg/http/wire.h"

namespace fv::http::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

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

namespace {

// A body written whole up to this size goes out with Content-Length.
constexpr size_t kResponseBuffer = 64 * 1024;
// The most one read asks of the socket.
constexpr size_t kReadPiece = 64 * 1024;
// An idle connection keeps a read buffer up to this size; a larger one left by a big
// request is given back.
constexpr size_t kIdleBuffer = 4096;

// The pool lives as long as the process; its threads may still run while statics go away.
// Workers are started by the event loops and would inherit their short slices; they run
// with the scheduler's default instead.
WorkerPool& handlerPool() {
  static WorkerPool* pool = new WorkerPool(std::chrono::seconds(30), [] { setSlice(0); });  // never destroyed
  return *pool;
}

std::string formatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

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
    parser_->body_limit(limits_.maxBodyBytes);
    bodyTimedOut_ = false;
    headSent_ = false;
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
      if (!parser_->SkipEmptyLine(buffer_)) return readSome();
      if (wait_ == Wait::kIdle) expectRead(Wait::kHeader, limits_.headerTimeout);
    }
    auto ec = parser_->PutHead(buffer_, limits_.maxHeaderBytes);
    if (ec == bhttp::error::need_more) return readSome();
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
      auto refusal = refusalFor(ec, *parser_);
      if (refusal.status == 0) return closeNow();
      return reject(refusal.status, refusal.text);
    }

    auto& msg = *parser_;
    bool keepAlive = parser_->keep_alive();
    auto ex = std::make_shared<Exchange>(shared_from_this(), msg.version, msg.method == "HEAD", keepAlive);
    Request& req = ex->req;
    req.remoteAddr = remoteAddr_;
    if (!takeHead(msg, req)) return reject(400, kBadRequest);

    closeAfter_ = false;
    if (parser_->is_done()) return dispatch(ex);
    // The body is read whole here, before the handler runs, so that a slow sender holds
    // no worker. A client that asked to wait sends it only after "100 Continue".
    if (msg.version >= 11 && textproto::EqualFold(req.header.Get("Expect"), "100-continue")) {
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
    if (bodyTimedOut_) return reject(408, kRequestTimeout);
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
  if (textproto::EqualFold(snapshot_.Get("Connection"), "close") || conn_->MustClose()) keepAlive_ = false;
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
    if (textproto::EqualFold(k, "Transfer-Encoding")) continue;  // framing is ours alone
    if (!connection.empty() && textproto::EqualFold(k, "Connection")) {
      // The first one takes our value, any further one is dropped.
      if (!connectionDone) appendField(out, k, connection);
      connectionDone = true;
      continue;
    }
    if (!validFieldName(k)) continue;
    hasDate = hasDate || textproto::EqualFold(k, "Date");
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
      appendChunk(out, buf_);
      if (final) out += kLastChunk;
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
  if (chunked_) {
    appendChunk(out, buf_);
  } else {
    out += buf_;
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

void Serve(tcp::socket socket, Loop& loop) {
  auto conn = std::make_shared<Conn>(std::move(socket), loop);
  asio::post(loop.ioc, [conn] { conn->Start(); });
}

}  // namespace fv::http::internal
