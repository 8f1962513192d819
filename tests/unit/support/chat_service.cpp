/*
 * Plays a chat-completions endpoint over a real PanelServer, so code under test talks HTTP to it.
 * Requests arrive on the server's side in Impl::serve(), while the test sets answers, holds them
 * and reads the record from its own thread; Impl::mu guards all that the two share. The port is
 * known only after start(), so url() and useChatService() belong after it.
 */
#include "support/chat_service.hpp"

#include <condition_variable>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/mutex.hpp"
#include "core/text.hpp"
#include "support/sandbox.hpp"
#include "web/server.hpp"

namespace bw::test {

std::string ChatService::Got::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalFoldAscii(key, name)) return value;
  }
  return {};
}

struct ChatService::Impl {
  PanelServer server;
  std::thread serving;
  int port = 0;

  mutable Mutex mu;
  std::condition_variable_any released;
  Answer answer BW_GUARDED_BY(mu);
  bool holding BW_GUARDED_BY(mu) = false;
  std::vector<Got> got BW_GUARDED_BY(mu);

  // The request is recorded before the wait, so waitForRequests() sees held ones too. The answer
  // is read after the wait, so one set during a hold is what the held requests get. An unreadable
  // body, or one refused by the 16 MiB limit, is recorded as "".
  void serve(web::Request& req, web::Response& res) {
    auto body = req.readBody(16 << 20);
    Got request{req.method, req.path, {}, body ? *body : std::string()};
    for (const auto& [key, value] : req.headers.fields()) request.headers.emplace_back(key, value);
    MutexLock lock(mu);
    got.push_back(std::move(request));
    while (holding) released.wait(mu);
    res.status = answer.status;
    res.headers.set("Content-Type", answer.contentType);
    res.body = answer.body;
  }
};

ChatService::ChatService() : impl_(std::make_unique<Impl>()) {
  impl_->server.setHandler(
      [impl = impl_.get()](web::Request& req, web::Response& res) { impl->serve(req, res); });
}

ChatService::~ChatService() {
  // Handlers held in serve() must wake first, or the server would be stopped and joined while they
  // still wait.
  release();
  impl_->server.stop();
  if (impl_->serving.joinable()) impl_->serving.join();
}

bool ChatService::start() {
  auto port = impl_->server.bind("127.0.0.1", 0);
  if (!port) return false;
  impl_->port = *port;
  impl_->serving = std::thread([impl = impl_.get()] { (void)impl->server.serve(); });
  return true;
}

int ChatService::port() const { return impl_->port; }

std::string ChatService::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

void ChatService::answer(Answer answer) {
  MutexLock lock(impl_->mu);
  impl_->answer = std::move(answer);
}

void ChatService::answerText(std::string_view content) {
  nlohmann::json message = nlohmann::json::object();
  message["role"] = "assistant";
  message["content"] = std::string(content);
  nlohmann::json choice = nlohmann::json::object();
  choice["index"] = 0;
  choice["message"] = message;
  nlohmann::json body = nlohmann::json::object();
  body["id"] = "chatcmpl-1";
  // The braces make a one-element array around the choice object, the shape in which clients look
  // up choices[0].message.content.
  body["choices"] = nlohmann::json::array({choice});
  answer({200, body.dump(), "application/json"});
}

void ChatService::hold() {
  MutexLock lock(impl_->mu);
  impl_->holding = true;
}

void ChatService::release() {
  {
    // The lock ends before the notify, so woken handlers need not block on a mutex still held
    // here.
    MutexLock lock(impl_->mu);
    impl_->holding = false;
  }
  impl_->released.notify_all();
}

std::vector<ChatService::Got> ChatService::requests() const {
  MutexLock lock(impl_->mu);
  return impl_->got;
}

bool ChatService::waitForRequests(std::size_t n) const {
  return waitFor([&] { return requests().size() >= n; });
}

ChatPrompt promptOf(const ChatService::Got& got) {
  // With exceptions off, a malformed body parses to a discarded value, which is no object and so
  // gives an empty prompt. When a role occurs more than once, its last message wins.
  auto body = nlohmann::json::parse(got.body, nullptr, false);
  ChatPrompt prompt;
  if (!body.is_object() || !body.contains("messages")) return prompt;
  for (const auto& message : body["messages"]) {
    if (message.value("role", "") == "system") prompt.system = message.value("content", "");
    if (message.value("role", "") == "user") prompt.user = message.value("content", "");
  }
  return prompt;
}

bool useChatService(GlobalStore& global, const ChatService& service) {
  return global
      .updateGlobal([&](Global& g) -> Result<void> {
        g.ai.baseURL = service.url();
        g.ai.apiKey = "sk-test";
        g.ai.model = "m";
        return {};
      })
      .has_value();
}

}  // namespace bw::test
