#pragma once

#include <array>
#include <string_view>

#include "pkg/http/http.h"
#include "pkg/services/images/images.h"

namespace fv::handlers {

// placeholderPaths are tried in order, relative to the working directory.
inline constexpr std::array<std::string_view, 3> placeholderPaths = {
    "./assets/placeholder.jpg", "./public/images/placeholder.jpg", "./static/placeholder.jpg"};

// ImagesHandler passes TMDB's poster and backdrop images through, streaming them. Whatever
// goes wrong with TMDB it still answers an image: the local placeholder file, else a
// built-in SVG. Only a missing size or path answers 400 "Size and path are required". An
// image is relayed no faster than the client takes it; the placeholders are small and local,
// and are written at once.
class ImagesHandler {
 public:
  explicit ImagesHandler(services::ImagesService* imagesService) : imagesService(imagesService) {}

  async::Task<void> GetImage(http::ResponseWriter& w, http::Request& r);

 private:
  void servePlaceholder(http::ResponseWriter& w, http::Request& r);
  void serveSVGPlaceholder(http::ResponseWriter& w, http::Request& r);

  services::ImagesService* imagesService;
};

}  // namespace fv::handlers
