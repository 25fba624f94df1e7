#pragma once

// SMTP submission over libcurl: one connection per letter, STARTTLS required before
// anything else is said, the server's certificate always verified, then SASL PLAIN.

#include <string>
#include <vector>

#include "pkg/result/result.h"

namespace fv::mail {

// Letter is one message and the envelope and account it is submitted with.
struct Letter {
  std::string Addr;    // the mail server, host:port
  std::string CAFile;  // an authority to trust instead of the system's; empty: the system's
  std::string User;    // the SMTP user name, also the envelope sender
  std::string Password;
  std::vector<std::string> To;  // the envelope recipients
  std::string Message;          // header lines, an empty line and the body, CR LF line ends
};

// Submit sends the letter and quits. It fails with "smtp: A line must not contain CR or LF"
// when the user or a recipient holds a line break (or a NUL byte), "smtp: the password holds
// a NUL byte", "smtp: cannot set the <connection|credentials|letter>: <cause>" when an option
// is refused, and otherwise with the SMTP client's own message after "smtp: " (connection,
// TLS, a server without STARTTLS, authentication, refused addresses).
Status Submit(const Letter& letter);

}  // namespace fv::mail
