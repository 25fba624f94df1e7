#include "pkg/httpclient/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "pkg/config/log.h"
#include "pkg/httpclient/internal.h"
#include "pkg/textproto/textproto.h"

namespace fv::httpclient {

namespace {

using Clock = std::chrono::steady_clock;
using textproto::EqualFold;

// The standard client's limits: how long a dial may take when no overall limit is shorter,
// how long an idle connection is kept, and how many redirects end a call.
constexpr long kDialTimeoutMs = 30000;
constexpr long kIdleConnSeconds = 90;
constexpr int kMaxRedirects = 10;
// Idle handles per client; each holds its own small cache of open connections. A handle is
// taken per call in flight and given back after it, so under load every call finds a
// connection already open, however many run at once. Once the load is over, the handles
// beyond kKeptIdleHandles close after kSurplusIdle; the kept ones after kIdleConnSeconds.
// kMaxIdleHandles bounds them to a quarter of the descriptors the process may open.
constexpr size_t kKeptIdleHandles = 64;
constexpr size_t kMaxIdleHandles = 4096;
constexpr auto kSurplusIdle = std::chrono::seconds(5);
constexpr const char* kUserAgent = "fenvale-api/1.0";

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
    if (init_ == CURLE_OK) share_ = makeShare();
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
struct Exchange {
  const std::function<Next(int, const HeaderList&)>* onHead = nullptr;
  const std::function<Next(std::string_view)>* onData = nullptr;

  int status = 0;
  HeaderList headers;
  bool headDone = false;  // the head of the answer handed to the caller is complete
  bool follow = false;    // this answer is a redirect that will be followed
  bool stopped = false;   // a callback asked to stop
  bool settling = false;  // a callback wants nothing more: the rest is taken only if it is here
  size_t restBytes = 0;   // of the body since settling began
  long long length = -1;  // the body length the final answer announces, -1 when it gives none
  long long bodyBytes = 0;
  std::string dialAddr;   // the first address a connection was attempted to
  std::chrono::milliseconds stallLimit{0};  // 0: none
  Clock::time_point lastByte;               // when the hop began or a byte last arrived
  bool stalled = false;                     // cut for its stall limit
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
  noteByte(ex);
  if (ex->stopped) return 0;
  if (!ex->headDone) return len;  // the body of a redirect is drained and dropped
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
  return len;
}

// onProgress runs after each round in which libcurl has read all that had arrived, also the
// round that completes the answer. A settling answer not complete by then has nothing more
// ready: waiting for its rest could take as long as the peer likes, so the transfer stops and
// the connection is dropped. Only an answer of announced length can be known complete here;
// one without (chunked, or ended by closing) is dropped too.
// It also runs about once a second while nothing arrives, which is when the stall limit is
// checked: libcurl's own low-speed limit counts whole seconds and averages over a window, so
// it could neither cut a stall promptly nor be set below a second.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->settling && !(ex->length >= 0 && ex->bodyBytes >= ex->length)) {
    ex->stopped = true;
    return 1;
  }
  if (ex->stallLimit.count() > 0 && Clock::now() - ex->lastByte >= ex->stallLimit) {
    ex->stalled = true;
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
  return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// Hop is one request of a redirect chain.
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

// Pool is what the reaper below sees of a client.
class Pool {
 public:
  virtual void Trim() = 0;

 protected:
  ~Pool() = default;
};

size_t idleHandleLimit() {
  struct rlimit lim {};
  size_t quarter = kMaxIdleHandles;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) quarter = lim.rlim_cur / 4;
  return std::clamp(quarter, kKeptIdleHandles, kMaxIdleHandles);
}

}  // namespace

struct Client::Impl : Pool {
  struct IdleHandle {
    EasyPtr handle;
    Clock::time_point since;
  };

  std::chrono::milliseconds timeout;
  std::chrono::milliseconds stallLimit;
  const size_t maxIdle = idleHandleLimit();
  std::mutex mu;
  std::vector<IdleHandle> idle;  // handles not in use, most recently used last

