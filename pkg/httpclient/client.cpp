#include "pkg/httpclient/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "pkg/config/log.h"
#include "pkg/httpclient/internal.h"
#include "pkg/textproto/textproto.h"

namespace fv::httpclient {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;
using textproto::EqualFold;

// The standard client's limits: how long a dial may take when no overall limit is shorter,
// how long an idle connection is kept, and how many redirects end a call.
constexpr long kDialTimeoutMs = 30000;
constexpr long kIdleConnSeconds = 90;
// Each transfer keeps a receive buffer of this size for as long as it waits (curl's default
// is 16 KiB); the answers we read are a few KiB to some tens, so a smaller one costs a few
// more reads of a large answer and saves 8 KiB per waiting call.
constexpr long kReceiveBuffer = 8 * 1024;
constexpr int kMaxRedirects = 10;
// Each event loop keeps its own pool of open connections (in its curl multi handle) and of
// idle transfer handles. Under load every call finds a connection already open, however many
// run at once; kMaxIdleHandles bounds what is kept to a quarter of the descriptors the process
// may open. Once a loop has had no call for kSurplusIdle while it keeps more than
// kKeptIdleHandles connections, or for kIdleConnSeconds in any case, it closes them all.
constexpr size_t kKeptIdleHandles = 64;
constexpr size_t kMaxIdleHandles = 4096;
constexpr auto kSurplusIdle = std::chrono::seconds(5);
constexpr const char* kUserAgent = "fenvale-api/1.0";
// The cause of a call ended because the coroutine awaiting it was cancelled.
constexpr const char* kCanceled = "context canceled";

struct EasyDeleter {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// Library is the process-wide part of libcurl: its global initialisation and the share
// object through which every handle uses one DNS cache and one TLS-session cache. It is
// never torn down: clients held in statics may still clean up handles after main returns.
class Library {
 public:
  static Library& Get() {
    static Library* lib = new Library();  // NOLINT: deliberately never destroyed
    return *lib;
  }
  // share is nullptr when it could not be set up: each handle then keeps caches of its own.
  CURLSH* share() const { return share_; }
  // ready fails when libcurl did not initialise; no call can be made then.
  Status ready() const {
    if (init_ == CURLE_OK) return {};
    return Error(std::string("cannot initialise libcurl: ") + curl_easy_strerror(init_));
  }

 private:
  Library() {
    init_ = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (init_ != CURLE_OK) return;
    share_ = makeShare();
    // Transfers run on the event loops: a name lookup must not hold one up. Debian's libcurl
    // looks names up on a thread of its own (the threaded resolver) and says so here.
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info == nullptr || (info->features & CURL_VERSION_ASYNCHDNS) == 0) {
      config::LogPrintf("HTTP client: this libcurl looks names up synchronously; a lookup holds up its event loop");
    }
  }

