#pragma once

// Router: routes tried in registration order, groups with a path prefix and their own
// middleware, {name} variables (one segment) and {name:.*} (any text, "/" included), exact
// method and case-sensitive path matching, 301 to the clean path, "404 page not found", and
// 405 with an empty body only when a path matched with another method and no later route of
// the traversal passed its first test.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/http/http.h"

namespace fv::http {

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Handle registers one route: method, path template (relative to the group's prefix).
  void Handle(std::string method, std::string pathTemplate, Handler handler);
  // Handle with an operation that answers without waiting: it runs on the loop at once,
  // without a coroutine, when no middleware wraps its route.
  void Handle(std::string method, std::string pathTemplate, Immediate now);
  void Handle(std::string method, std::string pathTemplate, void (*now)(ResponseWriter&, Request&)) {
    Handle(std::move(method), std::move(pathTemplate), Immediate{now});
  }
  template <class H>
  void Handle(std::string method, std::string pathTemplate, H* h, void (H::*op)(ResponseWriter&, Request&)) {
    Handle(std::move(method), std::move(pathTemplate),
           Immediate{[h, op](ResponseWriter& w, Request& r) { (h->*op)(w, r); }});
  }
  template <class H>
  void Handle(std::string method, std::string pathTemplate, const std::unique_ptr<H>& h,
              void (H::*op)(ResponseWriter&, Request&)) {
    Handle(std::move(method), std::move(pathTemplate), h.get(), op);
  }
  // Handle with a handler record and one of its operations; the record must outlive the
  // router.
  template <class H>
  void Handle(std::string method, std::string pathTemplate, H* h, async::Task<void> (H::*op)(ResponseWriter&, Request&)) {
    Handle(std::move(method), std::move(pathTemplate), Bind(h, op));
  }
  template <class H>
  void Handle(std::string method, std::string pathTemplate, const std::unique_ptr<H>& h,
              async::Task<void> (H::*op)(ResponseWriter&, Request&)) {
    Handle(std::move(method), std::move(pathTemplate), h.get(), op);
  }
  // Group makes a sub-router that matches after this one's routes registered so far; its
  // prefix is tested first and its templates are relative to it ("" for none).
  Router& Group(std::string prefix);
  // Use adds middleware around every matched route of this router and its groups.
  void Use(Middleware m);

  // ServeHTTP dispatches a request.
  async::Task<void> ServeHTTP(ResponseWriter& w, Request& r);
  // ServeNow answers at once what needs no waiting (a redirect, 404, 405, a route of an
  // operation that never waits and no middleware) and tells whether it did.
  bool ServeNow(ResponseWriter& w, Request& r);
  // AsHandler gives ServeHTTP as a Handler (the router must outlive it).
  Handler AsHandler();
  // AsService gives ServeNow and ServeHTTP together.
  Service AsService();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// CleanPath gives the cleaned form of a path: rooted, no empty, "." or ".." segments; a
// trailing "/" is kept.
std::string CleanPath(std::string_view p);

}  // namespace fv::http
