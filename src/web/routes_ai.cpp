/*
 * Builds three panel handlers over the shared global store and the AI writer and registers them
 * one by one. Reading and replacing the settings both end in aiPublic, so the two answers have the
 * same shape. The PUT body is decoded first and then applied inside one updateGlobal callback,
 * where the new key is worked out from the old. Writing a text leaves the store alone and goes
 * straight to the writer.
 */
#include "web/routes_ai.hpp"

#include <string>
#include <tuple>
#include <utility>

#include "core/json_record.hpp"
#include "core/text.hpp"
#include "web/answer.hpp"

namespace bw::web {

namespace {

// PUT /api/ai: the settings as typed, and whether to forget the stored key.
struct AIChange {
  std::string baseURL;
  std::string apiKey;
  std::string model;
  std::string persona;
  FlexInt maxLen;
  bool clearKey = false;

  static constexpr auto jsonFields() {
    return std::tuple{field("baseURL", &AIChange::baseURL), field("apiKey", &AIChange::apiKey),
                      field("model", &AIChange::model),     field("persona", &AIChange::persona),
                      field("maxLen", &AIChange::maxLen),   field("clearKey", &AIChange::clearKey)};
  }
};

// POST /api/ai/write
struct WriteRequest {
  std::string prompt;  // the brief
  std::string reference;

  static constexpr auto jsonFields() {
    return std::tuple{field("prompt", &WriteRequest::prompt),
                      field("reference", &WriteRequest::reference)};
  }
};

struct WriteAnswer {
  std::string text;

  static constexpr auto jsonFields() { return std::tuple{field("text", &WriteAnswer::text)}; }
};

}  // namespace

Result<void> addAIRoutes(Panel& panel, GlobalStore& store, AIWriter& writer) {
  auto show = [&store](Request&, Response& res) {
    respond(res, 200, aiPublic(*store.getGlobal()));
  };

  auto change = [&store](Request& req, Response& res) {
    AIChange sent;
    if (!decodeBody(req, res, sent)) return;
    auto saved = store.updateGlobal([&sent](Global& g) -> Result<void> {
      // The old key is taken out first because the assignment to g.ai below replaces the whole
      // record. clearKey is tested before the typed key, so a body with both removes the key.
      std::string key = std::move(g.ai.apiKey);
      if (sent.clearKey) {
        key.clear();
        g.aiKeyUnreadable = false;
      } else if (!trimSpace(sent.apiKey).empty()) {
        key = sent.apiKey;
      }
      // Apart from the key, values go in as sent: an empty persona wipes the stored one. Any AICfg
      // member not named here falls back to its default.
      g.ai = AICfg{.baseURL = sent.baseURL,
                   .apiKey = std::move(key),
                   .model = sent.model,
                   .persona = sent.persona,
                   .maxLen = sent.maxLen};
      return {};
    });
    if (!saved) {
      respondErr(res, 500, saved.error().text);
      return;
    }
    respond(res, 200, aiPublic(**saved));
  };

  auto write = [&writer](Request& req, Response& res) {
    WriteRequest sent;
    if (!decodeBody(req, res, sent)) return;
    auto text = writer.aiCompose(true, sent.prompt, sent.reference, {});
    if (!text) {
      respondErr(res, 400, text.error().text);
      return;
    }
    respond(res, 200, WriteAnswer{std::move(*text)});
  };

  // The first route that fails to register ends the setup and its error is returned.
  if (auto ok = panel.handle("GET", "/api/ai", show); !ok) return ok;
  if (auto ok = panel.handle("PUT", "/api/ai", change); !ok) return ok;
  return panel.handle("POST", "/api/ai/write", write);
}

}  // namespace bw::web