  // makeShare gives the share object, or nullptr when any part of it does not set: a share
  // without its lock callbacks would have many threads use the caches at once, while going
  // without one only costs lookups and handshakes.
  CURLSH* makeShare() {
    CURLSH* s = curl_share_init();
    CURLSHcode rc = s == nullptr ? CURLSHE_NOMEM : CURLSHE_OK;
    auto set = [&](CURLSHoption option, auto value) {
      if (rc == CURLSHE_OK) rc = curl_share_setopt(s, option, value);
    };
    // The locks first: nothing is shared unless they are in place.
    set(CURLSHOPT_LOCKFUNC, &Library::lock);
    set(CURLSHOPT_UNLOCKFUNC, &Library::unlock);
    set(CURLSHOPT_USERDATA, static_cast<void*>(this));
    set(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    set(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    if (rc == CURLSHE_OK) return s;
    if (s != nullptr) curl_share_cleanup(s);
    config::LogPrintf("HTTP client: DNS and TLS-session caches are not shared: %s", curl_share_strerror(rc));
    return nullptr;
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Library*>(user)->mutexFor(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Library*>(user)->mutexFor(data).unlock(); }
  std::mutex& mutexFor(curl_lock_data data) {
    auto i = static_cast<size_t>(data);
    return locks_[i < locks_.size() ? i : 0];
  }

  CURLcode init_ = CURLE_OK;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

bool hasHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

bool isTokenChar(unsigned char c) {
  if (c >= 0x80 || c <= 0x20 || c == 0x7F) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

bool validToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

bool validHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// methodWord is the method as error texts show it: "GET" becomes "Get".
std::string methodWord(std::string_view method) {
  std::string m(method.empty() ? "GET" : method);
  for (size_t i = 1; i < m.size(); ++i) {
    if (m[i] >= 'A' && m[i] <= 'Z') m[i] = static_cast<char>(m[i] + 32);
  }
  return m;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// durationText writes a limit as Go prints a duration: "30s", "1.5s", "300ms".
std::string durationText(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string s = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    std::string frac = std::to_string(1000 + ms % 1000).substr(1);
    while (frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  return s + "s";
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

std::string joinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// isDomainOrSubdomain: sub is parent or ends in "." + parent.
bool isDomainOrSubdomain(const std::string& sub, const std::string& parent) {
  if (sub == parent) return true;
  return sub.size() > parent.size() && sub.compare(sub.size() - parent.size(), parent.size(), parent) == 0 &&
         sub[sub.size() - parent.size() - 1] == '.';
}

std::string canonicalAddr(const URL& u) {
  std::string host = u.Hostname();
  for (auto& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  std::string port = u.Port();
  if (port.empty()) port = u.Scheme == "https" ? "443" : "80";
  return joinHostPort(host, port);
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Exchange is the state of one request/answer on the wire (one hop of a redirect chain).

class Loop;
// socketClosed tells a loop that curl closes one of its sockets (defined with Loop below).
void socketClosed(Loop* loop, curl_socket_t s);
void socketOpened(Loop* loop);
// holdBack starts the wait for room of a paced transfer (defined with Loop below).
void holdBack(void* transfer);

// Exchange is the state of one request/answer on the wire (one hop of a redirect chain).
struct Exchange {
  const std::function<Next(int, const HeaderList&)>* onHead = nullptr;
  const std::function<Next(std::string_view)>* onData = nullptr;
  const Pace* pace = nullptr;  // nullptr or empty: the answer is never held back
  Loop* loop = nullptr;
  void* transfer = nullptr;  // the Transfer this exchange belongs to, for holdBack

  int status = 0;
  HeaderList headers;
  bool headDone = false;  // the head of the answer handed to the caller is complete
  bool follow = false;    // this answer is a redirect that will be followed
  bool stopped = false;   // a callback asked to stop
  bool settling = false;  // a callback wants nothing more: the rest is taken only if it is here
  size_t restBytes = 0;   // of the body since settling began
  long long length = -1;  // the body length the final answer announces, -1 when it gives none
  long long bodyBytes = 0;
  std::string dialAddr;                     // the first address a connection was attempted to
  std::chrono::milliseconds stallLimit{0};  // 0: none
  Clock::time_point lastByte;               // when the hop began or a byte last arrived
  bool stalled = false;                     // cut for its stall limit
  bool cancelled = false;                   // the awaiting coroutine was cancelled
  bool held = false;                        // the receiver is full: the next piece waits until it has room
  bool paused = false;                      // curl holds a piece back for us (the write callback paused it)
  std::string failure;                      // why the loop ended the transfer itself, when it did
};

// noteByte marks that a piece of the answer has arrived, for the stall limit.
void noteByte(Exchange* ex) {
  if (ex->stallLimit.count() > 0) ex->lastByte = Clock::now();
}

// announcedLength is the body length a final answer's head fixes, -1 when it fixes none.
long long announcedLength(int status, const HeaderList& headers) {
  if (status == 204 || status == 304) return 0;
  long long length = -1;
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, "Transfer-Encoding")) return -1;
    if (!EqualFold(k, "Content-Length") || length >= 0 || v.empty() || v.size() > 18) continue;
    long long n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return -1;
      n = n * 10 + (c - '0');
    }
    length = n;
  }
  return length;
}

size_t onHeaderLine(char* ptr, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  noteByte(ex);
  if (ex->headDone || ex->follow) return len;  // trailers, or the rest of a redirect
  std::string_view line(ptr, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.substr(0, 5) == "HTTP/") {
    ex->status = 0;
    ex->headers.clear();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        ex->status = ex->status * 10 + (line[i] - '0');
      }
    }
    return len;
  }
  if (line.empty()) {
    if (ex->status >= 100 && ex->status < 200) return len;  // an interim answer; the real one follows
    if (isRedirect(ex->status)) {
      for (const auto& [k, v] : ex->headers) {
        if (EqualFold(k, "Location") && !v.empty()) {
          ex->follow = true;
          return len;
        }
      }
    }
    ex->headDone = true;
    ex->length = announcedLength(ex->status, ex->headers);
    Next next = ex->onHead ? (*ex->onHead)(ex->status, ex->headers) : Next::kMore;
    if (next == Next::kStop) {
      ex->stopped = true;
      return 0;
    }
    ex->settling = next == Next::kSettle;
    return len;
  }
  if ((line[0] == ' ' || line[0] == '\t') && !ex->headers.empty()) {
    size_t b = line.find_first_not_of(" \t");
    if (b != std::string_view::npos) {
      ex->headers.back().second += " ";
      ex->headers.back().second.append(line.substr(b));
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view value = line.substr(colon + 1);
  size_t b = value.find_first_not_of(" \t");
  value = b == std::string_view::npos ? std::string_view() : value.substr(b);
  size_t e = value.find_last_not_of(" \t");
  value = e == std::string_view::npos ? std::string_view() : value.substr(0, e + 1);
  ex->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return len;
}

size_t onBody(char* ptr, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  if (ex->stopped) return 0;
  if (!ex->headDone) {
    noteByte(ex);
    return len;  // the body of a redirect is drained and dropped
  }
  if (ex->held) {
    // curl keeps this piece and reads nothing more until the transfer is resumed.
    ex->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  noteByte(ex);
  ex->bodyBytes += static_cast<long long>(len);
  if (ex->settling) {
    ex->restBytes += len;
    if (ex->restBytes <= kSettleBytes) return len;
    ex->stopped = true;
    return 0;
  }
  Next next = ex->onData && len > 0 ? (*ex->onData)(std::string_view(ptr, len)) : Next::kMore;
  if (next == Next::kStop) {
    ex->stopped = true;
    return 0;
  }
  ex->settling = next == Next::kSettle;
  if (!ex->settling && ex->pace != nullptr && ex->pace->full && ex->pace->room && ex->pace->full()) {
    ex->held = true;
    holdBack(ex->transfer);
  }
  return len;
}

// onProgress runs after each round in which libcurl has read all that had arrived, also the
// round that completes the answer. A settling answer not complete by then has nothing more
// ready: waiting for its rest could take as long as the peer likes, so the transfer stops and
// the connection is dropped. Only an answer of announced length can be known complete here;
// one without (chunked, or ended by closing) is dropped too. (The stall limit has a timer of
// its own on the loop: libcurl's low-speed limit counts whole seconds and averages over a
// window, so it could neither cut a stall promptly nor be set below a second.)
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->settling && !(ex->length >= 0 && ex->bodyBytes >= ex->length)) {
    ex->stopped = true;
    return 1;
  }
  return 0;
}

// onOpenSocket notes the first address dialled, for the "dial tcp <addr>" error texts.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->dialAddr.empty()) {
    char ip[INET6_ADDRSTRLEN] = {0};
    if (addr->family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&addr->addr);
      inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
      ex->dialAddr = joinHostPort(ip, std::to_string(ntohs(in->sin_port)));
    } else if (addr->family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
      inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
      ex->dialAddr = joinHostPort(ip, std::to_string(ntohs(in6->sin6_port)));
    }
  }
  curl_socket_t s = socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (s != CURL_SOCKET_BAD) socketOpened(ex->loop);
  return s;
}

// onCloseSocket lets the loop stop watching a socket before curl's connection closes it.
int onCloseSocket(void* user, curl_socket_t s) {
  socketClosed(static_cast<Loop*>(user), s);
  return ::close(s);
}

struct Hop {
  std::string method;
  std::string url;
  URL parsed;
  HeaderList headers;
  std::string body;
};

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

namespace {

// noAnswer words the failure of a call that got no answer: `Get "<address>": <cause>`.
Error noAnswer(const std::string& method, const std::string& display, const std::string& cause) {
  return Error(methodWord(method) + " " + internal::Quote(display) + ": " + cause, kNoAnswer);
}

// displayOf is how an address shows in error texts when the caller gave none: a password
// in it is hidden.
std::string displayOf(const Request& req, const URL& u) {
  if (!req.displayURL.empty()) return req.displayURL;
  std::string s = req.url;
  size_t colon = u.User.find(':');
  if (colon != std::string::npos) replaceAll(s, u.User + "@", u.User.substr(0, colon) + ":***@");
  return s;
}

std::string curlText(CURLcode rc, const char* errbuf) {
  std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// setupHop sets every option of one request on a freshly reset handle. An option curl
// refuses (an address or method past its length limit, a list it cannot grow) fails the
// request with "net/http: cannot set the <what>: <curl's text>" before anything is sent.
Status setupHop(CURL* h, const Hop& hop, Exchange& ex, char* errbuf, long timeoutMs, SlistPtr& slist) {
  CURLcode rc = CURLE_OK;
  auto failed = [&rc](CURLcode c) {
    rc = c;
    return c != CURLE_OK;
  };
  auto refused = [&rc](const char* what) {
    return Error(std::string("net/http: cannot set the ") + what + ": " + curl_easy_strerror(rc));
  };
  if (failed(curl_easy_setopt(h, CURLOPT_SHARE, Library::Get().share())) ||
      failed(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L)) || failed(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf)) ||
      failed(curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer))) {
    return refused("client options");
  }
  if (failed(curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str()))) return refused("request address");
  if (failed(curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1))) ||
      failed(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https")) ||
      // redirects are followed below, by the standard rules
      failed(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L)) ||
      failed(curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L))) {
    return refused("protocol options");
  }
  if (failed(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kDialTimeoutMs)) ||
      (timeoutMs > 0 && failed(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs))) ||
      failed(curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kIdleConnSeconds)) ||
      failed(curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L)) ||
      failed(curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L)) ||
      failed(curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L))) {
    return refused("connection limits");
  }
  if (failed(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeaderLine)) ||
      failed(curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex)) ||
      failed(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody)) ||
      failed(curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex)) ||
      failed(curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket)) ||
      failed(curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &ex)) ||
      failed(curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &onCloseSocket)) ||
      failed(curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(ex.loop))) ||
      failed(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress)) ||
      failed(curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex)) || failed(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L)) ||
      failed(curl_easy_setopt(h, CURLOPT_PRIVATE, ex.transfer))) {
    return refused("answer callbacks");
  }
  // Like the standard client, never send loopback requests through a proxy.
  std::string host = hop.parsed.Hostname();
  if (host == "localhost" || host.rfind("127.", 0) == 0 || host == "::1") {
    if (failed(curl_easy_setopt(h, CURLOPT_PROXY, ""))) return refused("proxy");
  }

  const std::string& m = hop.method;
  bool sendsBody = !hop.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "GET") {
    if (failed(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L))) return refused("method");
  } else if (m == "HEAD") {
    if (failed(curl_easy_setopt(h, CURLOPT_NOBODY, 1L))) return refused("method");
  } else {
    if (m != "POST" && failed(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str()))) return refused("method");
    if (sendsBody) {
      if (failed(curl_easy_setopt(h, CURLOPT_POST, 1L)) ||
          failed(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()))) ||
          failed(curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body.c_str()))) {
        return refused("request body");
      }
    }
  }

  // Only the caller's headers go out: curl's own defaults are switched off where they differ
  // from a standard client's (no "Accept: */*", no form Content-Type, no Expect).
  bool listed = true;
  auto add = [&](const std::string& line) {
    if (!listed) return;
    curl_slist* next = curl_slist_append(slist.get(), line.c_str());
    if (next == nullptr) {
      listed = false;
      return;
    }
    (void)slist.release();  // next now heads the list that slist held
    slist.reset(next);
  };
  for (const auto& [k, v] : hop.headers) add(v.empty() ? k + ";" : k + ": " + v);
  if (!hasHeader(hop.headers, "Accept")) add("Accept:");
  if (!hasHeader(hop.headers, "Content-Type")) add("Content-Type:");
  if (!hasHeader(hop.headers, "User-Agent")) add(std::string("User-Agent: ") + kUserAgent);
  add("Expect:");
  if (!listed) return Error("net/http: cannot set the request headers: out of memory");
  if (failed(curl_easy_setopt(h, CURLOPT_HTTPHEADER, slist.get()))) return refused("request headers");
  return {};
}

}  // namespace

