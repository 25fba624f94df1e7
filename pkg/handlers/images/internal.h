#pragma once

// How the image relay keeps pace with its client, for the unit tests.

#include <cstddef>

#include "pkg/http/http.h"
#include "pkg/httpclient/client.h"

namespace fv::handlers::images {

// A relayed image waits for the client once more than kRelayFullBytes of it are queued, and
// goes on when no more than kRelayRoomBytes are left: 1 MiB holds a whole poster or a large
// piece of a backdrop, so a client that keeps up never waits, while one that does not holds
// at most that much of its image in memory; resuming at a quarter of it keeps the socket fed
// while the next pieces arrive, without a wake-up per piece.
inline constexpr size_t kRelayFullBytes = 1 << 20;
inline constexpr size_t kRelayRoomBytes = 256 << 10;

// relayPace holds the image download back by what w has queued; w outlives the download.
httpclient::Pace relayPace(http::ResponseWriter& w);

}  // namespace fv::handlers::images
