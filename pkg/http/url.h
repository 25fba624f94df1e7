#pragma once

// The server's request parsing decodes paths with the escapes of pkg/url.

#include "pkg/url/url.h"

namespace fv::http {

using url::PathUnescape;

}  // namespace fv::http