namespace {

size_t idleHandleLimit() {
  struct rlimit lim {};
  size_t quarter = kMaxIdleHandles;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) quarter = lim.rlim_cur / 4;
  return std::clamp(quarter, kKeptIdleHandles, kMaxIdleHandles);
}

// Transfer is one hop in flight on a loop: its handle, the state its callbacks fill in, and
// the completion of the coroutine that awaits it.
struct Transfer : std::enable_shared_from_this<Transfer> {
  Transfer(Loop& l, EasyPtr h, const async::Executor& ex) : loop(&l), handle(std::move(h)), stall(ex), roomWait(ex) {}
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Loop* loop;
  EasyPtr handle;
  Exchange ex;
  char errbuf[CURL_ERROR_SIZE] = {0};
  SlistPtr slist;
  bool inMulti = false;  // added to the loop's multi handle and not yet removed
  bool done = false;     // its completion has been handed over (or dropped at shutdown)
  // Boxed: the type-erased handler of this Boost release cannot be move-assigned.
  std::unique_ptr<asio::any_completion_handler<void(CURLcode)>> handler;
  asio::cancellation_slot slot;  // of the awaiting coroutine, while connected
  asio::steady_timer stall;
  // A Pace's room() task in progress; the transfer resumes when it ends.
  bool roomPending = false;
  asio::cancellation_signal roomCancel;
  asio::steady_timer roomWait;  // wakes the coroutine waiting for the room task to end
};

