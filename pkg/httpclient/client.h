#pragma once

// Outgoing HTTP: the one way the server calls outside services. Connections are reused
// (keep-alive, shared DNS and TLS-session caches), certificates verified, redirects followed
// as a standard client does (at most 10). A call that gets no answer fails with the text
// `Get "<address>": <cause>`, where the address is the request's display address, so that a
// secret part of it (a token, a key) never shows in an error or a log line.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/async/async.h"
#include "pkg/result/result.h"

namespace fv::httpclient {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::string body;
  // displayURL is how the address appears in error texts and logs; empty means url itself.
  // A caller whose address holds a secret sets it to the address without that part.
  std::string displayURL;
};

struct Response {
  int status = 0;
  HeaderList headers;  // of the final answer after redirects, names as received
  std::string body;

  // Header gives the first value of a header, ignoring letter case; "" when absent.
  std::string Header(std::string_view name) const;
};

// Error kinds (Error::kind()) a caller may test:
inline constexpr Error::Kind kNoAnswer = Error::Kind::kNoAnswer;  // no status line arrived
inline constexpr Error::Kind kBodyRead = Error::Kind::kBodyRead;  // answer started, body cut off
inline constexpr Error::Kind kBadURL = Error::Kind::kBadURL;      // the address does not parse (ParseURL)
// A time-limit failure keeps kNoAnswer or kBodyRead as its kind and says so in its cause text
// ("context deadline exceeded (Client.Timeout exceeded while awaiting headers)"); so does a
// call cut for its stall limit ("net/http: no byte received for 30s"), and a call cancelled
// because the awaiting coroutine was ("context canceled").

// Next is what a Read callback asks for.
enum class Next {
  kMore,    // go on reading
  kStop,    // stop here; the connection is dropped
  kSettle,  // nothing more is wanted: the rest of the body is read and dropped when it is
            // small (kSettleBytes at most) and has already arrived, which keeps the connection;
            // otherwise the call stops as with kStop. Either way the call succeeds.
};
inline constexpr std::size_t kSettleBytes = 4096;

// kMaxBodyBytes bounds the body Do keeps: the largest answer any service we call gives is
// well under 1 MiB, so this only stops an answer that would otherwise grow without end.
inline constexpr std::size_t kMaxBodyBytes = 16 << 20;

// Pace holds a streamed answer back while its receiver is behind: after a piece, when full()
// is true, nothing more is read until the Task room() gives has ended (it runs on the same
// loop; a call that fails meanwhile cancels it, and the call returns only once it has ended).
// Time held back does not count toward the stall limit.
struct Pace {
  std::function<bool()> full;
  std::function<async::Task<void>()> room;
};

// Every call is a coroutine on the caller's event loop: it waits without holding a thread,
// and its callbacks run on that loop. Each loop keeps its own connections, reused per host,
// and closes them once it has had no call for a while or when it ends. A cancellation of the
// awaiting coroutine (its client went away), of any kind, ends the call at once and drops its
// connection.
class Client {
 public:
  // timeout 0 means no overall time limit; otherwise it covers connect, head and body.
  // stallLimit 0 means none; otherwise a call is cut once no byte of the answer has arrived
  // for that long (waiting for the head included), however long the whole call has taken.
  explicit Client(std::chrono::milliseconds timeout = std::chrono::milliseconds(0),
                  std::chrono::milliseconds stallLimit = std::chrono::milliseconds(0));
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Do sends the request and reads the whole answer. Any status is a success here; the
  // error is for a call that got no (complete) answer. A body longer than maxBody fails the
  // call with kind kBodyRead ("http: answer body larger than <maxBody> bytes"), and its
  // connection is dropped.
  async::Task<Result<Response>> Do(Request req, std::size_t maxBody = kMaxBodyBytes);

  // Get is Do with a GET of url and the given headers.
  async::Task<Result<Response>> Get(std::string url, HeaderList headers = {}, std::string displayURL = {});

  // Stream sends the request and hands the answer over in pieces: onHead once with the status
  // and headers (return false to stop), then onData per piece (return false to stop, e.g.
  // when the client we relay to has gone). Memory does not grow with the body size; pace,
  // when given, holds the answer back while the receiver is behind.
  // A stop asked for by a callback is not an error; the connection is then dropped. An
  // error after onHead has run has the kind kBodyRead.
  async::Task<Status> Stream(Request req, std::function<bool(int status, const HeaderList& headers)> onHead,
                             std::function<bool(std::string_view piece)> onData, Pace pace = {});

  // Read is Stream for a caller that judges the answer as it comes: once onHead or onData
  // returns Next::kSettle, onData is not called again, nothing more is waited for, and no
  // failure of the rest of the body is reported.
  async::Task<Status> Read(Request req, std::function<Next(int status, const HeaderList& headers)> onHead,
                           std::function<Next(std::string_view piece)> onData);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// DefaultClient is the process-wide client without a time limit, shared by every caller that
// needs no limit of its own.
Client& DefaultClient();

// URL is an address split as a standard URL parser does; Host keeps a ":port".
struct URL {
  std::string Scheme;  // lower case
  std::string Opaque;  // "mailto:x" style addresses: what follows the scheme
  std::string User;    // userinfo as written, without "@"
  std::string Host;    // host or host:port, "[v6]:port" in brackets
  std::string Path;    // percent-decoded
  std::string RawQuery;
  std::string Fragment;  // percent-decoded

  // Hostname is Host without the port and without IPv6 brackets.
  std::string Hostname() const;
  // Port is the port of Host, "" when none.
  std::string Port() const;
};

// ParseURL reads an address the way the standard parser does (lenient: a relative or
// scheme-less address parses). Fails with kind kBadURL and a text like
// `parse "http://a b": invalid character " " in host name`.
Result<URL> ParseURL(std::string_view rawURL);

// Global owns process-wide initialisation of the HTTP client library; main makes one first
// and stops when Ready fails: every call would fail then (kind kNoAnswer).
class Global {
 public:
  Global();
  ~Global();
  Status Ready() const;
  Global(const Global&) = delete;
  Global& operator=(const Global&) = delete;
};

}  // namespace fv::httpclient
