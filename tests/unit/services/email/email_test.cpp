#include "pkg/services/email/email.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/async/run.h"
#include "pkg/httpclient/client.h"
#include "pkg/tasks/tasks.h"

namespace fv::services {
namespace {

// The letters' exchanges run on the blocking pool; as in main, the TLS library is set up
// before the pool's first thread, so that its exit-time cleanup comes after the pool's.
const httpclient::Global kCurl;

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

TEST(Message, HeadersBlankLineAndBody) {
  EmailOptions o;
  o.To = {"a@example.com", "b@example.com"};
  o.Subject = "Подтверждение регистрации Fenvale";
  o.Body = "<p>hi</p>";
  o.IsHTML = true;
  EXPECT_EQ(BuildMessage("me@gmail.com", o),
            "From: me@gmail.com\r\nTo: a@example.com,b@example.com\r\n"
            "Subject: Подтверждение регистрации Fenvale\r\nMIME-Version: 1.0\r\n"
            "Content-Type: text/html; charset=UTF-8\r\n\r\n<p>hi</p>");
  o.IsHTML = false;
  EXPECT_EQ(BuildMessage("me@gmail.com", o).find("MIME-Version"), std::string::npos);
}

TEST(Message, EveryLineEndGoesOutAsCRLF) {
  EmailOptions o;
  o.To = {"a@example.com"};
  o.Body = "one\ntwo\r\nthree\n";
  const std::string msg = BuildMessage("me@gmail.com", o);
  EXPECT_NE(msg.find("\r\n\r\none\r\ntwo\r\nthree\r\n"), std::string::npos);
  EXPECT_EQ(msg.find("\r\r"), std::string::npos);
  EXPECT_EQ(count(msg, "\n"), count(msg, "\r\n"));
}

TEST(Letter, CodeStandsOnceAndLayoutIsFixed) {
  const std::string letter = VerificationLetter("482913");
  EXPECT_EQ(count(letter, "482913"), 1u);
  EXPECT_EQ(letter.rfind("\n    <div style=\"font-family: sans-serif; max-width: 600px; margin: 0 auto;\">", 0), 0u);
  EXPECT_NE(letter.find("<h1 style=\"color: #2196f3;\">Fenvale</h1>"), std::string::npos);
  EXPECT_NE(letter.find("background: #f5f5f5; padding: 20px; border-radius: 8px; text-align: center; "
                        "font-size: 24px; letter-spacing: 4px; margin: 20px 0;"),
            std::string::npos);
  EXPECT_NE(letter.find("10 минут"), std::string::npos);
  EXPECT_EQ(letter.find('\r'), std::string::npos);  // bare line feeds in the template
  // nothing but the code varies
  std::string other = VerificationLetter("100000");
  EXPECT_EQ(other.size(), letter.size());
  other.replace(other.find("100000"), 6, "482913");
  EXPECT_EQ(other, letter);
}

// A listening socket nobody answers on: tells whether the sender dialled it at all.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { Close(); }
  // Close stops listening; connections not yet accepted are refused.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int Port() const { return port_; }
  bool Dialled(int waitMillis = 0) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, waitMillis) > 0;
  }
  int Accept() const { return ::accept(fd_, nullptr, nullptr); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// accountAt gives settings that send as a Gmail account through the server at l.
config::Config accountAt(const Listener& l, const std::string& password) {
  config::Config cfg;
  cfg.Outside.SMTPAddr = "127.0.0.1:" + std::to_string(l.Port());
  cfg.GmailUser = "me@gmail.com";
  cfg.GmailPassword = password;
  return cfg;
}

TEST(Send, RefusedBeforeAnyConnection) {
  Listener l;
  struct Case {
    const char* name;
    std::string user, password, to;
    std::string want;
  };
  const Case cases[] = {
      {"no user", "", "pw", "a@example.com", "Gmail credentials not configured"},
      {"no password", "me@gmail.com", "", "a@example.com", "Gmail credentials not configured"},
      {"line break in recipient", "me@gmail.com", "pw", "a@example.com\r\nRCPT TO:<x@evil>",
       "smtp: A line must not contain CR or LF"},
      {"line feed in recipient", "me@gmail.com", "pw", "a@example.com\nBcc: x@evil",
       "smtp: A line must not contain CR or LF"},
      {"line break in sender", "me@gmail.com\r\nX: y", "pw", "a@example.com", "smtp: A line must not contain CR or LF"},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.Outside.SMTPAddr = "127.0.0.1:" + std::to_string(l.Port());
    cfg.GmailUser = c.user;
    cfg.GmailPassword = c.password;
    EmailService svc(&cfg);
    auto st = async::RunSync(svc.SendVerificationEmail(c.to, "123456"));
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
  }
  EXPECT_FALSE(l.Dialled());
}

TEST(Send, OptionsCurlRefusesStopTheLetterUnsent) {
  // curl refuses texts past its input limit (8 MB); a refused password must not leave the
  // letter to go out with no password, nor a refused address to a default server.
  Listener l;
  const std::string local = "127.0.0.1:" + std::to_string(l.Port());
  const std::string huge(8'000'001, 'x');
  struct Case {
    const char* name;
    std::string addr, user, password, want;
  };
  const Case cases[] = {
      {"password", local, "me@gmail.com", huge, "smtp: cannot set the credentials: "},
      {"user", local, huge + "@gmail.com", "pw", "smtp: cannot set the credentials: "},
      {"server address", local + "/" + huge, "me@gmail.com", "pw", "smtp: cannot set the connection: "},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.Outside.SMTPAddr = c.addr;
    cfg.GmailUser = c.user;
    cfg.GmailPassword = c.password;
    EmailService svc(&cfg);
    auto st = async::RunSync(svc.SendVerificationEmail("a@example.com", "123456"));
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message().rfind(c.want, 0), 0u) << c.name << ": " << st.error().message().substr(0, 200);
  }
  EXPECT_FALSE(l.Dialled());
}

