#include "pkg/httpclient/client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/async/run.h"
#include "tests/unit/support/fake_http_server.h"

namespace fv::httpclient {
namespace {

using namespace std::chrono_literals;
using fv::testing::Conn;
using fv::testing::SeenRequest;
using fv::testing::TestServer;

// runSync is async::RunSync for a result that has no empty state (a Result): RunSync needs
// one to stand for a task that threw.
template <class T>
T runSync(async::Task<T> task) {
  std::optional<T> out;
  async::RunSync([](async::Task<T> t, std::optional<T>& o) -> async::Task<void> { o.emplace(co_await std::move(t)); }(
                                                               std::move(task), out));
  return std::move(*out);
}

bool answerOK(Conn& c, const SeenRequest& r) { return c.Answer(200, "hello " + r.target); }

// twoGets makes two calls one after the other on one loop, which share its connections.
async::Task<std::pair<Result<Response>, Result<Response>>> twoGets(Client& client, std::string a, std::string b) {
  auto first = co_await client.Get(std::move(a));
  auto second = co_await client.Get(std::move(b));
  co_return std::pair{std::move(first), std::move(second)};
}

TEST(ClientKeepAlive, TwoCallsShareOneConnection) {
  TestServer srv(answerOK);
  Client client;
  auto [a, b] = runSync(twoGets(client, srv.URL("/one"), srv.URL("/two")));
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(a->body, "hello /one");
  EXPECT_EQ(b->body, "hello /two");
  EXPECT_EQ(srv.requests().size(), 2u);
  EXPECT_EQ(srv.connections(), 1);
}

TEST(ClientKeepAlive, AnswerClosingTheConnectionIsNotReused) {
  TestServer srv([](Conn& c, const SeenRequest&) {
    c.Answer(200, "x", "Connection: close\r\n");
    return false;
  });
  Client client;
  auto [a, b] = runSync(twoGets(client, srv.URL("/a"), srv.URL("/b")));
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(srv.connections(), 2);
}

async::Task<void> countGood(Client& client, std::string url, std::shared_ptr<int> good) {
  auto r = co_await client.Get(std::move(url));
  if (r && r->status == 200) ++*good;
}

// spawnGets starts n calls of url at once on the caller's loop and counts the good answers
// once all have ended.
async::Task<int> spawnGets(Client& client, std::string url, int n) {
  auto ex = co_await async::kCurrentExecutor;
  auto good = std::make_shared<int>(0);
  auto left = std::make_shared<int>(n);
  boost::asio::steady_timer allDone(ex, boost::asio::steady_timer::time_point::max());
  for (int i = 0; i < n; ++i) {
    boost::asio::co_spawn(ex, countGood(client, url, good), [left, &allDone](std::exception_ptr) {
      if (--*left == 0) allDone.cancel();
    });
  }
  boost::system::error_code ec;
  if (*left > 0) co_await allDone.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_return *good;
}

TEST(ClientKeepAlive, ShortLivedCoroutinesShareOneConnection) {
  // Coroutines come and go on a loop; a connection outlives the one that opened it.
  TestServer srv(answerOK);
  Client client;
  auto good = runSync([&]() -> async::Task<int> {
    int n = 0;
    for (int i = 0; i < 10; ++i) n += co_await spawnGets(client, srv.URL("/x"), 1);
    co_return n;
  }());
  EXPECT_EQ(good, 10);
  EXPECT_EQ(srv.requests().size(), 10u);
  EXPECT_EQ(srv.connections(), 1);
}

TEST(ClientKeepAlive, EachLoopHasItsOwnConnections) {
  // Loops share no connection: each keeps its own pool, closed when the loop ends.
  TestServer srv(answerOK);
  Client client;
  for (int i = 0; i < 3; ++i) {
    std::thread([&] {
      auto [a, b] = runSync(twoGets(client, srv.URL("/a"), srv.URL("/b")));
      EXPECT_TRUE(a && b);
    }).join();
  }
  EXPECT_EQ(srv.requests().size(), 6u);
  EXPECT_EQ(srv.connections(), 3);
  EXPECT_TRUE(srv.WaitClosed()) << "a loop that ended left its connections open";
}

TEST(ClientKeepAlive, ManyCallsAtOnceKeepTheirConnections) {
  // More calls in flight at once than a small idle pool would keep, in rounds on one loop:
  // each round finds the connections the one before opened.
  constexpr int kAtOnce = 80;
  constexpr int kRounds = 4;
  TestServer srv([](Conn& c, const SeenRequest& r) {
    std::this_thread::sleep_for(20ms);  // so that the calls of a round overlap
    return answerOK(c, r);
  });
  Client client;
  int good = runSync([&]() -> async::Task<int> {
    int n = 0;
    for (int round = 0; round < kRounds; ++round) n += co_await spawnGets(client, srv.URL("/r"), kAtOnce);
    co_return n;
  }());
  EXPECT_EQ(good, kAtOnce * kRounds);
  EXPECT_LE(srv.connections(), kAtOnce);
}

// getInTurn makes n calls one after the other and counts the right answers.
async::Task<int> getInTurn(Client& client, const TestServer& srv, int thread, int n) {
  int good = 0;
  for (int i = 0; i < n; ++i) {
    std::string path = "/t" + std::to_string(thread) + "/" + std::to_string(i);
    auto r = co_await client.Get(srv.URL(path));
    if (r && r->status == 200 && r->body == "hello " + path) ++good;
  }
  co_return good;
}

TEST(ClientConcurrency, ManyLoopsOnOneClient) {
  // One client used from several loops at once: each loop's calls keep to its own pool.
  TestServer srv(answerOK);
  Client client(5s);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] { good += async::RunSync(getInTurn(client, srv, t, 25)); });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 200);
  // Connections are reused: far fewer than one per call.
  EXPECT_LE(srv.connections(), 16);
}

