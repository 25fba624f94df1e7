#include "pkg/services/email/email.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace fv::services {

namespace {

struct CurlDeleter {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// A NUL byte would end the text early at the C interface; CR and LF would end an SMTP
// command or a header line and start another.
bool unsafeLine(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// toCRLF turns every bare line feed into CR LF and leaves existing CR LF pairs alone.
std::string toCRLF(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 16);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out.push_back('\r');
    out.push_back(s[i]);
  }
  return out;
}

struct Upload {
  std::string_view data;
  size_t pos = 0;
};

size_t readMessage(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto* up = static_cast<Upload*>(userdata);
  size_t room = size * nitems;
  size_t n = std::min(room, up->data.size() - up->pos);
  std::memcpy(buffer, up->data.data() + up->pos, n);
  up->pos += n;
  return n;
}

}  // namespace

std::string SMTPAddr() {
  const char* v = std::getenv("SMTP_ADDR");
  if (v != nullptr && *v != '\0') return v;
  return kGmailSMTPAddr;
}

std::string BuildMessage(const std::string& from, const EmailOptions& options) {
  std::string to;
  for (size_t i = 0; i < options.To.size(); ++i) {
    if (i > 0) to.push_back(',');
    to += options.To[i];
  }
  std::string msg;
  msg += "From: " + from + "\r\n";
  msg += "To: " + to + "\r\n";
  msg += "Subject: " + options.Subject + "\r\n";
  if (options.IsHTML) {
    msg += "MIME-Version: 1.0\r\n";
    msg += "Content-Type: text/html; charset=UTF-8\r\n";
  }
  msg += "\r\n";
  msg += options.Body;
  return toCRLF(msg);
}

std::string VerificationLetter(const std::string& code) {
  return "\n"
         "    <div style=\"font-family: sans-serif; max-width: 600px; margin: 0 auto;\">\n"
         "      <h1 style=\"color: #2196f3;\">Fenvale</h1>\n"
         "      <p>Здравствуйте!</p>\n"
         "      <p>Для завершения регистрации введите этот код:</p>\n"
         "      <div style=\"background: #f5f5f5; padding: 20px; border-radius: 8px; text-align: center; "
         "font-size: 24px; letter-spacing: 4px; margin: 20px 0;\">\n"
         "        " +
         code +
         "\n"
         "      </div>\n"
         "      <p>Код действителен в течение 10 минут.</p>\n"
         "      <p>Если вы не регистрировались на нашем сайте, просто проигнорируйте это письмо.</p>\n"
         "    </div>\n"
         "  ";
}

EmailService::EmailService(const config::Config* config) : config(config) {}

Status EmailService::SendEmail(const EmailOptions& options) const {
  const std::string& user = config->GmailUser;
  const std::string& password = config->GmailPassword;
  if (user.empty() || password.empty()) return Error("Gmail credentials not configured");
  if (unsafeLine(user)) return Error("smtp: A line must not contain CR or LF");
  for (const auto& to : options.To) {
    if (unsafeLine(to)) return Error("smtp: A line must not contain CR or LF");
  }
  if (password.find('\0') != std::string::npos) return Error("smtp: the password holds a NUL byte");

  CurlPtr curl(curl_easy_init());
  if (!curl) return Error("smtp: cannot create the mail client");

  const std::string url = "smtp://" + SMTPAddr();
  const std::string message = BuildMessage(user, options);
  const std::string from = "<" + user + ">";
  SlistPtr rcpts;
  for (const auto& to : options.To) {
    curl_slist* next = curl_slist_append(rcpts.get(), ("<" + to + ">").c_str());
    if (next == nullptr) return Error("smtp: out of memory");
    (void)rcpts.release();
    rcpts.reset(next);
  }

  Upload upload{message};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  // Every option is checked: a letter sent without STARTTLS, without its password or to a
  // default server must never be what a refused option leads to.
  CURLcode set = CURLE_OK;
  auto failed = [&set](CURLcode rc) {
    set = rc;
    return rc != CURLE_OK;
  };
  auto refused = [&set](const char* what) {
    return Error(std::string("smtp: cannot set the ") + what + ": " + curl_easy_strerror(set));
  };
  if (failed(curl_easy_setopt(c, CURLOPT_URL, url.c_str())) ||
      failed(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp")) || failed(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L)) ||
      // STARTTLS is mandatory: a server that does not offer it gets no credentials.
      failed(curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL))) ||
      failed(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L)) ||
      failed(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L))) {
    return refused("connection");
  }
  if (const char* ca = std::getenv("SMTP_CA_FILE"); ca != nullptr && *ca != '\0') {
    if (failed(curl_easy_setopt(c, CURLOPT_CAINFO, ca))) return refused("connection");
  }
  if (failed(curl_easy_setopt(c, CURLOPT_USERNAME, user.c_str())) ||
      failed(curl_easy_setopt(c, CURLOPT_PASSWORD, password.c_str())) ||
      failed(curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN"))) {
    return refused("credentials");
  }
  if (failed(curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str())) ||
      failed(curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpts.get())) || failed(curl_easy_setopt(c, CURLOPT_UPLOAD, 1L)) ||
      failed(curl_easy_setopt(c, CURLOPT_READFUNCTION, readMessage)) ||
      failed(curl_easy_setopt(c, CURLOPT_READDATA, &upload)) ||
      failed(curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()))) ||
      failed(curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf))) {
    return refused("letter");
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return Error("smtp: " + text);
  }
  return {};
}

Status EmailService::SendVerificationEmail(const std::string& userEmail, const std::string& code) const {
  EmailOptions options;
  options.To = {userEmail};
  options.Subject = kVerificationSubject;
  options.Body = VerificationLetter(code);
  options.IsHTML = true;
  return SendEmail(options);
}

}  // namespace fv::services
