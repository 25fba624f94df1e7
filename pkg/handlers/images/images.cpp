#include "pkg/handlers/images/images.h"

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "pkg/handlers/images/internal.h"

namespace fv::handlers {

namespace {

constexpr std::string_view kSVGPlaceholder =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"300\" height=\"450\" viewBox=\"0 0 300 450\">\n"
    "  <rect width=\"100%\" height=\"100%\" fill=\"#f0f0f0\"/>\n"
    "  <text x=\"50%\" y=\"50%\" dominant-baseline=\"middle\" text-anchor=\"middle\" "
    "font-family=\"Arial, sans-serif\" font-size=\"16\" fill=\"#666\">Изображение не найдено</text>\n"
    "</svg>\n";

// contentTypeFor names the type of a placeholder file by its extension.
std::string contentTypeFor(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = base.rfind('.');
  std::string ext;
  if (dot != std::string_view::npos) {
    for (char c : base.substr(dot)) ext.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  if (ext == ".png") return "image/png";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  return "image/jpeg";  // .jpg, .jpeg and anything unknown
}

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// waitForRoom ends once the client has taken all but mark bytes, or has gone (the next write
// then fails and ends the relay).
async::Task<void> waitForRoom(http::ResponseWriter& w, size_t mark) { (void)co_await w.Drained(mark); }

}  // namespace

httpclient::Pace images::relayPace(http::ResponseWriter& w) {
  httpclient::Pace pace;
  pace.full = [&w] { return w.Buffered() > kRelayFullBytes; };
  pace.room = [&w] { return waitForRoom(w, kRelayRoomBytes); };
  return pace;
}

async::Task<void> ImagesHandler::GetImage(http::ResponseWriter& w, http::Request& r) {
  std::string size = r.Var("size");
  std::string path = r.Var("path");
  if (size.empty() || path.empty()) {
    http::Error(w, "Size and path are required", 400);
    co_return;
  }
  if (path == "placeholder.jpg") {
    servePlaceholder(w, r);
    co_return;
  }
  // Each piece goes straight on; a client that has gone away stops the download, and one
  // that reads slowly holds it back.
  services::ImageSink sink;
  sink.Start = [&w](const std::string& contentType) {
    if (!contentType.empty()) w.Header().Set("Content-Type", contentType);
    w.Header().Set("Cache-Control", "public, max-age=31536000");
    return true;
  };
  sink.Write = [&w](std::string_view piece) { return w.Write(piece); };
  sink.Pace = images::relayPace(w);
  auto streamed = co_await imagesService->StreamImage(std::move(size), std::move(path), std::move(sink));
  if (streamed) co_return;

  switch (streamed.error().kind) {
    case services::ImageErrorKind::kNoImage:  // no answer, or not an image
    case services::ImageErrorKind::kCutBeforeBody:
      servePlaceholder(w, r);
      co_return;
    case services::ImageErrorKind::kCutShort:
      // The copy broke after the first byte: the answer ends shortened, and it must not look
      // whole, or a browser would keep the cut image for a year.
      w.Abort();
      co_return;
  }
}

void ImagesHandler::servePlaceholder(http::ResponseWriter& w, http::Request& r) {
  std::string found;
  for (auto p : placeholderPaths) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::path(p), ec)) {
      found = std::string(p);
      break;
    }
  }
  if (found.empty()) {
    serveSVGPlaceholder(w, r);
    return;
  }
  FilePtr file(std::fopen(found.c_str(), "rb"));
  if (!file) {
    serveSVGPlaceholder(w, r);
    return;
  }

  w.Header().Set("Content-Type", contentTypeFor(found));
  w.Header().Set("Cache-Control", "public, max-age=3600");

  std::vector<char> buf(32 * 1024);
  bool wroteAny = false;
  while (true) {
    size_t n = std::fread(buf.data(), 1, buf.size(), file.get());
    if (n > 0) {
      wroteAny = true;
      if (!w.Write(std::string_view(buf.data(), n))) return;
    }
    if (n < buf.size()) {
      // A directory, or a file that cannot be read from its first byte, gives the SVG.
      if (std::ferror(file.get()) && !wroteAny) serveSVGPlaceholder(w, r);
      return;
    }
  }
}

void ImagesHandler::serveSVGPlaceholder(http::ResponseWriter& w, http::Request& /*r*/) {
  w.Header().Set("Content-Type", "image/svg+xml");
  w.Header().Set("Cache-Control", "public, max-age=3600");
  w.WriteHeader(200);
  w.Write(kSVGPlaceholder);
}

}  // namespace fv::handlers