TEST(ClientRequest, PostSendsBodyAndOnlyTheCallersHeaders) {
  TestServer srv([](Conn& c, const SeenRequest&) { return c.Answer(201, "made", "X-Reply: yes\r\nx-other: 2\r\n"); });
  Client client;
  Request req;
  req.method = "POST";
  req.url = srv.URL("/items?a=1");
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}, {"X-CSRF-TOKEN", ""}};
  req.body = R"({"n":1})";
  auto r = runSync(client.Do(req));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "made");
  EXPECT_EQ(r->Header("x-reply"), "yes");
  EXPECT_EQ(r->Header("X-Other"), "2");
  EXPECT_EQ(r->Header("X-Missing"), "");

  auto got = srv.requests().at(0);
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/items?a=1");
  EXPECT_EQ(got.body, R"({"n":1})");
  EXPECT_EQ(got.header("Content-Type"), "application/json");
  EXPECT_EQ(got.header("Content-Length"), "7");
  EXPECT_EQ(got.header("Authorization"), "Bearer k");
  EXPECT_TRUE(got.has("X-CSRF-TOKEN")) << "a header with an empty value is still sent";
  EXPECT_EQ(got.header("X-CSRF-TOKEN"), "");
  EXPECT_FALSE(got.has("Accept"));
  EXPECT_FALSE(got.has("Expect"));
  EXPECT_FALSE(got.has("Accept-Encoding"));
}

TEST(ClientRequest, MethodsAndBodies) {
  TestServer srv([](Conn& c, const SeenRequest& r) { return c.Answer(200, r.method + ":" + r.body); });
  Client client;
  struct Case {
    std::string method, body, want;
    bool wantLength;
  };
  const std::vector<Case> cases = {
      {"GET", "", "GET:", false},  {"DELETE", "", "DELETE:", false}, {"DELETE", "gone", "DELETE:gone", true},
      {"PUT", "v", "PUT:v", true}, {"POST", "", "POST:", true},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.url = srv.URL("/m");
    req.body = c.body;
    auto r = runSync(client.Do(req));
    ASSERT_TRUE(r) << c.method << ": " << r.error().message();
    EXPECT_EQ(r->body, c.want);
    EXPECT_EQ(srv.requests().back().has("Content-Length"), c.wantLength) << c.method << " " << c.body;
  }
}

TEST(ClientRequest, HeaderValueWithLineBreakIsRefused) {
  TestServer srv(answerOK);
  Client client;
  auto r = runSync(client.Get(srv.URL("/"), {{"X-A", "v\r\nInjected: 1"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), kNoAnswer);
  EXPECT_EQ(r.error().message().find("Injected"), std::string::npos);
  EXPECT_TRUE(srv.requests().empty());
}

TEST(ClientRequest, OptionsCurlRefusesFailTheRequestUnsent) {
  // curl refuses texts past its input limit (8 MB) when they are set; a method or address it
  // refused must not leave the request to go out as a GET of whatever else was set.
  TestServer srv(answerOK);
  Client client;
  const std::string huge(8'000'001, 'X');
  struct Case {
    const char* name;
    std::string method, url, want;
  };
  const std::vector<Case> cases = {
      {"method", huge, srv.URL("/m"), "net/http: cannot set the method: "},
      {"address", "GET", srv.URL("/" + huge), "net/http: cannot set the request address: "},
      {"address of a POST", "POST", srv.URL("/?q=" + huge), "net/http: cannot set the request address: "},
  };
  // On one loop, so that the call after them takes the handle they gave back.
  auto results = runSync([&]() -> async::Task<std::vector<Result<Response>>> {
    std::vector<Result<Response>> out;
    for (const auto& c : cases) {
      Request req;
      req.method = c.method;
      req.url = c.url;
      req.body = "b";
      req.displayURL = "http://shown/";
      out.push_back(co_await client.Do(req));
    }
    out.push_back(co_await client.Get(srv.URL("/after")));
    co_return out;
  }());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& r = results[i];
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), kNoAnswer) << c.name;
    EXPECT_NE(r.error().message().find(std::string("\"http://shown/\": ") + c.want), std::string::npos) << c.name;
  }
  // The handle went back clean: the next call on the same client goes out as asked.
  const auto& ok = results.back();
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->body, "hello /after");
  EXPECT_EQ(srv.requests().size(), 1u);
}