  EasyPtr take() {
    std::vector<IdleHandle> stale;
    EasyPtr h;
    {
      std::lock_guard<std::mutex> lock(mu);
      trimLocked(stale);
      if (!idle.empty()) {
        h = std::move(idle.back().handle);
        idle.pop_back();
      }
    }
    // stale handles close their connections here, outside the lock
    if (!h) h.reset(curl_easy_init());
    return h;
  }

  void give(EasyPtr h) {
    std::vector<IdleHandle> stale;
    std::lock_guard<std::mutex> lock(mu);
    idle.push_back({std::move(h), Clock::now()});
    trimLocked(stale);
  }

  // Trim closes the connections of handles idle for too long.
  void Trim() override {
    std::vector<IdleHandle> stale;
    std::lock_guard<std::mutex> lock(mu);
    trimLocked(stale);
  }

  // trimLocked moves out, oldest first, the handles past their idle time and those beyond
  // the bound.
  void trimLocked(std::vector<IdleHandle>& out) {
    auto now = Clock::now();
    size_t drop = 0;
    while (drop < idle.size()) {
      size_t left = idle.size() - drop;
      auto age = now - idle[drop].since;
      bool stale = age > std::chrono::seconds(kIdleConnSeconds) || left > maxIdle ||
                   (left > kKeptIdleHandles && age > kSurplusIdle);
      if (!stale) break;
      ++drop;
    }
    for (size_t i = 0; i < drop; ++i) out.push_back(std::move(idle[i]));
    idle.erase(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(drop));
  }

  Status run(const Request& req, const std::function<Next(int, const HeaderList&)>& onHead,
             const std::function<Next(std::string_view)>& onData);
};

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
      failed(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L)) || failed(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf))) {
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
      failed(curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &ex))) {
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

Status Client::Impl::run(const Request& req, const std::function<Next(int, const HeaderList&)>& onHead,
                         const std::function<Next(std::string_view)>& onData) {
  const std::string method = req.method.empty() ? "GET" : req.method;
  auto parsed = ParseURL(req.url);
  if (!parsed) {
    // The parser's text names the whole address; show the caller's display form instead.
    std::string text = parsed.error().message();
    if (!req.displayURL.empty()) replaceAll(text, internal::Quote(req.url), internal::Quote(req.displayURL));
    return Error(text, kBadURL);
  }
  const std::string display = displayOf(req, parsed.value());
  if (auto ready = Library::Get().ready(); !ready) return noAnswer(method, display, ready.error().message());

  if (!validToken(method)) return noAnswer(method, display, "net/http: invalid method " + internal::Quote(method));
  for (const auto& [k, v] : req.headers) {
    if (!validToken(k)) return noAnswer(method, display, "net/http: invalid header field name " + internal::Quote(k));
    // The value is not shown: it may be a credential.
    if (!validHeaderValue(v)) return noAnswer(method, display, "net/http: invalid header field value for key " + k);
  }

  Hop hop{method, req.url, std::move(parsed).value(), req.headers, req.body};
  const URL first = hop.parsed;
  const bool limited = timeout.count() > 0;
  const auto deadline = Clock::now() + timeout;
  const std::string deadlineHeaders = "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";

  EasyPtr handle = take();
  if (!handle) return noAnswer(method, display, "net/http: cannot create a connection handle");
  CURL* h = handle.get();

  for (int redirects = 0;; ++redirects) {
    if (hop.parsed.Scheme != "http" && hop.parsed.Scheme != "https") {
      give(std::move(handle));
      return noAnswer(method, display, "unsupported protocol scheme " + internal::Quote(hop.parsed.Scheme));
    }
    if (hop.parsed.Host.empty()) {
      give(std::move(handle));
      return noAnswer(method, display, "http: no Host in request URL");
    }
    long remaining = 0;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        give(std::move(handle));
        return noAnswer(method, display, deadlineHeaders);
      }
      remaining = static_cast<long>(left);
    }

    Exchange ex;
    ex.onHead = &onHead;
    ex.onData = &onData;
    ex.stallLimit = stallLimit;
    ex.lastByte = Clock::now();
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_reset(h);  // returns nothing: it cannot fail
    SlistPtr slist;
    auto set = setupHop(h, hop, ex, errbuf, remaining, slist);
    if (set && (curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress) != CURLE_OK ||
                curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex) != CURLE_OK ||
                curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) != CURLE_OK)) {
      set = fv::Error("net/http: cannot watch the transfer");
    }
    if (!set) {
      curl_easy_reset(h);  // the pooled handle keeps nothing of a request that was not sent
      give(std::move(handle));
      return noAnswer(method, display, set.error().message());
    }
    CURLcode rc = curl_easy_perform(h);
    long osErrno = 0;
    if (curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno) != CURLE_OK) osErrno = 0;  // no system cause to name
    char* nextURL = nullptr;
    std::string next;
    if (rc == CURLE_OK && ex.follow && curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &nextURL) == CURLE_OK && nextURL) {
      next = nextURL;
    }
    // The handle must not point at this hop's state once it is back in the pool; a reset
    // clears every option (it cannot fail) and keeps the connections and caches.
    curl_easy_reset(h);
    give(std::move(handle));

    // A stop asked for, or a rest the caller did not want, is no failure.
    if (ex.stopped || ex.settling) return {};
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
          cause = curlText(rc, errbuf);
        }
        replaceAll(cause, hop.url, display);
        return Error(cause, kBodyRead);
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
        cause = curlText(rc, errbuf);
      }
      replaceAll(cause, hop.url, display);
      return noAnswer(method, display, cause);
    }
    if (!ex.follow) return {};

    // A redirect, followed as the standard client does.
    if (redirects + 1 >= kMaxRedirects) return noAnswer(method, display, "stopped after 10 redirects");
    auto target = ParseURL(next);
    if (next.empty() || !target) return noAnswer(method, display, "failed to parse Location header");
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
    handle = take();
    if (!handle) return noAnswer(method, display, "net/http: cannot create a connection handle");
    h = handle.get();
  }
}

