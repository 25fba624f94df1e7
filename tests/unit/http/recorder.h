#pragma once

// The router and CORS tests record answers with the shared ResponseRecorder, and build their
// requests the way the server does.

#include <functional>
#include <string>
#include <utility>

#include "pkg/http/http.h"
#include "tests/unit/support/recorder.h"

namespace fv::http::testing {

using Recorder = fv::testing::ResponseRecorder;

using fv::testing::Sync;
using fv::testing::Drive;

// MakeRequest builds a request for method and target ("/path?query") the way the server
// does: the path percent-decoded, the query kept raw, Host "example.test".
Request MakeRequest(std::string method, std::string target);

}  // namespace fv::http::testing
