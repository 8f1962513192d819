// The panel's media routes: uploads (POST /api/media), downloads of media and
// library files (GET /api/file) and the media library (GET and POST
// /api/library, PUT and DELETE /api/library/{id}). All need a signed-in session.
// The handlers keep no state of their own; they may run on many threads at once.
#pragma once

#include "content/library.hpp"
#include "content/media_store.hpp"
#include "core/error.hpp"
#include "web/panel.hpp"

namespace bw::web {

// Plugs the routes into `panel`. REQUIRES: called before serving; `media` and
// `library` outlive the panel's serving.
[[nodiscard]] Result<void> registerMediaRoutes(Panel& panel, MediaStore& media, Library& library);

}  // namespace bw::web
