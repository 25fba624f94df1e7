#pragma once

// Escaping rules for addresses and pages, shared by the HTTP server, the HTTP client, the
// handlers and the services: form encoding of query strings, path escaping, query parsing
// and HTML escaping. Exact to the reference outputs. No I/O and no C library.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fv::url {

// Encoding names the part of an address a byte goes into; each part leaves other bytes as
// they are.
enum class Encoding { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

// ShouldEscape tells whether byte c must be percent-escaped in that part of an address. The
// one table behind every escape and every check of an address's bytes.
bool ShouldEscape(unsigned char c, Encoding mode);

// IsHex tells whether c is a hexadecimal digit; Unhex gives its value, -1 for another byte.
bool IsHex(char c);
int Unhex(char c);

// QueryEscape form-encodes s: ASCII letters, digits and "-", "_", ".", "~" unchanged, a blank
// as "+", every other byte as "%" and two upper-case hex digits.
std::string QueryEscape(std::string_view s);

// PathEscape escapes s for use as one path segment (a blank as "%20", "/" escaped).
std::string PathEscape(std::string_view s);
// EscapeURLPath escapes a whole path for an address: "/" and the other sub-delimiters stay,
// "?" and bytes outside the unreserved set are escaped.
std::string EscapeURLPath(std::string_view s);

// EncodeQuery joins key=value pairs with "&", keys in ascending byte order (values of one
// key in the order given), keys and values form-encoded.
std::string EncodeQuery(const std::map<std::string, std::vector<std::string>>& values);
std::string EncodeQuery(const std::map<std::string, std::string>& values);

// QueryUnescape form-decodes s ("+" as a blank); nullopt on a bad "%" escape.
std::optional<std::string> QueryUnescape(std::string_view s);
// PathUnescape percent-decodes s ("+" stays "+"); nullopt on a bad "%" escape.
std::optional<std::string> PathUnescape(std::string_view s);

// ParseQuery splits a raw query into its keys and values in order; pairs that do not decode
// are skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view rawQuery);

// HTMLQuotes is how HTMLEscape writes the quote characters.
enum class HTMLQuotes {
  // Both quotes as numeric references: &#39; and &#34;.
  kNumeric,
  // Only the double quote, as &quot;: the form the reference page's attributes are written
  // in (an apostrophe cannot end a double-quoted value).
  kDoubleNamed,
};

// HTMLEscape escapes <, >, & as &lt; &gt; &amp; and the quotes as quotes says (by default
// ' and " as &#39; &#34;).
std::string HTMLEscape(std::string_view s, HTMLQuotes quotes = HTMLQuotes::kNumeric);

}  // namespace fv::url
