#pragma once

// Helpers shared by the files of this module; not part of its interface.

#include <string>
#include <string_view>

namespace fv::httpclient::internal {

// Quote gives s in double quotes with Go's escapes ("\"", "\\", "\n", "\x01", ...), the form
// error texts show addresses and values in.
std::string Quote(std::string_view s);

}  // namespace fv::httpclient::internal