// Watch is one of curl's sockets as the loop watches it. The descriptor is curl's: it is
// released, never closed, when curl is done with it.
struct Watch {
  explicit Watch(const async::Executor& ex) : sd(ex) {}
  ~Watch() {
    if (sd.is_open()) (void)sd.release();
  }
  asio::posix::stream_descriptor sd;
  int what = 0;  // CURL_POLL_IN, _OUT or _INOUT
  bool reading = false;
  bool writing = false;
  bool gone = false;
};

// Loop is the HTTP client of one event loop: a curl multi handle driven by the loop's own
// sockets and timers, with its pool of connections and idle handles. It lives as long as the
// loop (an execution context service) and is used only from the thread that runs the loop.
class Loop final : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;

  explicit Loop(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  ~Loop() override {
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }

  // Of gives the client of the loop ex belongs to.
  static Loop& Of(const async::Executor& ex) {
    auto& loop = asio::use_service<Loop>(asio::query(ex, asio::execution::context));
    // Untracked: holding the executor must not keep the loop from running out of work.
    if (!loop.ex_) loop.ex_.emplace(asio::prefer(ex, asio::execution::outstanding_work.untracked));
    return loop;
  }

  EasyPtr Take() {
    trimHandles();
    if (idleHandles_.empty()) return EasyPtr(curl_easy_init());
    EasyPtr h = std::move(idleHandles_.back().handle);
    idleHandles_.pop_back();
    return h;
  }
  // Give takes back a handle reset of every option.
  void Give(EasyPtr h) {
    if (!h || shut_) return;
    idleHandles_.push_back({std::move(h), Clock::now()});
    trimHandles();
  }

  // Perform runs the transfer set up on t's handle and gives curl's result. A cancellation
  // of the awaiting coroutine ends it at once, dropping its connection.
  auto Perform(std::shared_ptr<Transfer> t) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(CURLcode)>(
        [this, t](auto handler) mutable { start(std::move(t), std::move(handler)); }, asio::use_awaitable);
  }

  // Drop takes t out of the multi handle; a transfer not at its end loses its connection.
  void Drop(Transfer& t) {
    if (!t.inMulti) return;
    t.inMulti = false;
    active_.erase(&t);
    CURLMcode mc = curl_multi_remove_handle(multi_, t.handle.get());
    if (mc != CURLM_OK) config::LogPrintf("HTTP client: cannot end a transfer: %s", curl_multi_strerror(mc));
    if (active_.empty()) armIdle();
  }

  // HoldBack starts the room() task of t's pace; t resumes once it has ended.
  void HoldBack(const std::shared_ptr<Transfer>& t) {
    if (t->roomPending) return;
    t->roomPending = true;
    asio::co_spawn(*ex_, t->ex.pace->room(),
                   asio::bind_cancellation_slot(t->roomCancel.slot(), [this, t](std::exception_ptr) {
                     t->roomPending = false;
                     t->roomWait.cancel();
                     // As a step of its own: the task may have ended inside a curl callback.
                     asio::post(*ex_, [this, t] {
                       if (!t->done) resume(*t);
                     });
                   }));
  }

  void Opened() { ++sockets_; }
  void Closed(curl_socket_t s) {
    forget(s);
    if (sockets_ > 0) --sockets_;
  }

  void shutdown() override {
    shut_ = true;
    // The coroutines awaiting transfers are destroyed with the loop; their transfers end here.
    std::vector<std::unique_ptr<asio::any_completion_handler<void(CURLcode)>>> orphans;
    std::vector<Transfer*> active(active_.begin(), active_.end());
    for (Transfer* t : active) {
      Drop(*t);
      t->done = true;
      t->stall.cancel();
      if (t->slot.is_connected()) t->slot.clear();
      orphans.push_back(std::move(t->handler));
    }
    closeMulti();
    for (auto& [s, w] : watches_) {
      w->gone = true;
      (void)w->sd.release();
    }
    watches_.clear();
    timer_.reset();
    idle_.reset();
    idleHandles_.clear();
    orphans.clear();
  }

 private:
  template <class Handler>
  void start(std::shared_ptr<Transfer> t, Handler handler) {
    asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
    t->handler = std::make_unique<asio::any_completion_handler<void(CURLcode)>>(std::move(handler));
    if (auto ready = ensureMulti(); !ready) {
      t->ex.failure = ready.error().message();
      finish(*t, CURLE_FAILED_INIT);
      return;
    }
    CURLMcode mc = curl_multi_add_handle(multi_, t->handle.get());
    if (mc != CURLM_OK) {
      t->ex.failure = std::string("net/http: cannot start the transfer: ") + curl_multi_strerror(mc);
      finish(*t, CURLE_FAILED_INIT);
      return;
    }
    t->inMulti = true;
    active_.insert(t.get());
    idle_->cancel();
    if (slot.is_connected()) {
      t->slot = slot;
      // Any kind of cancellation ends the call. The slot may be signalled from inside a curl
      // callback (one call's receiver cancelling another), where a handle cannot be removed:
      // the end runs as the loop's next step.
      slot.assign([this, w = std::weak_ptr<Transfer>(t)](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        asio::post(*ex_, [this, w] {
          auto t = w.lock();
          if (!t || t->done) return;
          t->ex.cancelled = true;
          cut(*t, CURLE_ABORTED_BY_CALLBACK);
        });
      });
    }
    watchStall(t);
  }

  // finish hands curl's result to the awaiting coroutine, as the loop's next step.
  void finish(Transfer& t, CURLcode rc) {
    if (t.done) return;
    t.done = true;
    t.stall.cancel();
    if (t.slot.is_connected()) t.slot.clear();
    if (!t.handler) return;
    asio::post(*ex_, [h = std::move(t.handler), rc]() mutable { std::move (*h)(rc); });
  }

  // cut ends a transfer before its end; its connection is not used again.
  void cut(Transfer& t, CURLcode rc) {
    if (t.done) return;
    // Taking a transfer out before its end closes its connection anyway; this only makes
    // sure of it, so a refusal changes nothing.
    (void)curl_easy_setopt(t.handle.get(), CURLOPT_FORBID_REUSE, 1L);
    Drop(t);
    finish(t, rc);
  }

  // watchStall cuts t once no byte has arrived for its stall limit, not counting the time its
  // receiver holds it back.
  void watchStall(const std::shared_ptr<Transfer>& t) {
    const auto limit = t->ex.stallLimit;
    if (limit.count() <= 0 || t->done) return;
    t->stall.expires_at(t->ex.held ? Clock::now() + limit : t->ex.lastByte + limit);
    t->stall.async_wait([this, w = std::weak_ptr<Transfer>(t), limit](boost::system::error_code ec) {
      auto t = w.lock();
      if (ec || !t || t->done) return;
      if (!t->ex.held && Clock::now() - t->ex.lastByte >= limit) {
        t->ex.stalled = true;
        cut(*t, CURLE_OPERATION_TIMEDOUT);
        return;
      }
      watchStall(t);
    });
  }

  void resume(Transfer& t) {
    t.ex.held = false;
    t.ex.lastByte = Clock::now();
    if (!t.ex.paused) return;  // no piece came while the receiver was full
    t.ex.paused = false;
    // Unpausing hands the piece curl kept to the write callback right here.
    CURLcode rc = curl_easy_pause(t.handle.get(), CURLPAUSE_CONT);
    if (rc != CURLE_OK) {
      if (!t.ex.stopped) t.ex.failure = std::string("net/http: cannot resume the transfer: ") + curl_easy_strerror(rc);
      cut(t, rc);
      return;
    }
    asio::post(*ex_, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
  }

  Status ensureMulti() {
    if (shut_) return Error("net/http: the event loop is shutting down");
    if (multi_ != nullptr) return {};
    if (!timer_) timer_.emplace(*ex_);
    if (!idle_) idle_.emplace(*ex_);
    CURLM* m = curl_multi_init();
    if (m == nullptr) return Error("net/http: cannot create the transfer loop");
    CURLMcode mc = CURLM_OK;
    auto set = [&](CURLMoption option, auto value) {
      if (mc == CURLM_OK) mc = curl_multi_setopt(m, option, value);
    };
    set(CURLMOPT_SOCKETFUNCTION, &Loop::onSocket);
    set(CURLMOPT_SOCKETDATA, static_cast<void*>(this));
    set(CURLMOPT_TIMERFUNCTION, &Loop::onTimer);
    set(CURLMOPT_TIMERDATA, static_cast<void*>(this));
    set(CURLMOPT_MAXCONNECTS, static_cast<long>(maxIdle_));
    if (mc != CURLM_OK) {
      curl_multi_cleanup(m);
      return Error(std::string("net/http: cannot set up the transfer loop: ") + curl_multi_strerror(mc));
    }
    multi_ = m;
    return {};
  }

  // closeMulti closes the loop's connections; a later call starts a new multi handle.
  void closeMulti() {
    if (multi_ == nullptr) return;
    CURLMcode mc = curl_multi_cleanup(multi_);
    if (mc != CURLM_OK) config::LogPrintf("HTTP client: cannot close the connections: %s", curl_multi_strerror(mc));
    multi_ = nullptr;
    if (timer_) timer_->cancel();
  }

  // act lets curl work on a socket that is ready (or on its timeouts), then hands over the
  // transfers that have ended.
  void act(curl_socket_t s, int events) {
    if (multi_ == nullptr) return;
    int running = 0;
    CURLMcode mc = curl_multi_socket_action(multi_, s, events, &running);
    if (mc != CURLM_OK) {
      // Nothing on this loop can go on: every transfer fails with curl's reason.
      std::vector<Transfer*> active(active_.begin(), active_.end());
      for (Transfer* t : active) {
        t->ex.failure = std::string("net/http: the transfer loop failed: ") + curl_multi_strerror(mc);
        cut(*t, CURLE_FAILED_INIT);
      }
    }
    int left = 0;
    while (multi_ != nullptr) {
      CURLMsg* m = curl_multi_info_read(multi_, &left);
      if (m == nullptr) break;
      if (m->msg != CURLMSG_DONE) continue;
      CURL* easy = m->easy_handle;
      CURLcode rc = m->data.result;
      char* owner = nullptr;
      if (curl_easy_getinfo(easy, CURLINFO_PRIVATE, &owner) != CURLE_OK || owner == nullptr) {
        (void)curl_multi_remove_handle(multi_, easy);  // not one of ours; nothing awaits it
        continue;
      }
      auto* t = reinterpret_cast<Transfer*>(owner);
      Drop(*t);
      finish(*t, rc);
    }
  }

  static int onSocket(CURL* easy, curl_socket_t s, int what, void* user, void*) {
    static_cast<Loop*>(user)->watch(easy, s, what);
    return 0;
  }
  static int onTimer(CURLM*, long ms, void* user) {
    static_cast<Loop*>(user)->schedule(ms);
    return 0;
  }

  void watch(CURL* easy, curl_socket_t s, int what) {
    if (what == CURL_POLL_REMOVE) {
      forget(s);
      return;
    }
    auto it = watches_.find(s);
    if (it == watches_.end()) {
      auto w = std::make_shared<Watch>(*ex_);
      boost::system::error_code ec;
      w->sd.assign(s, ec);
      if (ec) {
        failLater(easy, "net/http: cannot watch a connection: " + ec.message());
        return;
      }
      it = watches_.emplace(s, std::move(w)).first;
    }
    it->second->what = what;
    arm(s, it->second);
  }

  void arm(curl_socket_t s, const std::shared_ptr<Watch>& w) {
    if ((w->what & CURL_POLL_IN) != 0 && !w->reading) {
      w->reading = true;
      w->sd.async_wait(asio::posix::stream_descriptor::wait_read, [this, s, w](boost::system::error_code ec) {
        w->reading = false;
        if (ec || w->gone) return;
        act(s, CURL_CSELECT_IN);
        if (!w->gone) arm(s, w);
      });
    }
    if ((w->what & CURL_POLL_OUT) != 0 && !w->writing) {
      w->writing = true;
      w->sd.async_wait(asio::posix::stream_descriptor::wait_write, [this, s, w](boost::system::error_code ec) {
        w->writing = false;
        if (ec || w->gone) return;
        act(s, CURL_CSELECT_OUT);
        if (!w->gone) arm(s, w);
      });
    }
  }

  void forget(curl_socket_t s) {
    auto it = watches_.find(s);
    if (it == watches_.end()) return;
    it->second->gone = true;
    (void)it->second->sd.release();  // cancels its waits; the descriptor stays curl's
    watches_.erase(it);
  }

  // failLater ends the transfer of easy with text, as the loop's next step (curl is running).
  void failLater(CURL* easy, std::string text) {
    char* owner = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_PRIVATE, &owner) != CURLE_OK || owner == nullptr) return;
    std::weak_ptr<Transfer> w = reinterpret_cast<Transfer*>(owner)->weak_from_this();
    asio::post(*ex_, [this, w, text = std::move(text)] {
      auto t = w.lock();
      if (!t || t->done) return;
      t->ex.failure = text;
      cut(*t, CURLE_FAILED_INIT);
    });
  }

  void schedule(long ms) {
    if (!timer_) return;
    if (ms < 0) {
      timer_->cancel();
      return;
    }
    timer_->expires_after(std::chrono::milliseconds(ms));
    timer_->async_wait([this](boost::system::error_code ec) {
      if (!ec) act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  // trimHandles drops, oldest first, the idle handles past their idle time and those beyond
  // the bound, so that a burst's handles go even while calls go on.
  void trimHandles() {
    const auto now = Clock::now();
    size_t drop = 0;
    while (drop < idleHandles_.size()) {
      const size_t left = idleHandles_.size() - drop;
      const auto age = now - idleHandles_[drop].since;
      if (!(age > std::chrono::seconds(kIdleConnSeconds) || left > maxIdle_ ||
            (left > kKeptIdleHandles && age > kSurplusIdle))) {
        break;
      }
      ++drop;
    }
    idleHandles_.erase(idleHandles_.begin(), idleHandles_.begin() + static_cast<std::ptrdiff_t>(drop));
  }

  // armIdle closes the loop's connections once it has had no call for a while.
  void armIdle() {
    if (shut_ || !idle_ || multi_ == nullptr) return;
    const bool surplus = sockets_ > kKeptIdleHandles || idleHandles_.size() > kKeptIdleHandles;
    idle_->expires_after(surplus ? std::chrono::seconds(kSurplusIdle) : std::chrono::seconds(kIdleConnSeconds));
    idle_->async_wait([this](boost::system::error_code ec) {
      countWork(true);
      if (ec || !active_.empty()) return;
      closeMulti();
      idleHandles_.clear();
    });
    // This wait alone must not keep the loop running: a loop with nothing else to do ends
    // (RunSync's does), and its connections close with it.
    countWork(false);
  }

  // countWork takes the idle timer's wait out of the loop's count of pending work (false)
  // and puts it back once the wait has ended (true).
  void countWork(bool back) {
    const auto* io = ex_->target<asio::io_context::executor_type>();
    if (io == nullptr) return;  // another kind of loop: the wait counts as its work
    if (back) {
      io->on_work_started();
    } else {
      io->on_work_finished();
    }
  }

  std::optional<async::Executor> ex_;
  CURLM* multi_ = nullptr;
  std::optional<asio::steady_timer> timer_;  // curl's timeouts
  std::optional<asio::steady_timer> idle_;   // closes the connections of a quiet loop
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::set<Transfer*> active_;
  struct IdleHandle {
    EasyPtr handle;
    Clock::time_point since;
  };
  std::vector<IdleHandle> idleHandles_;  // most recently used last
  size_t sockets_ = 0;                   // open sockets of this loop's connections
  bool shut_ = false;
  const size_t maxIdle_ = idleHandleLimit();
};

Transfer::~Transfer() {
  if (!handle) return;
  loop->Drop(*this);
  // The handle must not point at this hop's state once it is back in the pool; a reset
  // clears every option (it cannot fail) and keeps the caches.
  curl_easy_reset(handle.get());
  loop->Give(std::move(handle));
}

void socketOpened(Loop* loop) { loop->Opened(); }
void socketClosed(Loop* loop, curl_socket_t s) { loop->Closed(s); }
void holdBack(void* transfer) {
  auto* t = static_cast<Transfer*>(transfer);
  t->loop->HoldBack(t->shared_from_this());
}

}  // namespace

struct Client::Impl {
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds stallLimit{0};

  async::Task<Status> run(const Request& req, const std::function<Next(int, const HeaderList&)>& onHead,
                          const std::function<Next(std::string_view)>& onData, const Pace* pace);
};

namespace {

// waitForRoom waits until the room() task of t has ended, so that nothing of the caller's
// pace is left in use once the call returns; a call that has failed cancels it first. It
// waits even when the awaiting coroutine has been cancelled.
async::Task<void> waitForRoom(std::shared_ptr<Transfer> t, bool cancel) {
  if (cancel) t->roomCancel.emit(asio::cancellation_type::terminal);
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  while (t->roomPending) {
    t->roomWait.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await t->roomWait.async_wait(
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::redirect_error(asio::use_awaitable, ec)));
  }
  co_await asio::this_coro::throw_if_cancelled(throws);
}

bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

}  // namespace

