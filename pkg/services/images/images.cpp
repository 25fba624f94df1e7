#include "pkg/services/images/images.h"

#include <string>
#include <utility>

#include "pkg/textproto/textproto.h"
#include "pkg/url/url.h"

namespace fv::services {

namespace {

// escapeImagePath percent-encodes each segment of the decoded path, keeping its slashes, so
// that a "?", "#", blank or control character from the request cannot change the address.
std::string escapeImagePath(std::string_view path) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    out += url::PathEscape(seg);
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    start = slash + 1;
  }
  return out;
}

std::string headerValue(const httpclient::HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (textproto::EqualFold(k, name)) return v;
  }
  return {};
}

}  // namespace

bool isValidSize(std::string_view size, const std::array<std::string_view, 7>& sizes) {
  for (auto s : sizes) {
    if (s == size) return true;
  }
  return false;
}

std::unique_ptr<ImagesService> NewImagesService(const std::string& baseURL) {
  return std::make_unique<ImagesService>(baseURL);
}

async::Task<ImageStatus> ImagesService::StreamImage(std::string size, std::string path, ImageSink sink) {
  if (!isValidSize(size, validSizes)) size = "original";

  httpclient::Request req;
  req.method = "GET";
  req.url = baseURL + "/" + size + "/" + escapeImagePath(path);

  int status = 0;
  bool handedAny = false;
  auto onHead = [&](int st, const httpclient::HeaderList& headers) {
    status = st;
    if (st != 200) return false;  // the body of a refusal is not wanted
    return sink.Start(headerValue(headers, "Content-Type"));
  };
  // Each piece goes straight on; a reader that has gone away stops the download.
  auto onData = [&](std::string_view piece) {
    if (piece.empty()) return true;
    handedAny = true;
    return sink.Write(piece);
  };
  auto streamed = co_await client.Stream(std::move(req), onHead, onData, std::move(sink.Pace));

  if (status != 200) {
    co_return ImageError{ImageErrorKind::kNoImage,
                         streamed ? "image server answered " + std::to_string(status) : streamed.error().message()};
  }
  if (streamed) co_return ImageStatus{};
  co_return ImageError{handedAny ? ImageErrorKind::kCutShort : ImageErrorKind::kCutBeforeBody,
                       streamed.error().message()};
}

}  // namespace fv::services
