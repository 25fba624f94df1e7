#pragma once

// Escaping rules shared by handlers and services: form encoding of query strings,
// path-segment escaping, query parsing and HTML escaping. Exact to the reference outputs.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fv::http {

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

// HTMLEscape escapes <, >, &, ' and " as &lt; &gt; &amp; &#39; &#34;.
std::string HTMLEscape(std::string_view s);

}  // namespace fv::http
