#pragma once

// The address escapes the server's request parsing uses; they live in pkg/url.

#include "pkg/url/url.h"

namespace fv::http {

using url::PathUnescape;

}  // namespace fv::http
