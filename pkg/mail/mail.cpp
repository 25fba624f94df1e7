/*
 * Sends one letter over SMTP with a libcurl easy handle and blocks until the exchange ends. Submit
 * first refuses texts that cannot go into a command, then builds the recipient list, sets the
 * options and runs the transfer. During the transfer libcurl calls readMessage, which hands out
 * the message piece by piece from an Upload on Submit's stack. The handle and the list are owned
 * by smart pointers, so each early return frees them.
 */
#include "pkg/mail/mail.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

namespace fv::mail {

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
// command and start another.
bool unsafeLine(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// A view of the message, not a copy, with the count of bytes already handed out. pos never passes
// data.size(), so the subtraction in readMessage cannot wrap.
struct Upload {
  std::string_view data;
  size_t pos = 0;
};

// Copies as much as fits and moves on. With room for 4, a 10-byte message goes out as 4, 4 and 2
// bytes; a further call returns 0, which libcurl takes as the end.
size_t readMessage(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto* up = static_cast<Upload*>(userdata);
  size_t room = size * nitems;
  size_t n = std::min(room, up->data.size() - up->pos);
  std::memcpy(buffer, up->data.data() + up->pos, n);
  up->pos += n;
  return n;
}

}  // namespace

Status Submit(const Letter& letter) {
  const std::string& user = letter.User;
  const std::string& password = letter.Password;
  if (unsafeLine(user)) return Error("smtp: A line must not contain CR or LF");
  for (const auto& to : letter.To) {
    if (unsafeLine(to)) return Error("smtp: A line must not contain CR or LF");
  }
  // Line breaks are allowed here, since AUTH PLAIN sends the password base64-encoded; a NUL would
  // cut it short at c_str().
  if (password.find('\0') != std::string::npos) return Error("smtp: the password holds a NUL byte");

  CurlPtr curl(curl_easy_init());
  if (!curl) return Error("smtp: cannot create the mail client");

  const std::string url = "smtp://" + letter.Addr;
  const std::string from = "<" + user + ">";
  SlistPtr rcpts;
  for (const auto& to : letter.To) {
    // libcurl copies the text, so the temporary may go. On failure the old list is untouched and
    // rcpts still frees it. On success the returned head may be the pointer rcpts already holds,
    // so it is released before the reset, which would otherwise free the list in use.
    curl_slist* next = curl_slist_append(rcpts.get(), ("<" + to + ">").c_str());
    if (next == nullptr) return Error("smtp: out of memory");
    (void)rcpts.release();
    rcpts.reset(next);
  }

  Upload upload{letter.Message};
  // Starts empty so that, after a failure, a non-zero first byte shows that libcurl wrote a
  // message.
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  // Every option is checked: a letter sent without STARTTLS, without its password or to a
  // default server must never be what a refused option leads to.
  CURLcode set = CURLE_OK;
  // Keeps the latest code for refused to put into words. The || chains stop at the first refusal,
  // so that is the code reported.
  auto failed = [&set](CURLcode rc) {
    set = rc;
    return rc != CURLE_OK;
  };
  auto refused = [&set](const char* what) {
    return Error(std::string("smtp: cannot set the ") + what + ": " + curl_easy_strerror(set));
  };
  // VERIFYPEER checks the certificate's chain and VERIFYHOST at 2 checks that it names this host;
  // both are needed.
  if (failed(curl_easy_setopt(c, CURLOPT_URL, url.c_str())) ||
      failed(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp")) || failed(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L)) ||
      // STARTTLS is mandatory: a server that does not offer it gets no credentials.
      failed(curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL))) ||
      failed(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L)) ||
      failed(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L))) {
    return refused("connection");
  }
  if (!letter.CAFile.empty()) {
    if (failed(curl_easy_setopt(c, CURLOPT_CAINFO, letter.CAFile.c_str()))) return refused("connection");
  }
  if (failed(curl_easy_setopt(c, CURLOPT_USERNAME, user.c_str())) ||
      failed(curl_easy_setopt(c, CURLOPT_PASSWORD, password.c_str())) ||
      failed(curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN"))) {
    return refused("credentials");
  }
  // libcurl copies the sender's text but keeps bare pointers to the recipient list, the upload and
  // the error buffer, so these must stay alive and in place until the transfer is over.
  if (failed(curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str())) ||
      failed(curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpts.get())) || failed(curl_easy_setopt(c, CURLOPT_UPLOAD, 1L)) ||
      failed(curl_easy_setopt(c, CURLOPT_READFUNCTION, readMessage)) ||
      failed(curl_easy_setopt(c, CURLOPT_READDATA, &upload)) ||
      failed(curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(letter.Message.size()))) ||
      failed(curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf))) {
    return refused("letter");
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // The buffer's text is usually more exact than the general one for the code, which serves when
    // the buffer is empty.
    std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return Error("smtp: " + text);
  }
  return {};
}

}  // namespace fv::mail
