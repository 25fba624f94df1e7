#include "pkg/http/router.h"

#include <boost/container/small_vector.hpp>
#include <stdexcept>

#include "pkg/url/url.h"

namespace fv::http {

namespace {

// One piece of a path template: literal text, a one-segment variable or a variable that
// takes any text ("/" included, possibly empty).
struct Token {
  enum Kind { kLiteral, kSegment, kAny } kind;
  std::string text;  // literal text, or the variable's name
};

std::vector<Token> parseTemplate(const std::string& tpl) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < tpl.size()) {
    if (tpl[i] != '{') {
      auto open = tpl.find('{', i);
      if (open == std::string::npos) open = tpl.size();
      tokens.push_back({Token::kLiteral, tpl.substr(i, open - i)});
      i = open;
      continue;
    }
    auto close = tpl.find('}', i);
    if (close == std::string::npos) throw std::invalid_argument("unbalanced braces in route " + tpl);
    std::string inner = tpl.substr(i + 1, close - i - 1);
    auto colon = inner.find(':');
    std::string name = inner.substr(0, colon);
    if (name.empty()) throw std::invalid_argument("missing variable name in route " + tpl);
    if (colon == std::string::npos) {
      tokens.push_back({Token::kSegment, name});
    } else if (inner.substr(colon + 1) == ".*") {
      tokens.push_back({Token::kAny, name});
    } else {
      throw std::invalid_argument("unsupported variable pattern in route " + tpl);
    }
    i = close + 1;
  }
  return tokens;
}

// matchFrom matches tokens[t..] against the whole of path[pos..]. Variables take as much as
// they can first, backing off as needed, so the captures are the leftmost-greedy ones.
bool matchFrom(const std::vector<Token>& tokens, size_t t, std::string_view path, size_t pos,
               std::vector<std::string_view>& caps) {
  if (t == tokens.size()) return pos == path.size();
  const Token& tok = tokens[t];
  if (tok.kind == Token::kLiteral) {
    if (path.substr(pos, tok.text.size()) != tok.text) return false;
    return matchFrom(tokens, t + 1, path, pos + tok.text.size(), caps);
  }
  size_t end = path.size();
  size_t min = pos;
  if (tok.kind == Token::kSegment) {
    auto slash = path.find('/', pos);
    if (slash != std::string_view::npos) end = slash;
    if (end == pos) return false;  // one or more bytes
    min = pos + 1;
  }
  for (size_t e = end;; --e) {
    caps.push_back(path.substr(pos, e - pos));
    if (matchFrom(tokens, t + 1, path, e, caps)) return true;
    caps.pop_back();
    if (e == min) break;
  }
  return false;
}

// isClean tells, without building anything, whether CleanPath would give p unchanged.
bool isClean(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  size_t pos = 1;
  while (true) {
    size_t slash = p.find('/', pos);
    std::string_view seg = p.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;  // the last segment; "" is a kept trailing "/"
    if (seg.empty()) return false;                     // "//"
    pos = slash + 1;
  }
}

}  // namespace

struct Route {
  std::string method;
  std::vector<Token> tokens;
  Handler handler;
  std::function<void(ResponseWriter&, Request&)> now;  // set for an operation that never waits

  bool MatchPath(std::string_view path, std::map<std::string, std::string>& vars) const {
    std::vector<std::string_view> caps;
    if (!matchFrom(tokens, 0, path, 0, caps)) return false;
    size_t c = 0;
    for (const auto& tok : tokens) {
      if (tok.kind != Token::kLiteral) vars[tok.text] = std::string(caps[c++]);
    }
    return true;
  }
};

struct Router::Impl {
  bool isGroup = false;
  std::string prefix;  // the whole prefix, parents' included
  struct Entry {
    std::unique_ptr<Route> route;
    std::unique_ptr<Router> group;
  };
  std::vector<Entry> entries;
  std::vector<Middleware> middleware;

  // State of one traversal.
  struct Match {
    const Route* route = nullptr;
    boost::container::small_vector<const Impl*, 4> chain;  // routers from this one down to the route's
    std::map<std::string, std::string> vars;
    bool methodMismatch = false;
  };

  bool prefixMatches(std::string_view path) const { return path.substr(0, prefix.size()) == prefix; }

