/*
 * Answers requests for the embedded front-end files. serve() settles the method first, then
 * redirects paths that spell out index.html, then turns the path into a file name for find(). A
 * hit goes through planContent(), whose pieces make up the body; a miss becomes a redirect to the
 * folder's address or a plain 404.
 */
#include "web/static_files.hpp"

#include <array>
#include <utility>

#include "web/answer.hpp"

namespace bw::web {

namespace {

// Files beside the front-end that are compiled in for other uses.
constexpr std::array<std::string_view, 1> kNotServed{"config.example.json"};

void notFound(Response& res) {
  res.status = 404;
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.body = "404 page not found\n";
}

void redirect(Response& res, std::string location) {
  res.status = 301;
  res.headers.set("Location", std::move(location));
}

}  // namespace

std::string_view contentTypeFor(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
  }};
  // A dot before the last slash belongs to a folder: "v1.2/readme" has no extension, while
  // "app.min.js" gives ".js".
  auto slash = name.rfind('/');
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(name.substr(dot));
  // Lowers ASCII letters only, whatever the locale, so "LOGO.PNG" finds ".png".
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

const EmbeddedFile* StaticFiles::find(std::string_view name) const {
  // A hidden name looks just like a missing one to serve(), so it gets the same 404.
  for (auto hidden : kNotServed) {
    if (name == hidden) return nullptr;
  }
  for (const auto& f : files_) {
    if (f.path == name) return &f;
  }
  return nullptr;
}

void StaticFiles::serve(Request& req, Response& res) const {
  if (req.method != "GET" && req.method != "HEAD") {
    respondErr(res, 405, "method not allowed");
    res.headers.set("Allow", "GET, HEAD");
    return;
  }
  const std::string& path = req.path;
  if (path.ends_with("/index.html")) {
    // "/docs/index.html" goes to "/docs/" and "/index.html" to "/". This comes before the lookup,
    // so the target may itself turn out to be a 404.
    redirect(res, path.substr(0, path.size() - std::string_view("index.html").size()));
    return;
  }
  // Embedded names have no leading slash. The path must hold at least one character, since
  // substr(1) throws on an empty string.
  std::string name = path.substr(1);
  if (name.empty() || name.ends_with('/')) name += "index.html";
  const EmbeddedFile* file = find(name);
  if (file == nullptr) {
    // "/docs" is sent to "/docs/" when "docs/index.html" exists, so that the page's relative links
    // resolve inside the folder.
    if (!path.ends_with('/') && find(name + "/index.html") != nullptr) {
      redirect(res, path + "/");
    } else {
      notFound(res);
    }
    return;
  }

  ContentInfo info{.type = std::string(contentTypeFor(name)),
                   .size = static_cast<std::int64_t>(file->data.size()),
                   .modified = file->modified};
  // Each piece adds its own text first and then its slice of the file, in the order planned. A
  // start beyond the file's size would make substr throw.
  for (const auto& piece : planContent(req, res, info)) {
    res.body += piece.text;
    res.body.append(file->data.substr(static_cast<std::size_t>(piece.start),
                                      static_cast<std::size_t>(piece.length)));
  }
}

}  // namespace bw::web
