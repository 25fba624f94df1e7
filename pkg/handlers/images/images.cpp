#include "pkg/handlers/images/images.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/http/url.h"
#include "pkg/httpclient/client.h"

namespace fv::handlers {

namespace {

constexpr std::string_view kSVGPlaceholder =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"300\" height=\"450\" viewBox=\"0 0 300 450\">\n"
    "  <rect width=\"100%\" height=\"100%\" fill=\"#f0f0f0\"/>\n"
    "  <text x=\"50%\" y=\"50%\" dominant-baseline=\"middle\" text-anchor=\"middle\" "
    "font-family=\"Arial, sans-serif\" font-size=\"16\" fill=\"#666\">Изображение не найдено</text>\n"
    "</svg>\n";

// The process-wide client shared by every image request (no time limit).
httpclient::Client& sharedClient() {
  static httpclient::Client client;
  return client;
}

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

// escapeImagePath percent-encodes each segment of the decoded path, keeping its slashes, so
// that a "?", "#", blank or control character from the request cannot change the address.
std::string escapeImagePath(std::string_view path) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    out += http::PathEscape(seg);
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    start = slash + 1;
  }
  return out;
}

std::string headerValue(const httpclient::HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return v;
  }
  return {};
}

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

std::string TMDBImageBaseURL() {
  static const std::string base = config::getEnv("TMDB_IMAGE_BASE_URL", kTMDBImageBaseURL);
  return base;
}

bool isValidSize(std::string_view size, const std::array<std::string_view, 7>& sizes) {
  for (auto s : sizes) {
    if (s == size) return true;
  }
  return false;
}

void ImagesHandler::GetImage(http::ResponseWriter& w, http::Request& r) {
  std::string size = r.Var("size");
  std::string path = r.Var("path");
  if (size.empty() || path.empty()) {
    http::Error(w, "Size and path are required", 400);
    return;
  }
  if (path == "placeholder.jpg") {
    servePlaceholder(w, r);
    return;
  }
  if (!isValidSize(size, validSizes)) size = "original";

  httpclient::Request req;
  req.method = "GET";
  req.url = TMDBImageBaseURL() + "/" + size + "/" + escapeImagePath(path);

  int status = 0;
  bool wroteAny = false;
  auto onHead = [&](int st, const httpclient::HeaderList& headers) {
    status = st;
    if (st != 200) return false;  // the body of a refusal is not wanted
    std::string contentType = headerValue(headers, "Content-Type");
    if (!contentType.empty()) w.Header().Set("Content-Type", contentType);
    w.Header().Set("Cache-Control", "public, max-age=31536000");
    return true;
  };
  // Each piece goes straight on; a client that has gone away stops the download.
  auto onData = [&](std::string_view piece) {
    if (piece.empty()) return true;
    wroteAny = true;
    return w.Write(piece);
  };
  auto streamed = sharedClient().Stream(req, onHead, onData);

  if (status != 200) {
    servePlaceholder(w, r);  // no answer, or not an image
    return;
  }
  if (streamed) return;
  if (!wroteAny) {
    servePlaceholder(w, r);
    return;
  }
  // The copy broke after the first byte: the answer ends shortened, and it must not look
  // whole, or a browser would keep the cut image for a year.
  w.Abort();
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
