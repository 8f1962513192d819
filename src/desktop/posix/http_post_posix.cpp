/*
 * Sends one POST through cpp-httplib on the calling thread while a second thread waits for the
 * deadline or a stop request and then breaks the connection. The handlers check the same deadline
 * as headers and body arrive, and cut the body at the caller's size. The timedOut flag, set from
 * either thread, separates a time limit from an ordinary connection failure once send has
 * returned.
 */
#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <thread>

#include <httplib.h>

#include "desktop/http_post.hpp"

namespace bw::desktop {

namespace {

std::string failureCause(httplib::Error error) {
  switch (error) {
    case httplib::Error::Connection:
      return "could not connect";
    case httplib::Error::ConnectionTimeout:
      return "connecting timed out";
    case httplib::Error::Read:
      return "the connection failed while reading the answer";
    case httplib::Error::Write:
      return "the connection failed while sending the request";
    case httplib::Error::SSLConnection:
      return "TLS handshake failed";
    case httplib::Error::SSLLoadingCerts:
      return "could not load the trusted certificates";
    case httplib::Error::SSLServerVerification:
      return "the server's certificate is not trusted";
    case httplib::Error::Compression:
      return "could not decompress the answer";
    default:
      return httplib::to_string(error);
  }
}

std::unexpected<Error> timedOutError() {
  return std::unexpected(Error{.text = "timed out", .code = kHttpTimedOut});
}

}  // namespace

// A watchdog shuts the connection down when the limit passes, wherever the
// exchange stands.
Result<HttpAnswer> httpPost(const HttpTarget& target,
                            const std::vector<std::pair<std::string, std::string>>& headers,
                            std::string body, std::size_t answerMax, Clock& clock, Duration limit,
                            const std::stop_token& stop) {
  Deadline deadline(clock, limit);
  std::atomic<bool> timedOut = false;
  try {
    std::unique_ptr<httplib::ClientImpl> client;
    if (target.scheme == "https") {
      auto tls = std::make_unique<httplib::SSLClient>(target.host, target.port);
      tls->enable_server_certificate_verification(true);
      client = std::move(tls);
    } else {
      client = std::make_unique<httplib::ClientImpl>(target.host, target.port);
    }
    if (!client->is_valid()) return fail("TLS is not available");
    // These limits apply to single steps, so many slow reads could together outlast them; the
    // deadline bounds the whole.
    client->set_connection_timeout(limit);
    client->set_read_timeout(limit);
    client->set_write_timeout(limit);
    client->set_keep_alive(false);
    client->set_follow_location(false);

    httplib::Request req;
    req.method = "POST";
    req.path = target.path;
    for (const auto& [name, value] : headers) req.set_header(name, value);
    req.body = std::move(body);

    std::string got;
    bool capped = false;
    req.response_handler = [&](const httplib::Response&) {
      if (!deadline.expired()) return true;
      timedOut = true;
      return false;
    };
    req.content_receiver = [&](const char* data, std::size_t size, std::uint64_t, std::uint64_t) {
      if (deadline.expired()) {
        timedOut = true;
        return false;
      }
      // Never wraps, as got can't grow past answerMax. With answerMax 1000 and 900 held, a piece
      // of 300 adds 100 and sets capped; a body of exactly 1000 doesn't.
      std::size_t room = answerMax - got.size();
      got.append(data, std::min(size, room));
      capped = size > room;
      return !capped;
    };

    httplib::Response res;
    httplib::Error error = httplib::Error::Success;
    bool ok = false;
    {
      // Wakes for the deadline, the caller's stop or the end of send. The closing brace of this
      // block requests the thread's own stop and joins it, so it can't touch client, req or the
      // flag later.
      std::jthread watchdog([&](std::stop_token answered) {
        std::stop_source either;
        std::stop_callback onAnswer(answered, [&] { either.request_stop(); });
        std::stop_callback onQuit(stop, [&] { either.request_stop(); });
        clock.sleepUntil(deadline.at(), either.get_token(), "http post");
        // The exchange ended first, so the wake-up is not a timeout.
        if (answered.stop_requested()) return;
        timedOut = true;
        client->stop();
      });
      ok = client->send(req, res, error);
    }
    // Returning false from the receiver makes send fail as Canceled; after a cap that is the
    // expected end, and the shortened body is a valid answer.
    if (!ok && !(capped && error == httplib::Error::Canceled)) {
      // Checked before the library's error, because a connection shut by the watchdog would
      // otherwise be reported as a read or write failure.
      if (timedOut || deadline.expired()) return timedOutError();
      return fail(failureCause(error));
    }
    return HttpAnswer{res.status, std::move(got)};
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace bw::desktop