// A server that redirects /r/<n> to /r/<n-1> and answers /r/0.
bool redirectChain(Conn& c, const SeenRequest& r) {
  if (r.target.rfind("/r/", 0) == 0) {
    int n = std::stoi(r.target.substr(3));
    if (n > 0) return c.Answer(302, "", "Location: /r/" + std::to_string(n - 1) + "\r\n");
    return c.Answer(200, "end " + r.method + " " + r.body);
  }
  if (r.target == "/303") return c.Answer(303, "see", "Location: /r/0\r\n");
  if (r.target == "/307") return c.Answer(307, "", "Location: /r/0\r\n");
  if (r.target == "/nowhere") return c.Answer(302, "moved?");  // no Location: the answer itself
  return c.Answer(404, "");
}

TEST(ClientRedirects, FollowsUpToTheLimit) {
  TestServer srv(redirectChain);
  Client client;
  auto r = runSync(client.Get(srv.URL("/r/9")));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "end GET ");
  EXPECT_EQ(srv.requests().size(), 10u);

  auto tooMany = runSync(client.Get(srv.URL("/r/10")));
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().kind(), kNoAnswer);
  EXPECT_EQ(tooMany.error().message(), "Get \"" + srv.URL("/r/10") + "\": stopped after 10 redirects");
}

TEST(ClientRedirects, MethodAndBodyAfterRedirect) {
  TestServer srv(redirectChain);
  Client client;
  struct Case {
    std::string method, path, want;
  };
  const std::vector<Case> cases = {
      {"POST", "/303", "end GET "},  // 301/302/303 turn a POST into a GET without body
      {"POST", "/r/1", "end GET "},
      {"POST", "/307", "end POST data"},  // 307/308 repeat it with the body
      {"PUT", "/303", "end GET "},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.url = srv.URL(c.path);
    req.body = "data";
    auto r = runSync(client.Do(req));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, c.want) << c.method << " " << c.path;
  }
}

TEST(ClientRedirects, RedirectWithoutLocationIsTheAnswer) {
  TestServer srv(redirectChain);
  Client client;
  auto r = runSync(client.Get(srv.URL("/nowhere")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->body, "moved?");
}

TEST(ClientRedirects, CredentialsStayWithTheirHost) {
  TestServer other(answerOK);
  TestServer srv([&](Conn& c, const SeenRequest& r) {
    if (r.target == "/away") return c.Answer(302, "", "Location: " + other.URL("/landed") + "\r\n");
    return c.Answer(302, "", "Location: /landed\r\n");
  });
  Client client;
  HeaderList headers = {{"Authorization", "Bearer secret"}, {"X-Keep", "1"}};
  ASSERT_TRUE(runSync(client.Get(srv.URL("/away"), headers)));
  auto landed = other.requests().at(0);
  EXPECT_FALSE(landed.has("Authorization")) << "the token went to another host";
  EXPECT_EQ(landed.header("X-Keep"), "1");

  // The same host keeps them.
  TestServer same([](Conn& c, const SeenRequest& r) {
    if (r.target == "/start") return c.Answer(302, "", "Location: /landed\r\n");
    return c.Answer(200, r.header("Authorization"));
  });
  auto r = runSync(client.Get(same.URL("/start"), headers));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "Bearer secret");
}

TEST(ClientErrors, NoAnswerWithinTheLimit) {
  TestServer srv([](Conn& c, const SeenRequest&) {
    c.Stall();
    return false;
  });
  Client client(300ms);
  auto r = runSync(client.Get(srv.URL("/slow")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), kNoAnswer);
  EXPECT_EQ(r.error().message(), "Get \"" + srv.URL("/slow") +
                                     "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
}

TEST(ClientErrors, BodyCutOffByTheLimit) {
  TestServer srv([](Conn& c, const SeenRequest&) {
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    c.Stall();
    return false;
  });
  Client client(300ms);
  auto r = runSync(client.Get(srv.URL("/half")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), kBodyRead);
  EXPECT_EQ(r.error().message(),
            "context deadline exceeded (Client.Timeout or context cancellation while reading body)");

  // Streamed, the head is handed over first and the failure comes after it.
  int status = 0;
  std::string got;
  auto st = runSync(client.Stream(
      Request{"GET", srv.URL("/half"), {}, "", ""},
      [&](int s, const HeaderList&) {
        status = s;
        return true;
      },
      [&](std::string_view piece) {
        got.append(piece);
        return true;
      }));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), kBodyRead);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(got, "partial");
}