async::Task<Status> Client::Impl::run(const Request& req, const std::function<Next(int, const HeaderList&)>& onHead,
                                      const std::function<Next(std::string_view)>& onData, const Pace* pace) {
  const std::string method = req.method.empty() ? "GET" : req.method;
  auto parsed = ParseURL(req.url);
  if (!parsed) {
    // The parser's text names the whole address; show the caller's display form instead.
    std::string text = parsed.error().message();
    if (!req.displayURL.empty()) replaceAll(text, internal::Quote(req.url), internal::Quote(req.displayURL));
    co_return Error(text, kBadURL);
  }
  const std::string display = displayOf(req, parsed.value());
  if (auto ready = Library::Get().ready(); !ready) co_return noAnswer(method, display, ready.error().message());

  if (!validToken(method)) co_return noAnswer(method, display, "net/http: invalid method " + internal::Quote(method));
  for (const auto& [k, v] : req.headers) {
    if (!validToken(k))
      co_return noAnswer(method, display, "net/http: invalid header field name " + internal::Quote(k));
    // The value is not shown: it may be a credential.
    if (!validHeaderValue(v)) co_return noAnswer(method, display, "net/http: invalid header field value for key " + k);
  }

  Hop hop{method, req.url, std::move(parsed).value(), req.headers, req.body};
  const URL first = hop.parsed;
  const bool limited = timeout.count() > 0;
  const auto deadline = Clock::now() + timeout;
  const std::string deadlineHeaders = "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
  const auto executor = co_await asio::this_coro::executor;
  Loop& loop = Loop::Of(executor);

  for (int redirects = 0;; ++redirects) {
    if (hop.parsed.Scheme != "http" && hop.parsed.Scheme != "https") {
      co_return noAnswer(method, display, "unsupported protocol scheme " + internal::Quote(hop.parsed.Scheme));
    }
    if (hop.parsed.Host.empty()) co_return noAnswer(method, display, "http: no Host in request URL");
    long remaining = 0;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) co_return noAnswer(method, display, deadlineHeaders);
      remaining = static_cast<long>(left);
    }
    // A cancellation that came while the previous hop was being handed over.
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return noAnswer(method, display, kCanceled);

    EasyPtr handle = loop.Take();
    if (!handle) co_return noAnswer(method, display, "net/http: cannot create a connection handle");
    auto t = std::make_shared<Transfer>(loop, std::move(handle), executor);
    Exchange& ex = t->ex;
    ex.onHead = &onHead;
    ex.onData = &onData;
    ex.pace = pace;
    ex.loop = &loop;
    ex.transfer = t.get();
    ex.stallLimit = stallLimit;
    ex.lastByte = Clock::now();
    curl_easy_reset(t->handle.get());  // returns nothing: it cannot fail
    if (auto set = setupHop(t->handle.get(), hop, ex, t->errbuf, remaining, t->slist); !set) {
      co_return noAnswer(method, display, set.error().message());
    }
    CURLcode rc = co_await loop.Perform(t);
    if (t->roomPending) co_await waitForRoom(t, rc != CURLE_OK || ex.cancelled);
    long osErrno = 0;
    if (curl_easy_getinfo(t->handle.get(), CURLINFO_OS_ERRNO, &osErrno) != CURLE_OK) osErrno = 0;  // none to name
    char* nextURL = nullptr;
    std::string next;
    if (rc == CURLE_OK && ex.follow &&
        curl_easy_getinfo(t->handle.get(), CURLINFO_REDIRECT_URL, &nextURL) == CURLE_OK && nextURL) {
      next = nextURL;
    }

    if (ex.cancelled) co_return ex.headDone ? Error(kCanceled, kBodyRead) : noAnswer(method, display, kCanceled);
    if (!ex.failure.empty()) {
      co_return ex.headDone ? Error(ex.failure, kBodyRead) : noAnswer(method, display, ex.failure);
    }
    // A stop asked for, or a rest the caller did not want, is no failure.
    if (ex.stopped || ex.settling) co_return Status{};
    if (rc != CURLE_OK) {
      std::string cause;
      const std::string stallCause = "net/http: no byte received for " + durationText(stallLimit);
      if (ex.headDone) {
        // The head arrived; what broke is the body.
        if (ex.stalled) {
          cause = stallCause;
        } else if (rc == CURLE_OPERATION_TIMEDOUT) {
          cause = "context deadline exceeded (Client.Timeout or context cancellation while reading body)";
        } else if (rc == CURLE_PARTIAL_FILE) {
          cause = "unexpected EOF";
        } else if (rc == CURLE_RECV_ERROR && osErrno == ECONNRESET) {
          cause = "read: connection reset by peer";
        } else {
          cause = curlText(rc, t->errbuf);
        }
        replaceAll(cause, hop.url, display);
        co_return Error(cause, kBodyRead);
      }
      std::string dial = ex.dialAddr;
      if (dial.empty()) {
        std::string port = hop.parsed.Port();
        if (port.empty()) port = hop.parsed.Scheme == "https" ? "443" : "80";
        dial = joinHostPort(hop.parsed.Hostname(), port);
      }
      if (ex.stalled) {
        cause = stallCause;
      } else if (rc == CURLE_OPERATION_TIMEDOUT) {
        bool clientLimit = limited && Clock::now() + std::chrono::milliseconds(50) >= deadline;
        cause = clientLimit ? deadlineHeaders : "dial tcp " + dial + ": i/o timeout";
      } else if (rc == CURLE_COULDNT_RESOLVE_HOST) {
        cause = "dial tcp: lookup " + hop.parsed.Hostname() + ": no such host";
      } else if (rc == CURLE_COULDNT_CONNECT) {
        cause =
            "dial tcp " + dial + ": connect: " +
            (osErrno != 0 ? lowerFirst(std::strerror(static_cast<int>(osErrno))) : std::string("connection refused"));
      } else if (rc == CURLE_GOT_NOTHING) {
        cause = "EOF";
      } else if (rc == CURLE_RECV_ERROR && osErrno == ECONNRESET) {
        cause = "read: connection reset by peer";
      } else {
        cause = curlText(rc, t->errbuf);
      }
      replaceAll(cause, hop.url, display);
      co_return noAnswer(method, display, cause);
    }
    if (!ex.follow) co_return Status{};

    // A redirect, followed as the standard client does.
    if (redirects + 1 >= kMaxRedirects) co_return noAnswer(method, display, "stopped after 10 redirects");
    auto target = ParseURL(next);
    if (next.empty() || !target) co_return noAnswer(method, display, "failed to parse Location header");
    bool keepBody = ex.status == 307 || ex.status == 308;
    if (!keepBody) {
      if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
      hop.body.clear();
    }
    // Credentials go only to the same host or its subdomains.
    bool sameSite = isDomainOrSubdomain(canonicalAddr(target.value()), canonicalAddr(first));
    HeaderList kept;
    for (auto& [k, v] : req.headers) {
      if (!sameSite && (EqualFold(k, "Authorization") || EqualFold(k, "Www-Authenticate") || EqualFold(k, "Cookie") ||
                        EqualFold(k, "Cookie2"))) {
        continue;
      }
      if (!keepBody && (EqualFold(k, "Content-Type") || EqualFold(k, "Content-Length"))) continue;
      kept.emplace_back(k, v);
    }
    hop.headers = std::move(kept);
    hop.url = std::move(next);
    hop.parsed = std::move(target).value();
  }
}

