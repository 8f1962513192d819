// The front-end's files, served from the copy compiled into the program, as a
// standard file server does: GET and HEAD only (anything else 405 "method not
// allowed"), "/" and folder paths serve "index.html", the content type follows
// the extension, and conditional requests and byte ranges are answered as
// serve_content.hpp describes. The example configuration is embedded beside the
// page but never served.
// Constant after construction; safe on any thread.
#pragma once

#include <span>
#include <string_view>

#include "core/embedded.hpp"
#include "web/http.hpp"
#include "web/serve_content.hpp"

namespace bw::web {

class StaticFiles {
 public:
  // REQUIRES: `files` outlives this object (the embedded table lives for ever).
  explicit StaticFiles(std::span<const EmbeddedFile> files = embeddedFiles()) : files_(files) {}

  void serve(Request& req, Response& res) const;

 private:
  const EmbeddedFile* find(std::string_view name) const;

  std::span<const EmbeddedFile> files_;
};

// "text/html; charset=utf-8" for "index.html"; "application/octet-stream" when
// the extension is not known.
std::string_view contentTypeFor(std::string_view name);

}  // namespace bw::web