// trickle sends a head announcing n body bytes, then the bytes one by one every gap.
bool trickle(Conn& c, size_t n, std::chrono::milliseconds gap) {
  if (!c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n")) return false;
  for (size_t i = 0; i < n; ++i) {
    std::this_thread::sleep_for(gap);
    if (!c.Send(std::string(1, static_cast<char>('a' + i % 26)))) return false;
  }
  return true;
}

TEST(ClientStallLimit, CutsOnlyWhenNothingArrives) {
  struct Case {
    const char* name;
    TestServer::Handler answer;
    bool ok;
    Error::Kind kind;
    std::string body;  // what arrived
  };
  const std::vector<Case> cases = {
      {"no head at all",
       [](Conn& c, const SeenRequest&) {
         c.Stall();
         return false;
       },
       false, kNoAnswer, ""},
      {"stops mid-body",
       [](Conn& c, const SeenRequest&) {
         c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
         c.Stall();
         return false;
       },
       false, kBodyRead, "partial"},
      // 12 bytes 100 ms apart take far longer than the limit in all, but never stall for it.
      {"slow but steady",
       [](Conn& c, const SeenRequest&) {
         trickle(c, 12, 100ms);
         c.Stall();
         return false;
       },
       true,
       {},
       "abcdefghijkl"},
  };
  for (const auto& c : cases) {
    TestServer srv(c.answer);
    Client client(0ms, 300ms);
    std::string got;
    const auto start = std::chrono::steady_clock::now();
    auto st = runSync(client.Stream(
        Request{"GET", srv.URL("/img"), {}, "", ""}, [](int, const HeaderList&) { return true; },
        [&](std::string_view piece) {
          got.append(piece);
          return true;
        }));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got, c.body) << c.name;
    if (c.ok) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
      EXPECT_GT(took, 1s) << c.name << ": the trickle was not sent whole";
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().kind(), c.kind) << c.name;
    const std::string cause = "net/http: no byte received for 300ms";
    EXPECT_EQ(st.error().message(), c.kind == kNoAnswer ? "Get \"" + srv.URL("/img") + "\": " + cause : cause)
        << c.name;
    EXPECT_GE(took, 300ms) << c.name;
  }
}

TEST(ClientErrors, ConnectionDroppedMidBody) {
  TestServer srv([](Conn& c, const SeenRequest&) {
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    return false;  // closes the connection
  });
  Client client;
  auto r = runSync(client.Get(srv.URL("/cut")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), kBodyRead);
  EXPECT_EQ(r.error().message(), "unexpected EOF");
}

// Do keeps at most its bound of a body: a byte more fails the call as a body read, however
// the body is framed, and the connection is not used again.
TEST(ClientErrors, BodyPastTheBoundFailsDo) {
  struct Case {
    const char* name;
    std::string answer;
    size_t bound;
    bool ok;
  };
  auto withLength = [](size_t n) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" + std::string(n, 'x');
  };
  auto chunked = [](size_t n) {
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::to_string(n / 2) + "\r\n" +
           std::string(n / 2, 'x') + "\r\n" + std::to_string(n - n / 2) + "\r\n" + std::string(n - n / 2, 'y') +
           "\r\n0\r\n\r\n";
  };
  const std::vector<Case> cases = {
      {"exactly the bound", withLength(1000), 1000, true},
      {"one byte past it", withLength(1001), 1000, false},
      {"far past it", withLength(1 << 20), 1000, false},
      {"chunked, within", chunked(10), 10, true},
      {"chunked, past it in the second chunk", chunked(11), 10, false},
      {"past the default bound", withLength(kMaxBodyBytes + 1), kMaxBodyBytes, false},
  };
  for (const auto& c : cases) {
    TestServer srv([&c](Conn& conn, const SeenRequest&) { return conn.Send(c.answer); });
    Client client;
    auto results = runSync([&]() -> async::Task<std::vector<Result<Response>>> {
      std::vector<Result<Response>> out;
      for (int call = 0; call < 2; ++call) {
        Request req{"GET", srv.URL("/big"), {}, "", ""};
        if (c.bound == kMaxBodyBytes) {
          out.push_back(co_await client.Do(req));
        } else {
          out.push_back(co_await client.Do(req, c.bound));
        }
      }
      co_return out;
    }());
    for (const auto& r : results) {
      if (c.ok) {
        ASSERT_TRUE(r) << c.name << ": " << r.error().message();
        EXPECT_EQ(r->body.size(), c.bound) << c.name;
      } else {
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), kBodyRead) << c.name;
        EXPECT_EQ(r.error().message(), "http: answer body larger than " + std::to_string(c.bound) + " bytes") << c.name;
      }
    }
    EXPECT_EQ(srv.connections(), c.ok ? 1 : 2) << c.name;
  }
}

TEST(ClientErrors, TextsOfCallsWithoutAnswer) {
  TestServer closer([](Conn&, const SeenRequest&) { return false; });
  int closed = fv::testing::ClosedPort();
  std::string refused = "http://127.0.0.1:" + std::to_string(closed) + "/x";
  struct Case {
    std::string method, url, want;
  };
  const std::vector<Case> cases = {
      {"GET", refused,
       "Get \"" + refused + "\": dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: connection refused"},
      {"POST", refused,
       "Post \"" + refused + "\": dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: connection refused"},
      {"DELETE", refused,
       "Delete \"" + refused + "\": dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: connection refused"},
      {"GET", closer.URL("/eof"), "Get \"" + closer.URL("/eof") + "\": EOF"},
      {"GET", "vibix.org/api", "Get \"vibix.org/api\": unsupported protocol scheme \"\""},
      {"GET", "ftp://127.0.0.1/x", "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"GET", "http:///x", "Get \"http:///x\": http: no Host in request URL"},
  };
  Client client;
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.url = c.url;
    auto r = runSync(client.Do(req));
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().kind(), kNoAnswer) << c.url;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(ClientErrors, DisplayURLHidesTheToken) {
  int closed = fv::testing::ClosedPort();
  std::string base = "http://127.0.0.1:" + std::to_string(closed);
  Client client;
  auto r = runSync(client.Get(base + "/?token=SECRET123&imdb=tt1", {}, base + "/?token=&imdb=tt1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"" + base + "/?token=&imdb=tt1\": dial tcp 127.0.0.1:" + std::to_string(closed) +
                                     ": connect: connection refused");
  EXPECT_EQ(r.error().message().find("SECRET123"), std::string::npos);

  // Also when the address does not parse.
  auto bad = runSync(client.Get("http://x:bad/?key=SECRET123", {}, "http://x:bad/?key="));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), kBadURL);
  EXPECT_EQ(bad.error().message().find("SECRET123"), std::string::npos);
  EXPECT_NE(bad.error().message().find("http://x:bad/?key="), std::string::npos);
}

