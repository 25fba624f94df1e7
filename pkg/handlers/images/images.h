#pragma once

#include <array>
#include <string>
#include <string_view>

#include "pkg/http/http.h"

namespace fv::handlers {

// kTMDBImageBaseURL is the built-in TMDB image server base address (no trailing slash).
inline constexpr const char* kTMDBImageBaseURL = "https://image.tmdb.org/t/p";

// TMDBImageBaseURL gives the image server base address: TMDB_IMAGE_BASE_URL when set (tests
// point it at a local stand-in), else kTMDBImageBaseURL.
std::string TMDBImageBaseURL();

// validSizes are passed to TMDB as they are; any other size is fetched as "original".
inline constexpr std::array<std::string_view, 7> validSizes = {"w92",  "w154", "w185",    "w342",
                                                               "w500", "w780", "original"};

// placeholderPaths are tried in order, relative to the working directory.
inline constexpr std::array<std::string_view, 3> placeholderPaths = {
    "./assets/placeholder.jpg", "./public/images/placeholder.jpg", "./static/placeholder.jpg"};

bool isValidSize(std::string_view size, const std::array<std::string_view, 7>& sizes);

// ImagesHandler passes TMDB's poster and backdrop images through, streaming them. Whatever
// goes wrong with TMDB it still answers an image: the local placeholder file, else a
// built-in SVG. Only a missing size or path answers 400 "Size and path are required".
class ImagesHandler {
 public:
  void GetImage(http::ResponseWriter& w, http::Request& r);

 private:
  void servePlaceholder(http::ResponseWriter& w, http::Request& r);
  void serveSVGPlaceholder(http::ResponseWriter& w, http::Request& r);
};

}  // namespace fv::handlers
