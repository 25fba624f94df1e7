#pragma once

// EmailService submits one HTML letter over SMTP: STARTTLS is required before anything else
// is said, then SASL PLAIN with the Gmail account of GMAIL_USER / GMAIL_APP_PASSWORD. Its
// one use is the verification letter, which callers send on a background task and whose
// outcome they drop. The exchange itself is pkg/mail's; it blocks, so it runs on the
// blocking pool while the caller waits on its loop.

#include <string>
#include <vector>

#include "pkg/async/async.h"
#include "pkg/config/config.h"
#include "pkg/result/result.h"

namespace fv::services {

// EmailOptions is one letter to send.
struct EmailOptions {
  std::vector<std::string> To;
  std::string Subject;
  std::string Body;
  bool IsHTML = false;
};

// BuildMessage gives the message as submitted: the From, To, Subject (raw UTF-8) and, for
// HTML, MIME-Version and Content-Type header lines, an empty line and the body, every line
// end as CR LF.
std::string BuildMessage(const std::string& from, const EmailOptions& options);

// VerificationLetter gives the HTML body of the verification letter carrying code.
std::string VerificationLetter(const std::string& code);

// kVerificationSubject is the subject of the verification letter.
inline constexpr const char* kVerificationSubject = "Подтверждение регистрации Fenvale";

class EmailService {
 public:
  // The service keeps the shared configuration and reads the mail settings at each send:
  // the Gmail account, and the mail server of Config::Outside (Gmail's unless a test points
  // it elsewhere).
  explicit EmailService(const config::Config* config);

  // SendEmail submits one letter. It fails with "Gmail credentials not configured" (no
  // server contacted) when either mail setting is empty, with "smtp: A line must not contain
  // CR or LF" when an address holds a line break, and otherwise with the SMTP client's own
  // message (connection, TLS, a server without STARTTLS, authentication, refused addresses).
  // The server's certificate is always verified; Outside.SMTPCAFile names an authority to
  // trust instead of the system's (the test stand-in's own certificate).
  async::Task<Status> SendEmail(const EmailOptions& options) const;

  // SendVerificationEmail sends the verification letter with code to userEmail.
  async::Task<Status> SendVerificationEmail(const std::string& userEmail, const std::string& code) const;

 private:
  const config::Config* config;
};

}  // namespace fv::services
