// One connection and its exchanges: reading each request (head, then the whole body), the
// sweep of the time limits, running each handler as a coroutine and writing its answer.
//
// Who owns what:
// - A Conn belongs to its event loop: its socket, buffers, parser, write queue, flags and
//   deadlines, and its entry in the loop's sweep list, are touched on that loop only.
// - An Exchange (the request and its response writer) and the handler's coroutine run on the
//   same loop; a handler waits by suspending, never by blocking, and what must block runs on
//   the blocking pool and resumes here.
// - While a handler runs, the connection keeps reading: a client that goes away cancels the
//   handler (its outside calls end at once); bytes of a next request are kept for later.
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
#include <optional>
#include <string>
#include <vector>

#include "pkg/config/log.h"
#include "pkg/http/memory.h"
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

// Exchange is one request and the writer of its answer, kept together in one allocation, on
// the connection's event loop. Every send is queued on the connection; a streaming handler
// keeps the queue short with Drained.
class Exchange : public ResponseWriter, public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::shared_ptr<Conn> conn, int version, bool isHead, bool keepAlive);

  Request req;

  HeaderMap& Header() override { return header_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  void Flush() override;
  void Abort() override { aborted_ = true; }
  size_t Buffered() const override;
  async::Task<bool> Drained(size_t mark) override;

  // TryQuick answers through quick when it can, at once; false: nothing was answered.
  bool TryQuick(const QuickHandler& quick);
  // Start runs handler as a coroutine on the loop; the answer ends when it does.
  void Start(const Handler& handler);
  // Cancel cancels the handler's coroutine: its client has gone.
  void Cancel() {
    cancelled_ = true;
    cancel_.emit(asio::cancellation_type::terminal);
  }
  // Wrote wakes a handler waiting in Drained; the connection calls it after each write.
  void Wrote() {
    if (drained_) drained_->cancel();
  }

 private:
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
  asio::cancellation_signal cancel_;
  bool cancelled_ = false;
  // Cancelled after each write, which wakes Drained; made by the first Drained, as most
  // answers never wait for the client.
  std::optional<asio::steady_timer> drained_;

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
    kGoOn,  // the answer is complete: next request or close
    kEnd,   // close after an answer that ends the connection
  };
  struct Pending {
    std::string data;
    After after = After::kNothing;
    bool keepAlive = false;  // kGoOn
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
    headWanted_ = true;
    awaitRequest();
  }

  asio::io_context& Context() { return loop_.ioc; }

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

  // Send queues bytes of the answer and tells whether the connection still works.
  bool Send(std::string data, bool withHead) {
    if (withHead) headSent_ = true;
    enqueue({std::move(data)});
    return !broken_;
  }

  // SendFinal queues the last bytes of the answer; the connection goes on by itself.
  void SendFinal(std::string data, bool withHead, bool keepAlive) {
    endExchange();
    if (withHead) headSent_ = true;
    enqueue({std::move(data), After::kGoOn, keepAlive});
  }

  // SendBroken queues what is left of an answer that cannot be finished, then ends the
  // connection without the end of the body.
  void SendBroken(std::string data, bool withHead) {
    endExchange();
    if (withHead) headSent_ = true;
    enqueue({std::move(data), After::kEnd});
  }

  bool MustClose() const { return mustClose_; }
  bool Broken() const { return broken_; }

  // Queued gives the answer's bytes not yet taken by the client.
  size_t Queued() const {
    size_t n = writing_ ? current_.data.size() - currentSent_ : 0;
    for (const auto& p : waiting_) n += p.data.size();
    return n;
  }

  // Close drops the connection at once (an answer that cannot be finished properly).
  void Close() {
    endExchange();
    closeNow();
  }

 private:
  using Parser = RequestParser;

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
    headWanted_ = true;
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

  // readSome reads into the buffer, unless a read is already under way: its end goes on
  // from where the connection stands then.
  void readSome() {
    if (reading_ || closed_) return;
    reading_ = true;
    auto done = [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->reading_ = false;
      self->onRead(ec, n);
    };
    if (lingering_) {
      socket_.async_read_some(asio::buffer(drainBuffer_.get(), kDrainBuffer), std::move(done));
    } else {
      socket_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kReadPiece)), std::move(done));
    }
  }

  void onRead(beast::error_code ec, size_t n) {
    if (closed_) return;
    if (lingering_) {
      // What a closing connection still gets is dropped.
      if (ec) return closeNow();
      return readSome();
    }
    if (ec) {
      // The client has gone while its handler runs: the handler's outside calls are of no
      // use now. What it still answers may reach a client that only closed its sending side.
      if (exchange_) {
        peerGone_ = true;
        auto ex = exchange_;
        return ex->Cancel();
      }
      // A client that leaves frees its connection now.
      return closeNow();
    }
    buffer_.commit(n);
    if (exchange_) {
      // A next request sent early waits in the buffer; reading goes on (to see the client
      // leave) while that stays within what one request's head may take.
      if (buffer_.size() < limits_.maxHeaderBytes) readSome();
      return;
    }
    // Between an answer and the next request the bytes wait for readHeader.
    if (headWanted_) awaitRequest();
  }

  // endExchange: the handler has ended; reading goes back to the next request.
  void endExchange() { exchange_.reset(); }

  void onHeader(beast::error_code ec) {
    if (closed_) return;
    wait_ = Wait::kNone;
    headWanted_ = false;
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
    exchange_ = ex;
    if (loop_.server.quick && ex->TryQuick(loop_.server.quick)) return;
    // A body cut short has shown the end of the stream already.
    if (!closeAfter_) readSome();
    ex->Start(*loop_.server.handler);
  }

  // After an answer on a connection kept alive: the next request.
  void nextRequest() { readHeader(); }

  void reject(int status, std::string_view body) { enqueue({plainAnswer(status, body), After::kEnd}); }

  void enqueue(Pending p) {
    if (closed_) return;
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
          if (self->exchange_) self->exchange_->Wrote();
        });
  }

  void afterWrite(const Pending& p, bool ok) {
    switch (p.after) {
      case After::kNothing:
        return;
      case After::kGoOn:
        if (!ok) return closeNow();
        if (peerGone_) return closeNow();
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
    lingering_ = true;
    readSome();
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
    // A handler still running has nobody left to answer.
    if (auto ex = std::move(exchange_)) ex->Cancel();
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
  bool reading_ = false;    // a read is under way
  bool lingering_ = false;  // closing: what is read is dropped
  bool peerGone_ = false;   // the client closed while its handler ran
  bool headWanted_ = false;  // a request's head is being read
  std::shared_ptr<Exchange> exchange_;  // the one whose handler runs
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
  bool mustClose_ = false;  // the answer must end the connection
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
    return quiet();
  }
  armSweep();
}