  bool match(std::string_view path, const std::string& method, Match& m) const {
    for (const auto& e : entries) {
      if (e.route) {
        // A group's routes test the group prefix first; passing the first test wipes a
        // method mismatch left by an earlier route.
        if (isGroup) {
          if (!prefixMatches(path)) continue;
          m.methodMismatch = false;
        }
        std::map<std::string, std::string> vars;
        if (!e.route->MatchPath(path, vars)) continue;
        m.methodMismatch = false;
        if (e.route->method != method) {
          m.methodMismatch = true;
          continue;
        }
        m.route = e.route.get();
        m.vars = std::move(vars);
        m.chain.push_back(this);
        return true;
      }
      const Impl& g = *e.group->impl_;
      if (!g.prefixMatches(path)) continue;
      m.methodMismatch = false;
      if (g.match(path, method, m)) {
        m.chain.push_back(this);
        return true;
      }
    }
    return false;
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;

void Router::Handle(std::string method, std::string pathTemplate, Handler handler) {
  auto route = std::make_unique<Route>();
  route->method = std::move(method);
  route->tokens = parseTemplate(impl_->prefix + pathTemplate);
  route->handler = std::move(handler);
  impl_->entries.push_back({std::move(route), nullptr});
}

void Router::Handle(std::string method, std::string pathTemplate, Immediate now) {
  Handle(std::move(method), std::move(pathTemplate), [fn = now.fn](ResponseWriter& w, Request& r) -> async::Task<void> {
    fn(w, r);
    co_return;
  });
  impl_->entries.back().route->now = std::move(now.fn);
}

Router& Router::Group(std::string prefix) {
  auto group = std::make_unique<Router>();
  group->impl_->isGroup = true;
  group->impl_->prefix = impl_->prefix + prefix;
  Router& ref = *group;
  impl_->entries.push_back({nullptr, std::move(group)});
  return ref;
}

void Router::Use(Middleware m) { impl_->middleware.push_back(std::move(m)); }

namespace {

// redirect answers 301 to the same URL with only the path cleaned: an absolute-form target
// keeps its scheme and host.
void redirect(ResponseWriter& w, const Request& r) {
  std::string location = r.scheme.empty() ? std::string() : r.scheme + "://" + r.host;
  location += url::EscapeURLPath(CleanPath(r.path));
  if (!r.rawQuery.empty() || r.target.find('?') != std::string::npos) location += "?" + r.rawQuery;
  w.Header().Set("Location", location);
  w.WriteHeader(301);
}

void notMatched(ResponseWriter& w, bool methodMismatch) {
  if (methodMismatch) {
    w.WriteHeader(405);
  } else {
    Error(w, "404 page not found", 404);
  }
}

}  // namespace

async::Task<void> Router::ServeHTTP(ResponseWriter& w, Request& r) {
  if (!isClean(r.path) && CleanPath(r.path) != r.path) {
    redirect(w, r);
    co_return;
  }

  Impl::Match m;
  if (!impl_->match(r.path, r.method, m)) {
    notMatched(w, m.methodMismatch);
    co_return;
  }

  for (auto& [k, v] : m.vars) r.vars[k] = std::move(v);
  bool wrapped = false;
  for (const Impl* router : m.chain) wrapped = wrapped || !router->middleware.empty();
  if (!wrapped) {
    co_await m.route->handler(w, r);
    co_return;
  }
  // Wrap from the route's own router outwards, so the root's middleware runs first; within
  // one router the first added is the outermost.
  Handler h = m.route->handler;
  for (const Impl* router : m.chain) {
    for (auto it = router->middleware.rbegin(); it != router->middleware.rend(); ++it) h = (*it)(h);
  }
  co_await h(w, r);
}

bool Router::ServeNow(ResponseWriter& w, Request& r) {
  if (!isClean(r.path) && CleanPath(r.path) != r.path) {
    redirect(w, r);
    return true;
  }
  Impl::Match m;
  if (!impl_->match(r.path, r.method, m)) {
    notMatched(w, m.methodMismatch);
    return true;
  }
  if (!m.route->now) return false;
  for (const Impl* router : m.chain) {
    if (!router->middleware.empty()) return false;
  }
  for (auto& [k, v] : m.vars) r.vars[k] = std::move(v);
  m.route->now(w, r);
  return true;
}

Handler Router::AsHandler() {
  return [this](ResponseWriter& w, Request& r) { return ServeHTTP(w, r); };
}

Service Router::AsService() {
  return Service(AsHandler(), [this](ResponseWriter& w, Request& r) { return ServeNow(w, r); });
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted;
  if (p.front() != '/') rooted.push_back('/');
  rooted += p;

  // Lexical cleaning of a rooted path: drop empty and "." segments, let ".." remove the
  // segment before it (never going above the root).
  std::vector<std::string_view> segs;
  std::string_view rest(rooted);
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
      continue;
    }
    segs.push_back(seg);
  }
  std::string out;
  for (auto s : segs) {
    out.push_back('/');
    out += s;
  }
  // assign(1, '/') rather than = "/": GCC 12 warns falsely (-Wrestrict) on the latter.
  if (out.empty()) out.assign(1, '/');
  if (rooted.back() == '/' && out != "/") out.push_back('/');
  return out;
}

}  // namespace fv::http
