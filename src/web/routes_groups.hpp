// One account's groups from the panel: the group list with a search, members,
// admins-only posting, removing many members at once, group nicknames, the
// description, contacts, and announcements (broadcasts). All need a signed-in
// session; the handlers may run on many threads at once.
#pragma once

#include "content/media_store.hpp"
#include "core/executor.hpp"
#include "web/panel.hpp"

namespace bw::web {

// `media` resolves the media of announcements; `tasks` runs broadcasts.
// REQUIRES: both outlive the panel's serving.
void registerGroupRoutes(Panel& panel, MediaStore& media, Executor& runner);

}  // namespace bw::web
