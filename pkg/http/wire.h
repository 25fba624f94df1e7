#pragma once

// HTTP/1.1 as bytes: how an answer's status line, fields and chunks are written, and how a
// request's head is read and judged before any handler sees it. The connection uses these,
// and so does the request fuzz target, which must judge a head exactly as the server does.

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/http/http.h"

namespace fv::http::internal {

// The texts of the answers the HTTP layer gives on its own.
inline constexpr std::string_view kBadRequest = "400 Bad Request";
inline constexpr std::string_view kBodyTooLarge = "request body too large";
inline constexpr std::string_view kHeaderTooLarge = "431 Request Header Fields Too Large";
inline constexpr std::string_view kNotImplemented = "501 Not Implemented";
inline constexpr std::string_view kRequestTimeout = "408 Request Timeout";

// The end of a chunked body.
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// httpDate gives the Date header's text for now. It changes once a second; each thread keeps
// the text of the current one, so the reference stays valid until the thread's next call.
const std::string& httpDate();

// validFieldName tells whether s may be sent as a header name.
bool validFieldName(std::string_view s);

inline bool bodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

// appendStatusLine writes "HTTP/1.x NNN Reason" and its line end; an unknown status reads
// "status code NNN".
void appendStatusLine(std::string& out, int version, int status);

// appendField writes one header line; a line break in the value becomes a blank, so that a
// value can never start a field of its own.
void appendField(std::string& out, std::string_view key, std::string_view value);

// appendChunk frames data as one chunk of a chunked body. Empty data writes nothing, as an
// empty chunk would read as the last one.
void appendChunk(std::string& out, std::string_view data);

// plainAnswer is a whole plain-text answer that ends the connection, for what the HTTP layer
// refuses before any handler runs.
std::string plainAnswer(int status, std::string_view body);

// parseTarget splits the request-target into path and query and decodes the path (an
// absolute-form target also gives scheme and host); false when the target is not a form a
// server accepts.
bool parseTarget(std::string_view target, Request& r);

// RequestParser keeps the request as plain strings: Beast's own field container caps one
// field at 64 KiB, well under the header block we accept. One parser reads one request.
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  // Why the header block was refused when Beast's own error says too little: 400 for framing
  // that leaves the body's end in doubt, 501 for a coding we cannot undo.
  int refusal = 0;

  // SkipEmptyLine takes the one empty line a client may send before the request line out of
  // buf; false while buf holds no byte of the request yet (nothing, or a lone CR).
  bool SkipEmptyLine(boost::beast::flat_buffer& buf);

  // PutHead hands what buf holds to the parser and takes what it used out of buf. Beast
  // takes each whole field out as it comes and bounds only what is left, so the whole block
  // is counted here against maxHeaderBytes: need_more while the head is unfinished,
  // header_limit once it cannot end within the bound, else the parser's own outcome.
  boost::beast::error_code PutHead(boost::beast::flat_buffer& buf, std::uint32_t maxHeaderBytes);

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view m, boost::beast::string_view t, int v,
                       boost::beast::error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code&) override {
    fields.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(boost::beast::error_code& ec) override {
    refusal = framingRefusal();
    if (refusal != 0) ec = boost::beast::http::error::bad_transfer_encoding;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::beast::error_code&) override {
    // The body limit has already refused a larger stated length.
    if (length) body.reserve(static_cast<size_t>(*length));
  }
  size_t on_body_impl(boost::beast::string_view b, boost::beast::error_code&) override {
    body.append(b.data(), b.size());
    return b.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view b, boost::beast::error_code&) override {
    body.append(b.data(), b.size());
    return b.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  int framingRefusal() const;

  bool emptyLineSkipped_ = false;
  std::uint64_t headerBytes_ = 0;  // of the head, taken out of the buffer
};

// Refusal is the answer to a request head that failed to parse; status 0 means closing
// without an answer (the client left, or the failure is not one of HTTP).
struct Refusal {
  int status = 0;
  std::string_view text;
};

// refusalFor gives the answer to the error ec of reading p's head.
Refusal refusalFor(const boost::beast::error_code& ec, const RequestParser& p);

// takeHead moves the parsed head of msg into req (method, target, protocol, the fields in
// canonical form, the host) and applies the rules a head must meet: a target a server
// accepts, "*" only with OPTIONS, exactly one Host in HTTP/1.1 and at most one in HTTP/1.0.
// False when the request is to be refused with 400.
bool takeHead(RequestParser& msg, Request& req);

}  // namespace fv::http::internal
