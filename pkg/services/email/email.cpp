/*
 * Builds letters as raw mail text and hands them to the SMTP client. SendVerificationEmail fills
 * in the options and passes them to SendEmail, which checks the credentials, has BuildMessage
 * assemble headers and body, and submits the result off the event loop.
 */
#include "pkg/services/email/email.h"

#include <string_view>

#include "pkg/mail/mail.h"

namespace fv::services {

namespace {

// toCRLF turns every bare line feed into CR LF and leaves existing CR LF pairs alone.
std::string toCRLF(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 16);
  for (size_t i = 0; i < s.size(); ++i) {
    // A line feed gains a CR only when none precedes it: "a\nb" becomes "a\r\nb", while "a\r\nb"
    // stays as it is. The test for i == 0 comes first so that s[i - 1] never reads before the
    // start.
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out.push_back('\r');
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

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
  // This empty line ends the headers; a header added after it would become part of the body.
  msg += "\r\n";
  msg += options.Body;
  // Converting the whole message at the end also covers bodies written with bare line feeds, such
  // as VerificationLetter's.
  return toCRLF(msg);
}

std::string VerificationLetter(const std::string& code) {
  // The ten-minute validity is fixed wording, so a change to the code's lifetime has to be made
  // here as well.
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

// The pointer is borrowed: it must not be null and must outlive the service.
EmailService::EmailService(const config::Config* config) : config(config) {}

async::Task<Status> EmailService::SendEmail(const EmailOptions& options) const {
  const std::string& user = config->GmailUser;
  const std::string& password = config->GmailPassword;
  if (user.empty() || password.empty()) co_return Error("Gmail credentials not configured");
  mail::Letter letter;
  letter.Addr = config->Outside.SMTPAddr;
  letter.CAFile = config->Outside.SMTPCAFile;
  letter.User = user;
  letter.Password = password;
  letter.To = options.To;
  letter.Message = BuildMessage(user, options);
  // The lambda borrows letter, which lives in this coroutine's frame until the awaited submission
  // is done.
  co_return co_await async::OffLoop([&letter] { return mail::Submit(letter); });
}

async::Task<Status> EmailService::SendVerificationEmail(const std::string& userEmail, const std::string& code) const {
  EmailOptions options;
  options.To = {userEmail};
  options.Subject = kVerificationSubject;
  options.Body = VerificationLetter(code);
  options.IsHTML = true;
  co_return co_await SendEmail(options);
}

}  // namespace fv::services