namespace {

// Reaper trims the idle handles of every client once a second, so that connections left
// over from a burst close even when no further call comes. Its thread is stopped and joined
// when the process exits.
class Reaper {
 public:
  static Reaper& Get() {
    static Reaper r;
    return r;
  }
  ~Reaper() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void Add(Pool* c) {
    std::lock_guard<std::mutex> lock(mu_);
    clients_.push_back(c);
  }
  void Remove(Pool* c) {
    std::lock_guard<std::mutex> lock(mu_);
    clients_.erase(std::remove(clients_.begin(), clients_.end(), c), clients_.end());
  }

 private:
  Reaper() : thread_([this] { run(); }) {}

  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; })) {
      // Under mu_, so no client goes away while it is trimmed.
      for (auto* c : clients_) c->Trim();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::vector<Pool*> clients_;
  std::thread thread_;  // last: it starts once the rest is made
};

}  // namespace

Client::Client(std::chrono::milliseconds timeout, std::chrono::milliseconds stallLimit)
    : impl_(std::make_unique<Impl>()) {
  Library::Get();
  impl_->timeout = timeout;
  impl_->stallLimit = stallLimit;
  Reaper::Get().Add(impl_.get());
}

Client::~Client() { Reaper::Get().Remove(impl_.get()); }

// TODO(event loops): these run the blocking exchange on the blocking pool until the
// transfers are driven by the caller's own loop.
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
  auto st = co_await async::OffLoop([&] { return impl_->run(req, onHead, onData); });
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
  (void)pace;
  std::function<Next(int, const HeaderList&)> head = [&onHead](int status, const HeaderList& headers) {
    return onHead(status, headers) ? Next::kMore : Next::kStop;
  };
  std::function<Next(std::string_view)> data = [&onData](std::string_view piece) {
    return onData(piece) ? Next::kMore : Next::kStop;
  };
  co_return co_await async::OffLoop([&] { return impl_->run(req, head, data); });
}

async::Task<Status> Client::Read(Request req, std::function<Next(int status, const HeaderList& headers)> onHead,
                                 std::function<Next(std::string_view piece)> onData) {
  co_return co_await async::OffLoop([&] { return impl_->run(req, onHead, onData); });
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