TEST(Send, MailServerAddress) {
  // Gmail's submission service unless the configuration names another (SMTP_ADDR).
  EXPECT_EQ(config::Config{}.Outside.SMTPAddr, "smtp.gmail.com:587");
  EXPECT_EQ(config::Config{}.Outside.SMTPCAFile, "");
}

TEST(Send, ServerWithoutTLSGetsNoCredentials) {
  // A plain-text greeting with no STARTTLS on offer: the sender must stop before AUTH.
  Listener l;
  const config::Config cfg = accountAt(l, "app-password");
  EmailService svc(&cfg);
  std::string seen;
  std::thread server([&] {
    if (!l.Dialled(5000)) return;
    int fd = l.Accept();
    auto say = [&](std::string_view text) { (void)::write(fd, text.data(), text.size()); };
    say("220 plain.example ESMTP\r\n");
    std::string pending;
    char buf[1024];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
      seen.append(buf, static_cast<size_t>(n));
      pending.append(buf, static_cast<size_t>(n));
      for (size_t eol; (eol = pending.find("\r\n")) != std::string::npos; pending.erase(0, eol + 2)) {
        const std::string line = pending.substr(0, eol);
        if (line.rfind("EHLO", 0) == 0)
          say("250-plain.example\r\n250 AUTH PLAIN\r\n");
        else if (line == "QUIT")
          say("221 bye\r\n");
        else
          say("502 not here\r\n");
      }
    }
    ::close(fd);
  });
  auto st = async::RunSync(svc.SendVerificationEmail("a@example.com", "123456"));
  server.join();
  EXPECT_FALSE(st.has_value());
  EXPECT_NE(seen.find("EHLO"), std::string::npos) << seen;  // it did talk to this server
  EXPECT_EQ(seen.find("AUTH"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("MAIL FROM"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("app-password"), std::string::npos) << seen;
}

async::Task<void> sendInto(const EmailService& svc, Status& out) {
  out = co_await svc.SendVerificationEmail("a@example.com", "123456");
}

TEST(Send, LettersInFlightDoNotWaitForEachOther) {
  // Each exchange holds a thread of the blocking pool while the loop goes on; a server that
  // keeps its greeting back until every letter has connected sees them all at once only if
  // none waits behind another.
  constexpr size_t kLetters = 4;
  Listener l;
  const config::Config cfg = accountAt(l, "pw");
  EmailService svc(&cfg);
  size_t together = 0;
  std::thread server([&] {
    std::vector<int> fds;
    // The wait only ends a broken run; a working one has every letter here at once.
    while (fds.size() < kLetters && l.Dialled(10000)) fds.push_back(l.Accept());
    together = fds.size();
    l.Close();
    for (int fd : fds) ::close(fd);
  });
  std::vector<Status> results(kLetters);
  async::RunSync([&]() -> async::Task<void> {
    tasks::Group group(co_await async::kCurrentExecutor);
    for (auto& st : results) group.Spawn(sendInto(svc, st));
    co_await group.Wait();
  }());
  server.join();
  EXPECT_EQ(together, kLetters);
  for (const auto& st : results) EXPECT_FALSE(st.has_value());  // the server hung up on each
}

}  // namespace
}  // namespace fv::services
