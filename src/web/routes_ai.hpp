// The AI writer's panel routes (all need a signed-in session):
//   GET  /api/ai        the AI settings as their public view (AIPublic)
//   PUT  /api/ai        replaces them through the global store; an empty or blank
//                       key keeps the stored one, "clearKey" removes it
//   POST /api/ai/write  writes a group text from "prompt" and "reference"
// The service key is never sent back. Handlers run on any panel thread.
#pragma once

#include "content/ai_writer.hpp"
#include "core/error.hpp"
#include "global/global_store.hpp"
#include "web/panel.hpp"

namespace bw::web {

// Plugs the three routes into the panel. REQUIRES: `store` and `writer` outlive
// the panel's serving.
[[nodiscard]] Result<void> addAIRoutes(Panel& panel, GlobalStore& store, AIWriter& writer);

}  // namespace bw::web