void Loop::quiet() {
  if (releasePending) return;
  auto wait = ReleaseWhenQuiet();
  bool released = wait == Clock::duration::zero();
  // Once released, one more release a while later takes what the outside calls' idle
  // connections free when they are closed, a few seconds after a burst.
  releasePending = true;
  release.expires_after(released ? kLateRelease : wait);
  release.async_wait([this, released](boost::system::error_code ec) {
    releasePending = false;
    if (ec || !conns.empty()) return;
    if (released) {
      (void)ReleaseWhenQuiet();
    } else {
      quiet();
    }
  });
}

Exchange::Exchange(std::shared_ptr<Conn> conn, int version, bool isHead, bool keepAlive)
    : conn_(std::move(conn)), version_(version), isHead_(isHead), keepAlive_(keepAlive) {}

void Exchange::Start(const Handler& handler) {
  asio::co_spawn(conn_->Context(), handler(*this, req),
                 asio::bind_cancellation_slot(cancel_.slot(), [self = shared_from_this()](std::exception_ptr e) {
                   bool failed = false;
                   self->req.bodyReader = nullptr;
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const boost::system::system_error& err) {
                       // Cut short because the client went away: nobody to answer.
                       if (err.code() == asio::error::operation_aborted && self->cancelled_) return self->conn_->Close();
                       failed = true;
                       config::LogPrintf("http: panic serving %s: %s", self->conn_->RemoteAddr().c_str(), err.what());
                     } catch (const std::exception& err) {
                       failed = true;
                       config::LogPrintf("http: panic serving %s: %s", self->conn_->RemoteAddr().c_str(), err.what());
                     } catch (...) {
                       failed = true;
                       config::LogPrintf("http: panic serving %s: unknown exception", self->conn_->RemoteAddr().c_str());
                     }
                   }
                   self->finish(failed);
                 }));
}

bool Exchange::TryQuick(const QuickHandler& quick) {
  bool failed = false;
  try {
    if (!quick(*this, req)) return false;
  } catch (const std::exception& err) {
    failed = true;
    config::LogPrintf("http: panic serving %s: %s", conn_->RemoteAddr().c_str(), err.what());
  } catch (...) {
    failed = true;
    config::LogPrintf("http: panic serving %s: unknown exception", conn_->RemoteAddr().c_str());
  }
  req.bodyReader = nullptr;
  finish(failed);
  return true;
}

size_t Exchange::Buffered() const { return buf_.size() + conn_->Queued(); }

async::Task<bool> Exchange::Drained(size_t mark) {
  while (!conn_->Broken() && conn_->Queued() > mark) {
    if (!drained_) drained_.emplace(conn_->Context());
    drained_->expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await drained_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return !conn_->Broken();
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
    conn_->SendFinal(std::move(out), withHead, keepAlive_);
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
