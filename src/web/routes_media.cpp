#include "web/routes_media.hpp"

#include <string>
#include <tuple>

#include "core/fields.hpp"
#include "core/json_record.hpp"
#include "web/answer.hpp"
#include "web/serve_content.hpp"

namespace bw::web {

namespace {

struct AddBody {
  std::string title;
  std::string text;
  std::string media;
  static constexpr auto jsonFields() {
    return std::tuple{field("title", &AddBody::title), field("text", &AddBody::text),
                      field("media", &AddBody::media)};
  }
};

// Has no media field: this route changes the title and text of an item, not its file.
struct UpdateBody {
  std::string title;
  std::string text;
  static constexpr auto jsonFields() {
    return std::tuple{field("title", &UpdateBody::title), field("text", &UpdateBody::text)};
  }
};

// The content type of a media file by its extension (every reference has one of four).
std::string_view mediaContentType(const std::filesystem::path& path) {
  // The comparison is case-sensitive and the extension includes the dot. Whatever is not matched
  // below counts as WebM.
  const std::string ext = path.extension().string();
  if (ext == ".png") return "image/png";
  if (ext == ".jpg") return "image/jpeg";
  if (ext == ".mp4") return "video/mp4";
  return "video/webm";
}

void upload(MediaStore& media, Request& req, Response& res) {
  // The limit is applied while reading, so an oversized upload gets 413 and never reaches
  // saveMedia, which is given the declared content type along with the bytes.
  auto bytes = req.readBody(MediaStore::kMaxUpload);
  if (!bytes) {
    respondErr(res, 413, "文件超过 100MB，请缩短录屏时间");
    return;
  }
  auto id = media.saveMedia(req.headers.get("Content-Type"), *bytes);
  if (!id) {
    respondErr(res, 400, id.error().text);
    return;
  }
  Json answer = Json::object();
  answer["id"] = *id;
  answer["size"] = bytes->size();
  respond(res, 200, answer);
}

void download(MediaStore& media, Request& req, Response& res) {
  auto path = media.mediaPath(req.queryValue("ref"));
  if (!path) {
    respondErr(res, 404, path.error().text);
    return;
  }
  if (!serveFile(req, res, *path, mediaContentType(*path))) {
    // Gone since it was looked up, or not a file at all.
    respondErr(res, 404, "文件不存在");
    return;
  }
  // Set only after the file was served, so a 404 is not cached by this rule. nosniff keeps the
  // browser to the type given above; 86400 seconds is one day, and "private" keeps shared caches
  // from storing the file.
  res.headers.set("X-Content-Type-Options", "nosniff");
  res.headers.set("Cache-Control", "private, max-age=86400");
}

}  // namespace

Result<void> registerMediaRoutes(Panel& panel, MediaStore& media, Library& library) {
  // The methods and patterns are string literals, so their views stay valid after this local table
  // is gone. The handlers capture the store and the library by reference.
  const std::tuple<std::string_view, std::string_view, Handler> routes[] = {
      {"POST", "/api/media", [&media](Request& req, Response& res) { upload(media, req, res); }},
      {"GET", "/api/file", [&media](Request& req, Response& res) { download(media, req, res); }},
      {"GET", "/api/library",
       [&library](Request&, Response& res) { respond(res, 200, library.listLibrary()); }},
      {"POST", "/api/library",
       [&library](Request& req, Response& res) {
         AddBody body;
         if (!decodeBody(req, res, body)) return;
         auto item = library.addLibrary(body.title, body.text, body.media);
         if (!item) {
           respondErr(res, 400, item.error().text);
           return;
         }
         respond(res, 200, *item);
       }},
      {"PUT", "/api/library/{id}",
       [&library](Request& req, Response& res) {
         UpdateBody body;
         if (!decodeBody(req, res, body)) return;
         auto item = library.updateLibrary(req.pathValue("id"), body.title, body.text);
         if (!item) {
           respondErr(res, 400, item.error().text);
           return;
         }
         respond(res, 200, *item);
       }},
      {"DELETE", "/api/library/{id}",
       [&library](Request& req, Response& res) {
         auto deleted = library.deleteLibrary(req.pathValue("id"));
         if (!deleted) {
           respondErr(res, 400, deleted.error().text);
           return;
         }
         respondOk(res);
       }},
  };
  for (const auto& [method, pattern, handler] : routes) {
    // Stops at the first route the panel refuses and returns that error; the later ones are then
    // not registered.
    if (auto plugged = panel.handle(method, pattern, handler); !plugged) return plugged;
  }
  return {};
}

}  // namespace bw::web
