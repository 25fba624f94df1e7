#pragma once

// The server-side HTTP interface every handler sees: a Go-like response writer, the request
// with its decoded path, query, headers, cookies, path variables and context, and the
// handler and middleware types. Handlers are coroutines run on the connection's event loop;
// nothing here exposes Beast.

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "pkg/async/async.h"
#include "pkg/result/result.h"
#include "pkg/textproto/textproto.h"

namespace fv::http {

// CanonicalHeaderKey gives the canonical form of a header name: the first letter and every
// letter after a "-" upper-cased, all others lower-cased ("x-csrf-token" -> "X-Csrf-Token").
// A name holding a blank or another byte not allowed in a token is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// HeaderMap is an ordered list of header fields; lookups ignore letter case.
class HeaderMap {
 public:
  // Get gives the first value of the key, or "" when absent.
  std::string Get(std::string_view key) const;
  std::vector<std::string> Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  // Set replaces every value of the key with one value (the key is stored canonical).
  void Set(std::string_view key, std::string value);
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// ResponseWriter: the status goes out with the first Write (200 unless WriteHeader came
// first); headers set after that are ignored. A body written whole before the handler
// returns goes out with Content-Length; one that outgrows the buffer, or is flushed, is
// sent chunked.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual HeaderMap& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  // Write sends body bytes; false once the client has gone away. It never waits: what the
  // client has not taken yet is queued (see Buffered).
  virtual bool Write(std::string_view data) = 0;
  // Flush pushes what is buffered to the client now (streaming); a no-op where unsupported.
  virtual void Flush() {}
  // Abort ends the answer as broken: what was written goes out, then the connection is
  // closed without the end of the body (no last chunk), so that the client and any cache on
  // the way see an incomplete answer instead of a whole one. Later writes fail. A writer
  // that wraps another must pass it on.
  virtual void Abort() {}
  // Buffered gives the bytes written (or flushed) that the client has not taken yet; a
  // streaming handler waits with Drained before it writes more.
  virtual size_t Buffered() const { return 0; }
  // Drained resumes the caller once Buffered is at most mark, or the client has gone; it
  // gives whether the client is still there.
  virtual async::Task<bool> Drained(size_t mark) {
    (void)mark;
    co_return true;
  }
};

// ContextKey names a value in a request's context: a key type plus a text, so that two
// modules using the same text with different key types never collide.
struct ContextKey {
  std::type_index type;
  std::string name;
  bool operator<(const ContextKey& o) const { return type != o.type ? type < o.type : name < o.name; }
};

class Request;
// A Handler runs on the connection's event loop and must not block it: it awaits outside
// calls and runs blocking work through async::OffLoop. The writer and the request live until
// the Task ends. When the client goes away, the outside calls the Task awaits are cancelled.
using Handler = std::function<async::Task<void>(ResponseWriter&, Request&)>;

class Request {
 public:
  std::string method;    // as received, not upper-cased
  std::string target;    // the request-target as received (path and query)
  std::string path;      // percent-decoded path
  std::string rawPath;   // path as received (still escaped)
  std::string rawQuery;  // the query as received, without "?"
  std::string host;      // the Host header, or the authority of an absolute-form target
  std::string scheme;    // of an absolute-form target, lower case; "" for the origin form
  std::string proto = "HTTP/1.1";
  HeaderMap header;
  std::string remoteAddr;                   // "host:port" of the peer
  std::map<std::string, std::string> vars;  // path variables of the matched route
  std::map<ContextKey, std::any> context;

  // Var gives a path variable, "" when the route has none of that name.
  std::string Var(const std::string& name) const;
  // Query gives the first value of the key (form-decoded, "+" as a blank), "" when absent.
  std::string Query(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
  std::vector<std::string> QueryValues(std::string_view key) const;
  // Cookie gives the value of the named cookie from the Cookie headers.
  std::optional<std::string> Cookie(std::string_view name) const;
  // Body gives the whole request body (later calls give the same text). The server has read
  // it before the handler runs; a body cut short by the client fails with "unexpected EOF".
  Result<std::string> Body();

  // Set by the server: gives the body it has read, once.
  std::function<Result<std::string>()> bodyReader;

 private:
  std::optional<std::string> body_;
};

using Middleware = std::function<Handler(Handler)>;

// QuickHandler answers at once, on the loop, a request that needs no waiting, and tells
// whether it did; when it gives false it has changed nothing that the Handler would not
// change the same way, and the request goes to the Handler. It spares such requests the
// start of a coroutine.
using QuickHandler = std::function<bool(ResponseWriter&, Request&)>;

// Immediate is an operation that answers without waiting: no outside call, no database, no
// file, only computing and writing an answer.
struct Immediate {
  std::function<void(ResponseWriter&, Request&)> fn;
};

// Service is what the server runs: quick, when set, is tried first; handler answers every
// request quick leaves.
struct Service {
  Service(Handler h = nullptr, QuickHandler q = nullptr) : handler(std::move(h)), quick(std::move(q)) {}
  Handler handler;
  QuickHandler quick;
};

// Bind turns a handler record's operation into a Handler.
template <class H>
Handler Bind(H* h, async::Task<void> (H::*op)(ResponseWriter&, Request&)) {
  return [h, op](ResponseWriter& w, Request& r) { return (h->*op)(w, r); };
}

// Error is the plain-text error reply: Content-Length dropped, Content-Type
// "text/plain; charset=utf-8", X-Content-Type-Options "nosniff", the status, then the
// message and a line break.
void Error(ResponseWriter& w, std::string_view message, int status);

// StatusText gives the reason phrase of a status code ("Not Found"), "" when unknown.
using textproto::StatusText;

}  // namespace fv::http
