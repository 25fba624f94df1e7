#pragma once

// ImagesService: the poster and backdrop images of the TMDB image server, streamed piece by
// piece to whoever relays them, never held whole, and no faster than the relay passes them
// on. One instance is built at start-up and shared by every event loop; its fields are only
// read after construction.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/httpclient/client.h"
#include "pkg/result/result.h"

namespace fv::services {

// validSizes are passed to TMDB as they are; any other size is fetched as "original".
inline constexpr std::array<std::string_view, 7> validSizes = {"w92",  "w154", "w185",    "w342",
                                                               "w500", "w780", "original"};

bool isValidSize(std::string_view size, const std::array<std::string_view, 7>& sizes);

// kImageStallLimit cuts an image download once nothing has arrived for 30 s. It bounds no
// whole download: a large image to a slow reader may rightly take minutes, but a server
// that has stopped sending would otherwise hold the request for good.
inline constexpr std::chrono::milliseconds kImageStallLimit = std::chrono::seconds(30);

// ImageSink is where StreamImage hands an image over.
struct ImageSink {
  // Start runs once, when the image server has answered 200, with its Content-Type ("" when
  // it sent none); false stops the stream.
  std::function<bool(const std::string& contentType)> Start;
  // Write gets each non-empty piece of the body in order; false stops the stream (the reader
  // has gone).
  std::function<bool(std::string_view piece)> Write;
  // Pace holds the download back while the reader is behind (nothing more is read from the
  // image server until it has caught up); empty members mean no holding back.
  httpclient::Pace Pace;
};

// ImageErrorKind tells how far a failed stream got.
enum class ImageErrorKind {
  kNoImage,        // no answer, or a status other than 200: nothing reached the sink
  kCutBeforeBody,  // the body broke off before its first byte reached the sink
  kCutShort,       // the body broke off after part of it had reached the sink
};

struct ImageError {
  ImageErrorKind kind = ImageErrorKind::kNoImage;
  std::string message;  // the cause, for diagnostics
};

using ImageStatus = Result<void, ImageError>;

class ImagesService {
 public:
  // baseURL is the image server's base address, without a trailing slash. A download is cut
  // (and fails as broken off) once no byte has arrived for stallLimit.
  explicit ImagesService(std::string baseURL, std::chrono::milliseconds stallLimit = kImageStallLimit)
      : baseURL(std::move(baseURL)), client(std::chrono::milliseconds(0), stallLimit) {}
  ImagesService(const ImagesService&) = delete;
  ImagesService& operator=(const ImagesService&) = delete;

  // StreamImage fetches <baseURL>/<size>/<path> (a size not in validSizes as "original", each
  // segment of path escaped, its slashes kept) and streams a 200 answer to sink at the sink's
  // pace. A stop asked for by the sink is success.
  async::Task<ImageStatus> StreamImage(std::string size, std::string path, ImageSink sink);

  const std::string baseURL;

 private:
  httpclient::Client client;  // no overall time limit, only the stall limit
};

// NewImagesService builds the service for the image server at baseURL.
std::unique_ptr<ImagesService> NewImagesService(const std::string& baseURL);

}  // namespace fv::services
