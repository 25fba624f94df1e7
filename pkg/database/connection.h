#pragma once

// The one MongoDB connection of the process: Connect at start-up, Disconnect at the end.

#include <string>

#include "pkg/mongo/mongo.h"
#include "pkg/result/result.h"

namespace fv::database {

// Connect creates the module-wide client from the URI alone and pings the server, both
// within one 10-second limit, and returns the handle of the named database. A URI that
// cannot be parsed (also the empty one) fails at once; an unreachable server fails when the
// ping gives up. Errors are the driver's own texts. The client is kept even when the ping
// fails.
Result<mongo::Database> Connect(const std::string& uri, const std::string& dbName);

// Disconnect closes the module-wide client within 5 seconds; with no client it does nothing
// and succeeds.
Status Disconnect();

}  // namespace fv::database