TEST(ClientErrors, PasswordInAddressIsHidden) {
  int closed = fv::testing::ClosedPort();
  Client client;
  auto r = runSync(client.Get("http://user:pw123@127.0.0.1:" + std::to_string(closed) + "/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().find("pw123"), std::string::npos);
  EXPECT_NE(r.error().message().find("user:***@"), std::string::npos);
}

TEST(ClientStream, PiecesUntilTheCallerStops) {
  std::atomic<bool> peerGone{false};
  TestServer srv([&](Conn& c, const SeenRequest&) {
    c.Send("HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nTransfer-Encoding: chunked\r\n\r\n");
    std::string chunk(1024, 'x');
    // Far more than anyone reads: the server goes on until the client hangs up.
    for (int i = 0; i < 200000; ++i) {
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
      if (!c.Send(std::string(size) + chunk + "\r\n")) {
        peerGone = true;
        return false;
      }
    }
    return false;
  });
  Client client;
  int pieces = 0;
  std::string contentType;
  auto st = runSync(client.Stream(
      Request{"GET", srv.URL("/big"), {}, "", ""},
      [&](int status, const HeaderList& headers) {
        EXPECT_EQ(status, 200);
        for (const auto& [k, v] : headers) {
          if (k == "Content-Type") contentType = v;
        }
        return true;
      },
      [&](std::string_view piece) {
        EXPECT_FALSE(piece.empty());
        return ++pieces < 3;
      }));
  EXPECT_TRUE(st) << "a stop asked for is not an error";
  EXPECT_EQ(pieces, 3);
  EXPECT_EQ(contentType, "image/jpeg");
  EXPECT_TRUE(srv.WaitClosed());
  EXPECT_TRUE(peerGone.load());
}

TEST(ClientStream, StopAtTheHeadReadsNoBody) {
  TestServer srv([](Conn& c, const SeenRequest&) { return c.Answer(404, "not wanted"); });
  Client client;
  int status = 0;
  bool data = false;
  auto st = runSync(client.Stream(
      Request{"GET", srv.URL("/missing"), {}, "", ""},
      [&](int s, const HeaderList&) {
        status = s;
        return false;
      },
      [&](std::string_view) {
        data = true;
        return true;
      }));
  EXPECT_TRUE(st);
  EXPECT_EQ(status, 404);
  EXPECT_FALSE(data);
}

// Read with kSettle: what is short and already there is taken (the connection stays for the
// next call), anything else ends the call at once, and the call succeeds either way without
// handing over more pieces.
TEST(ClientRead, SettleTakesOnlyAShortRestThatIsThere) {
  struct Case {
    const char* name;
    std::function<bool(Conn&)> answer;
    bool atHead;  // settle at the head, else after the first piece
    int wantConnections;
  };
  const Case cases[] = {
      {"short body, at the head", [](Conn& c) { return c.Answer(404, std::string(100, 'x')); }, true, 1},
      {"body over the bound, at the head", [](Conn& c) { return c.Answer(404, std::string(5000, 'x')); }, true, 2},
      {"rest that never comes",
       [](Conn& c) {
         c.Send("HTTP/1.1 500 X\r\nContent-Length: 100\r\n\r\nabc");
         c.Stall();
         return false;
       },
       true, 2},
      {"rest cut short", [](Conn& c) { return c.Send("HTTP/1.1 500 X\r\nContent-Length: 100\r\n\r\nabc") && false; },
       true, 2},
      {"after the first piece, rest never comes",
       [](Conn& c) {
         c.Send("HTTP/1.1 200 X\r\nContent-Length: 100\r\n\r\nabc");
         c.Stall();
         return false;
       },
       false, 2},
      {"after the first piece, nothing left", [](Conn& c) { return c.Answer(200, "abc"); }, false, 1},
  };
  for (const auto& c : cases) {
    TestServer srv([&c](Conn& conn, const SeenRequest&) { return c.answer(conn); });
    Client client;
    auto results = runSync([&]() -> async::Task<std::vector<std::pair<Status, int>>> {
      std::vector<std::pair<Status, int>> out;
      for (int call = 0; call < 2; ++call) {
        int pieces = 0;
        // Named: g++ 12 destroys a braced temporary inside a co_await expression twice.
        Request req{"GET", srv.URL("/x"), {}, "", ""};
        std::function<Next(int, const HeaderList&)> onHead = [&](int, const HeaderList&) {
          return c.atHead ? Next::kSettle : Next::kMore;
        };
        std::function<Next(std::string_view)> onData = [&](std::string_view) {
          ++pieces;
          return Next::kSettle;
        };
        auto st = co_await client.Read(req, onHead, onData);
        out.emplace_back(std::move(st), pieces);
      }
      co_return out;
    }());
    for (const auto& [st, pieces] : results) {
      EXPECT_TRUE(st) << c.name << ": " << (st ? "" : st.error().message());
      EXPECT_EQ(pieces, c.atHead ? 0 : 1) << c.name;
    }
    EXPECT_EQ(srv.connections(), c.wantConnections) << c.name;
  }
}

TEST(ClientStream, RedirectBodiesAreNotHandedOver) {
  TestServer srv(redirectChain);
  Client client;
  std::string got;
  int heads = 0;
  auto st = runSync(client.Stream(
      Request{"GET", srv.URL("/303"), {}, "", ""},
      [&](int, const HeaderList&) {
        ++heads;
        return true;
      },
      [&](std::string_view piece) {
        got.append(piece);
        return true;
      }));
  ASSERT_TRUE(st);
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(got, "end GET ");
}

// threadCount is the number of threads of this process.
int threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// descriptorCount is the number of descriptors this process has open.
int descriptorCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// HoldingServer is a stand-in on one thread that holds every request until `hold` of them are
// waiting at once, runs whenHeld, then answers them all ("ok", keep-alive).
class HoldingServer {
 public:
  HoldingServer(int hold, std::function<void()> whenHeld) : hold_(hold), whenHeld_(std::move(whenHeld)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listenFd_, 1024);
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HoldingServer() {
    stop_ = true;
    thread_.join();
    for (auto& c : conns_) ::close(c.fd);
    ::close(listenFd_);
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int connections() const { return accepted_.load(); }
  // WaitAllClosed waits until the peer has closed every connection.
  bool WaitAllClosed(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (open_.load() > 0 || accepted_.load() == 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

 private:
  struct Peer {
    int fd;
    std::string buf;
    int waiting = 0;  // requests read and not yet answered
  };
  void serve() {
    while (!stop_) {
      std::vector<pollfd> fds{{listenFd_, POLLIN, 0}};
      for (auto& c : conns_) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int fd;
        while ((fd = ::accept(listenFd_, nullptr, nullptr)) >= 0) {
          conns_.push_back({fd, "", 0});
          ++accepted_;
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        Peer& c = conns_[i - 1];
        char tmp[4096];
        ssize_t n = ::recv(c.fd, tmp, sizeof tmp, MSG_DONTWAIT);
        if (n <= 0) {
          ::close(c.fd);
          c.fd = -1;
          continue;
        }
        c.buf.append(tmp, static_cast<size_t>(n));
        for (size_t end; (end = c.buf.find("\r\n\r\n")) != std::string::npos;) {
          c.buf.erase(0, end + 4);
          ++c.waiting;
          ++waiting_;
        }
      }
      std::erase_if(conns_, [](const Peer& c) { return c.fd < 0; });
      open_ = static_cast<int>(conns_.size());
      if (waiting_ < hold_) continue;
      whenHeld_();
      for (auto& c : conns_) {
        for (; c.waiting > 0; --c.waiting) {
          std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
          (void)::send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
      }
      waiting_ = 0;
    }
  }

  const int hold_;
  std::function<void()> whenHeld_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  int waiting_ = 0;
  std::vector<Peer> conns_;
  std::thread thread_;  // last: it starts once the rest is made
};

TEST(ClientLoop, ManyWaitingCallsOnOneThread) {
  // Every call waits until all of them have arrived at the stand-in, so they are all in
  // flight at once on the one thread that runs the loop.
  constexpr int kCalls = 200;
  std::atomic<int> threadsHeld{0}, descriptorsHeld{0};
  HoldingServer srv(kCalls, [&] {
    threadsHeld = threadCount();
    descriptorsHeld = descriptorCount();
  });
  const int threadsBefore = threadCount();
  const int descriptorsBefore = descriptorCount();
  Client client;
  auto [first, second] = runSync([&]() -> async::Task<std::pair<int, int>> {
    int a = co_await spawnGets(client, srv.URL("/wait"), kCalls);
    int b = co_await spawnGets(client, srv.URL("/wait"), kCalls);
    co_return std::pair{a, b};
  }());
  EXPECT_EQ(first, kCalls);
  EXPECT_EQ(second, kCalls);
  // The second round found the connections of the first open on the loop.
  EXPECT_EQ(srv.connections(), kCalls);
  // No thread per waiting call (a literal address needs no resolver thread).
  EXPECT_EQ(threadsHeld.load(), threadsBefore);
  // One descriptor per waiting call on our side; the stand-in holds the other end of each.
  // The few left over are the loop's own (its poller, timer and wake-up) and curl's.
  const int ours = descriptorsHeld.load() - descriptorsBefore - kCalls;
  EXPECT_GE(ours, kCalls);
  EXPECT_LE(ours, kCalls + 8);
  std::printf("waiting calls: %d, threads %d -> %d, descriptors of the client %d\n", kCalls, threadsBefore,
              threadsHeld.load(), ours);
}

TEST(ClientLoop, QuietLoopClosesABurstsConnections) {
  // More connections than a loop keeps for long, opened at once; the loop then runs on with
  // nothing to do, as a server's does between bursts.
  constexpr int kBurst = 80;
  HoldingServer srv(kBurst, [] {});
  Client client;
  boost::asio::io_context ioc;
  auto guard = boost::asio::make_work_guard(ioc);
  std::thread loop([&] { ioc.run(); });
  std::promise<int> good;
  boost::asio::co_spawn(ioc, spawnGets(client, srv.URL("/burst"), kBurst),
                        [&](std::exception_ptr, int n) { good.set_value(n); });
  EXPECT_EQ(good.get_future().get(), kBurst);
  EXPECT_TRUE(srv.WaitAllClosed(60s)) << "a quiet loop kept a burst's connections";
  guard.reset();
  loop.join();
}

// getInto awaits one call, then one more step of the loop: a cancelled coroutine's next
// co_await throws.
async::Task<void> getInto(Client& client, std::string url, bool anyCancellation, std::optional<Result<Response>>& got,
                          bool& threwAfter) {
  if (anyCancellation) {
    co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::enable_total_cancellation());
  }
  got.emplace(co_await client.Get(std::move(url)));
  try {
    co_await boost::asio::post(co_await async::kCurrentExecutor, boost::asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    threwAfter = e.code() == boost::asio::error::operation_aborted;
  }
}

TEST(ClientCancel, CancelledCallEndsAtOnceAndDropsItsConnection) {
  using boost::asio::cancellation_type;
  struct Case {
    const char* name;
    cancellation_type type;
    bool headFirst;  // the stand-in sends the head and part of the body before the cancel
  };
  const std::vector<Case> cases = {
      {"terminal, waiting for the head", cancellation_type::terminal, false},
      {"terminal, mid-body", cancellation_type::terminal, true},
      {"partial, waiting for the head", cancellation_type::partial, false},
      {"total, mid-body", cancellation_type::total, true},
  };
  for (const auto& c : cases) {
    boost::asio::io_context ioc;
    boost::asio::cancellation_signal cancel;
    TestServer srv([&](Conn& conn, const SeenRequest&) {
      if (c.headFirst) conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
      // The call is in flight now: cancel it from the loop, then wait for the client to hang up.
      boost::asio::post(ioc, [&] { cancel.emit(c.type); });
      conn.Stall();
      return false;
    });
    // The time limit only stops a broken cancellation from waiting forever.
    Client client(20s);
    std::optional<Result<Response>> got;
    bool threwAfter = false;
    boost::asio::co_spawn(ioc,
                          getInto(client, srv.URL("/never"), c.type != cancellation_type::terminal, got, threwAfter),
                          boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::detached));
    ioc.run();
    ASSERT_TRUE(got.has_value()) << c.name;
    ASSERT_FALSE(*got) << c.name;
    if (c.headFirst) {
      EXPECT_EQ(got->error().kind(), kBodyRead) << c.name;
      EXPECT_EQ(got->error().message(), "context canceled") << c.name;
    } else {
      EXPECT_EQ(got->error().kind(), kNoAnswer) << c.name;
      EXPECT_EQ(got->error().message(), "Get \"" + srv.URL("/never") + "\": context canceled") << c.name;
    }
    EXPECT_TRUE(threwAfter) << c.name;
    EXPECT_TRUE(srv.WaitClosed()) << c.name << ": the connection of a cancelled call stayed open";
  }
}

TEST(ClientCancel, LoopDestroyedWithCallsInFlight) {
  std::atomic<int> arrived{0};
  boost::asio::io_context* loop = nullptr;
  TestServer srv([&](Conn& conn, const SeenRequest& r) {
    if (r.path == "/body") conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'x'));
    if (++arrived == 2) boost::asio::post(*loop, [&] { loop->stop(); });
    conn.Stall();
    return false;
  });
  Client client;
  {
    boost::asio::io_context ioc;
    loop = &ioc;
    boost::asio::co_spawn(ioc, getInTurn(client, srv, 0, 1), boost::asio::detached);
    // A stream held back by a receiver that never has room.
    auto never = [&ioc]() -> async::Task<void> {
      boost::asio::steady_timer forever(ioc, boost::asio::steady_timer::time_point::max());
      co_await forever.async_wait(boost::asio::use_awaitable);
    };
    boost::asio::co_spawn(ioc,
                          client.Stream(
                              Request{"GET", srv.URL("/body"), {}, "", ""}, [](int, const HeaderList&) { return true; },
                              [](std::string_view) { return true; }, Pace{[] { return true; }, never}),
                          boost::asio::detached);
    ioc.run();
    EXPECT_EQ(arrived.load(), 2);
  }  // destroyed with both calls waiting
  EXPECT_TRUE(srv.WaitClosed());
}

// The receiver is full after some pieces: nothing more is read from the connection until its
// room() task has ended, while the stand-in goes on sending as long as it can.
TEST(ClientPace, FullReceiverHoldsTheAnswerBack) {
  constexpr size_t kBody = 48 << 20;  // far more than the sockets between us can buffer
  std::atomic<size_t> sent{0};
  TestServer srv([&](Conn& c, const SeenRequest&) {
    if (!c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n")) return false;
    std::string block(64 << 10, 0);
    for (size_t off = 0; off < kBody; off += block.size()) {
      for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + (off + i) % 26);
      if (!c.Send(block)) return false;
      sent += block.size();
    }
    return true;
  });
  // A stall limit far shorter than a room wait: time held back does not count as a stall.
  constexpr auto kStall = 200ms;
  Client client(0ms, kStall);
  size_t got = 0, pieces = 0, rooms = 0;
  bool intact = true, inRoom = false, readInRoom = false, offLoop = false;
  std::thread::id loopThread;
  std::function<bool(std::string_view)> onData = [&](std::string_view piece) {
    readInRoom = readInRoom || inRoom;
    offLoop = offLoop || std::this_thread::get_id() != loopThread;
    for (size_t i = 0; i < piece.size(); ++i) intact = intact && piece[i] == static_cast<char>('a' + (got + i) % 26);
    got += piece.size();
    ++pieces;
    return true;
  };
  Pace pace{[&] { return pieces == 1 || pieces == 200 || pieces == 1000; },
            [&]() -> async::Task<void> {
              ++rooms;
              inRoom = true;
              // Wait until the stand-in can send no more (nothing is read), and for longer
              // than the stall limit.
              boost::asio::steady_timer tick(co_await async::kCurrentExecutor);
              const auto start = std::chrono::steady_clock::now();
              size_t last = SIZE_MAX;
              while (sent.load() != last || std::chrono::steady_clock::now() - start < 2 * kStall) {
                last = sent.load();
                tick.expires_after(50ms);
                co_await tick.async_wait(boost::asio::use_awaitable);
              }
              inRoom = false;
            }};
  auto st = runSync([&]() -> async::Task<Status> {
    loopThread = std::this_thread::get_id();
    Request req{"GET", srv.URL("/big"), {}, "", ""};
    std::function<bool(int, const HeaderList&)> onHead = [](int, const HeaderList&) { return true; };
    co_return co_await client.Stream(req, onHead, onData, pace);
  }());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(rooms, 3u);
  EXPECT_FALSE(readInRoom) << "a piece was read while the receiver was full";
  EXPECT_FALSE(offLoop) << "a callback ran off the loop's thread";
  EXPECT_EQ(got, kBody);
  EXPECT_TRUE(intact);
}

TEST(ParseURL, AcceptsWhatTheStandardParserAccepts) {
  struct Case {
    std::string raw, scheme, host, hostname, port, path, query;
  };
  const std::vector<Case> cases = {
      {"https://vibix.org", "https", "vibix.org", "vibix.org", "", "", ""},
      {"HTTP://Host:8080/a%20b?x=1&y", "http", "Host:8080", "Host", "8080", "/a b", "x=1&y"},
      {"http://[::1]:9/p", "http", "[::1]:9", "::1", "9", "/p", ""},
      {"vibix.org/api/v1", "", "", "", "", "vibix.org/api/v1", ""},
      {"http://u:p@h/", "http", "h", "h", "", "/", ""},
      {"http://h//api", "http", "h", "h", "", "//api", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.raw);
    ASSERT_TRUE(u) << c.raw << ": " << u.error().message();
    EXPECT_EQ(u->Scheme, c.scheme) << c.raw;
    EXPECT_EQ(u->Host, c.host) << c.raw;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.raw;
    EXPECT_EQ(u->Port(), c.port) << c.raw;
    EXPECT_EQ(u->Path, c.path) << c.raw;
    EXPECT_EQ(u->RawQuery, c.query) << c.raw;
  }
}

TEST(ParseURL, RefusesWithTheStandardTexts) {
  struct Case {
    std::string raw, want;
  };
  const std::vector<Case> cases = {
      {"http://a b.com/", R"(parse "http://a b.com/": invalid character " " in host name)"},
      {"http://host:abc/x", R"(parse "http://host:abc/x": invalid port ":abc" after host)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/%4", R"(parse "http://h/%4": invalid URL escape "%4")"},
      {"://vibix.org", R"(parse "://vibix.org": missing protocol scheme)"},
      {"1http://x", R"(parse "1http://x": first path segment in URL cannot contain colon)"},
      {"http://h/\x01", R"(parse "http://h/\x01": net/url: invalid control character in URL)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://a{b}/", R"(parse "http://a{b}/": invalid character "{" in host name)"},
      {"http://h/#%zz", R"(parse "http://h/#%zz": invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.raw);
    ASSERT_FALSE(u) << c.raw;
    EXPECT_EQ(u.error().kind(), kBadURL);
    EXPECT_EQ(u.error().message(), c.want);
  }
}

}  // namespace
}  // namespace fv::httpclient