Client::Client(std::chrono::milliseconds timeout, std::chrono::milliseconds stallLimit)
    : impl_(std::make_unique<Impl>()) {
  Library::Get();
  impl_->timeout = timeout;
  impl_->stallLimit = stallLimit;
}

Client::~Client() = default;

async::Task<Result<Response>> Client::Do(Request req, std::size_t maxBody) {
  Response resp;
  bool tooLarge = false;
  std::function<Next(int, const HeaderList&)> onHead = [&resp](int status, const HeaderList& headers) {
    resp.status = status;
    resp.headers = headers;
    return Next::kMore;
  };
  std::function<Next(std::string_view)> onData = [&](std::string_view piece) {
    if (piece.size() > maxBody - resp.body.size()) {
      tooLarge = true;
      return Next::kStop;
    }
    resp.body.append(piece);
    return Next::kMore;
  };
  auto st = co_await impl_->run(req, onHead, onData, nullptr);
  if (!st) co_return st.error();
  if (tooLarge) co_return Error("http: answer body larger than " + std::to_string(maxBody) + " bytes", kBodyRead);
  co_return resp;
}

async::Task<Result<Response>> Client::Get(std::string url, HeaderList headers, std::string displayURL) {
  Request req;
  req.method = "GET";
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.displayURL = std::move(displayURL);
  co_return co_await Do(std::move(req));
}

async::Task<Status> Client::Stream(Request req, std::function<bool(int status, const HeaderList& headers)> onHead,
                                   std::function<bool(std::string_view piece)> onData, Pace pace) {
  std::function<Next(int, const HeaderList&)> head = [&onHead](int status, const HeaderList& headers) {
    return onHead(status, headers) ? Next::kMore : Next::kStop;
  };
  std::function<Next(std::string_view)> data = [&onData](std::string_view piece) {
    return onData(piece) ? Next::kMore : Next::kStop;
  };
  co_return co_await impl_->run(req, head, data, &pace);
}

async::Task<Status> Client::Read(Request req, std::function<Next(int status, const HeaderList& headers)> onHead,
                                 std::function<Next(std::string_view piece)> onData) {
  co_return co_await impl_->run(req, onHead, onData, nullptr);
}

Client& DefaultClient() {
  static Client* client = new Client();  // NOLINT: lives as long as the process
  return *client;
}

Global::Global() { Library::Get(); }

Status Global::Ready() const { return Library::Get().ready(); }

// libcurl is never cleaned up: handles of clients held in statics are released after main
// returns, and the process ends right after.
Global::~Global() = default;

}  // namespace fv::httpclient
