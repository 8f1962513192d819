// Test support: a stand-in chat-completions service on 127.0.0.1 (a free port).
// It records every request it gets and answers each with the answer set last;
// answers can be held back until released, to play a service that does not
// answer in time. The destructor releases held answers and stops the server.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "global/global_store.hpp"
#include "support/http_client.hpp"

namespace bw::test {

class ChatService {
 public:
  struct Got {
    std::string method;
    std::string path;
    HeaderList headers;
    std::string body;

    // The first value of that header, "" when absent (names without regard to case).
    std::string header(std::string_view name) const;
  };

  struct Answer {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
  };

  ChatService();
  ~ChatService();
  ChatService(const ChatService&) = delete;
  ChatService& operator=(const ChatService&) = delete;

  // Binds and serves; false when binding failed.
  bool start();
  int port() const;
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "/v1") const;

  void answer(Answer answer);
  // A 200 answer whose first choice holds `content`.
  void answerText(std::string_view content);
  // Held answers wait until release() (or the end of the service).
  void hold();
  void release();

  std::vector<Got> requests() const;
  // Waits (real time, a few seconds at most) until `n` requests have come.
  bool waitForRequests(std::size_t n) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The system and user messages of a recorded request body ("" when missing).
struct ChatPrompt {
  std::string system;
  std::string user;
};
ChatPrompt promptOf(const ChatService::Got& got);

// Points the program-wide AI settings at `service` (key "sk-test", model "m").
// False when the settings could not be saved.
bool useChatService(GlobalStore& global, const ChatService& service);

}  // namespace bw::test
