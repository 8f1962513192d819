// The AI writer: asks a chat-completions service of the OpenAI-compatible kind
// (address, key and model from the `ai` section of Global) to write a group
// announcement or a private greeting, cleans the answer, and turns every failure
// into a message the operator understands. It also remembers, in memory only, the
// last outputs of each job (a scheduled notice, a reminder), so that the next
// request of that job can ask for something new.
//
//   AIWriter writer(store, clock);
//   auto text = writer.aiCompose(true, brief, reference, writer.aiRecent(key));
//   if (text) writer.aiRemember(key, *text);
//
// The service key never leaves through this module: it goes only into the
// request's Authorization header; the public view shows whether a key is stored
// and its last 4 characters, and error texts never carry it.
//
// Thread safety: every member may be called from any thread at the same time.
// aiCompose shares nothing but a read of the current Global snapshot; each call
// has its own connection. The output memory has its own lock (the AI memory
// lock), never held during a request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/fields.hpp"
#include "core/mutex.hpp"
#include "core/thread_annotations.hpp"
#include "global/ai_cfg.hpp"
#include "global/global_store.hpp"

namespace re2 {
class RE2;
}

namespace bw {

// What the panel sees of the AI settings instead of AICfg.
struct AIPublic {
  std::string baseURL;
  std::string model;
  std::string persona;
  std::int64_t maxLen = 0;
  bool hasKey = false;  // whether a key is stored
  std::string keyTail;  // the key's last 4 characters when it is longer than 4, else ""
  // The stored key cannot be turned back on this machine and must be entered
  // again; both are left out of the answer otherwise.
  bool keyUnreadable = false;
  std::string keyNote;

  static constexpr auto jsonFields() {
    return std::tuple{field("baseURL", &AIPublic::baseURL),
                      field("model", &AIPublic::model),
                      field("persona", &AIPublic::persona),
                      field("maxLen", &AIPublic::maxLen),
                      field("hasKey", &AIPublic::hasKey),
                      field("keyTail", &AIPublic::keyTail),
                      field("keyUnreadable", &AIPublic::keyUnreadable, kOmitEmpty),
                      field("keyNote", &AIPublic::keyNote, kOmitEmpty)};
  }
};

inline constexpr std::string_view kAIKeyUnreadableNote =
    "已保存的 AI 密钥无法在本机解密，请重新输入";

AIPublic aiPublic(const AICfg& cfg);
// The view of the program-wide AI settings, saying when the key must be entered again.
AIPublic aiPublic(const Global& g);

// Cleans a written text for sending. The patterns are compiled once, at
// construction; constant afterwards, so it may be shared between threads.
class AITextCleaner {
 public:
  AITextCleaner();
  ~AITextCleaner();
  AITextCleaner(const AITextCleaner&) = delete;
  AITextCleaner& operator=(const AITextCleaner&) = delete;

  // Removes reasoning blocks ("<think>…</think>"), heading marks at line starts,
  // "**", "__" and code-fence lines; trims white space and then the quotation
  // marks '"', '“' and '”' at both ends; writes "[" and "]" as "【" and "】" so the
  // text can never form a CQ code; trims again and keeps the first `limit`
  // characters. Invalid UTF-8 is read as U+FFFD.
  std::string cleanAIText(std::string_view text, std::size_t limit) const;

 private:
  std::unique_ptr<const re2::RE2> thinking_;  // reasoning blocks
  std::unique_ptr<const re2::RE2> marks_;     // headings, bold, underline, fences
};

// The last outputs of each job, oldest first, at most kKept per job key. Job
// keys: account id ":" schedule id for AI scheduled notices, "r:" reminder id for
// AI reminder greetings. Nothing is ever removed but the oldest of a full list.
class AIMemory {
 public:
  static constexpr std::size_t kKept = 5;

  // A copy of the job's outputs, oldest first; empty when none.
  std::vector<std::string> aiRecent(std::string_view key) const;
  // Appends `text` to the job's outputs and keeps only the last kKept.
  void aiRemember(std::string_view key, std::string text);

 private:
  mutable Mutex mu_;  // the AI memory lock
  std::map<std::string, std::deque<std::string>, std::less<>> outputs_ BW_GUARDED_BY(mu_);
};

class AIWriter {
 public:
  struct Options {
    // The limit of one request, from connecting to the last byte of the answer,
    // measured on the writer's clock.
    Duration timeLimit = std::chrono::seconds(90);
    // Ends a request early (the program is quitting).
    std::stop_token stop;
  };

  static constexpr std::size_t kReferenceMax = 6000;    // characters of reference sent
  static constexpr std::size_t kRecentMax = 200;        // characters per remembered output
  static constexpr std::size_t kAnswerMax = 4 << 20;    // bytes of an answer body read
  static constexpr std::size_t kFormatDetailMax = 200;  // characters of an unreadable answer
  static constexpr std::size_t kStatusDetailMax = 300;  // characters of an error answer

  // REQUIRES: `store` and `clock` outlive the writer.
  AIWriter(GlobalStore& store, Clock& clock, Options options);
  AIWriter(GlobalStore& store, Clock& clock) : AIWriter(store, clock, Options{}) {}
  AIWriter(const AIWriter&) = delete;
  AIWriter& operator=(const AIWriter&) = delete;

  // Writes one text with the current AI settings: `group` picks the frame of a
  // message to a group (announcements, scheduled notices, the panel's writer),
  // else that of a private message (reminder greetings). `brief` is the
  // operator's instruction, `reference` material to rely on, `recent` the job's
  // earlier outputs (oldest first) that must not be repeated. Sends one request,
  // no retry, and blocks until the answer or the time limit.
  // Success: the cleaned text, never empty, at most maxLen characters.
  // Failure: a message for the operator: settings incomplete, no brief, bad
  // address, no connection (time limit included), an error status of the
  // service (with its own message when it gave one), an answer that cannot be
  // read, or an empty text. A key that the service quotes back shows as "***".
  [[nodiscard]] Result<std::string> aiCompose(bool group, std::string_view brief,
                                              std::string_view reference,
                                              const std::vector<std::string>& recent) const;

  std::string cleanAIText(std::string_view text, std::size_t limit) const {
    return cleaner_.cleanAIText(text, limit);
  }

  std::vector<std::string> aiRecent(std::string_view key) const { return memory_.aiRecent(key); }
  void aiRemember(std::string_view key, std::string text) {
    memory_.aiRemember(key, std::move(text));
  }

 private:
  GlobalStore& store_;
  Clock& clock_;
  const Options options_;
  const AITextCleaner cleaner_;
  AIMemory memory_;
};

}  // namespace bw
