#include <atomic>
#include <exception>
#include <limits>
#include <optional>
#include <thread>
// Boost 1.74's coroutine support uses std::exchange without including it.
#include <utility>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "desktop/http_post.hpp"

namespace bw::desktop {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::size_t kPiece = 16 * 1024;

std::unexpected<Error> timedOutError() {
  return std::unexpected(Error{.text = "timed out", .code = kHttpTimedOut});
}

bool isIpLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string hostField(const HttpTarget& target) {
  const bool standard = target.port == (target.scheme == "https" ? 443 : 80);
  std::string host =
      target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
  return standard ? host : host + ":" + std::to_string(target.port);
}

// The coroutines below hold no temporaries across a co_await and never co_await
// inside a condition: GCC 12 mishandles both.

// Sends the request and reads the answer, keeping at most `answerMax` bytes of
// its body; what is left of it is never read.
template <class Stream>
asio::awaitable<Result<HttpAnswer>> exchange(Stream& stream,
                                             const http::request<http::string_body>& req,
                                             std::size_t answerMax) {
  error_code ec;
  co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail("the connection failed while sending the request");

  boost::beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  // No limit: the loop below stops reading. (Beast 1.74 takes boost::none for a
  // limit of nothing at all.)
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  co_await http::async_read_header(stream, buffer, parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail("the connection failed while reading the answer");
  std::string got;
  std::string piece(kPiece, '\0');
  while (!parser.is_done() && got.size() < answerMax) {
    auto& slot = parser.get().body();
    slot.data = piece.data();
    slot.size = piece.size();
    co_await http::async_read(stream, buffer, parser,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return fail("the connection failed while reading the answer");
    const std::size_t n = piece.size() - slot.size;
    got.append(piece.data(), std::min(n, answerMax - got.size()));
  }
  co_return HttpAnswer{static_cast<int>(parser.get().result_int()), std::move(got)};
}

// One exchange on a context of its own, run by the calling thread; every step
// is asynchronous, so that the watchdog can end it wherever it stands.
class Exchange {
 public:
  Exchange(const HttpTarget& target, http::request<http::string_body> req, std::size_t answerMax)
      : target_(target), req_(std::move(req)), answerMax_(answerMax) {}

  Result<HttpAnswer> run() {
    Result<HttpAnswer> outcome = fail("could not connect");
    asio::co_spawn(ioc_, target_.scheme == "https" ? overTls() : plain(),
                   [&outcome](std::exception_ptr failed, Result<HttpAnswer> answer) {
                     outcome = failed ? fail("the exchange failed") : std::move(answer);
                   });
    ioc_.run();
    return outcome;
  }

  // From the watchdog's thread: ends the exchange at once.
  void abandon() {
    asio::post(ioc_, [this] {
      resolver_.cancel();
      error_code ignored;
      socket().close(ignored);
    });
  }

 private:
  tcp::socket& socket() { return tls_ ? tls_->next_layer() : plain_; }

  asio::awaitable<bool> connect(tcp::socket& socket) {
    error_code ec;
    const std::string service = std::to_string(target_.port);
    auto found = co_await resolver_.async_resolve(target_.host, service,
                                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    co_await asio::async_connect(socket, found, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  asio::awaitable<Result<HttpAnswer>> plain() {
    const bool connected = co_await connect(plain_);
    if (!connected) co_return fail("could not connect");
    Result<HttpAnswer> answer = co_await exchange(plain_, req_, answerMax_);
    co_return answer;
  }

  asio::awaitable<Result<HttpAnswer>> overTls() {
    error_code ec;
    tlsContext_.set_default_verify_paths(ec);
    if (ec) co_return fail("could not load the trusted certificates");
    tlsContext_.set_verify_mode(asio::ssl::verify_peer);
    tls_.emplace(ioc_, tlsContext_);
    SSL* ssl = tls_->native_handle();
    // The name the certificate must be for; an address goes unnamed in the
    // handshake, as the protocol wants.
    if (isIpLiteral(target_.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target_.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, target_.host.c_str());
      SSL_set1_host(ssl, target_.host.c_str());
    }
    const bool connected = co_await connect(tls_->next_layer());
    if (!connected) co_return fail("could not connect");
    co_await tls_->async_handshake(asio::ssl::stream_base::client,
                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (SSL_get_verify_result(ssl) != X509_V_OK) {
        co_return fail("the server's certificate is not trusted");
      }
      co_return fail("TLS handshake failed");
    }
    Result<HttpAnswer> answer = co_await exchange(*tls_, req_, answerMax_);
    co_return answer;
  }

  const HttpTarget& target_;
  const http::request<http::string_body> req_;
  const std::size_t answerMax_;
  asio::io_context ioc_{1};
  tcp::resolver resolver_{ioc_};
  tcp::socket plain_{ioc_};
  asio::ssl::context tlsContext_{asio::ssl::context::tls_client};
  std::optional<asio::ssl::stream<tcp::socket>> tls_;
};

}  // namespace

// A watchdog on the program's clock ends the exchange when the limit passes or
// the stop comes, wherever it stands.
Result<HttpAnswer> httpPost(const HttpTarget& target,
                            const std::vector<std::pair<std::string, std::string>>& headers,
                            std::string body, std::size_t answerMax, Clock& clock, Duration limit,
                            const std::stop_token& stop) {
  Deadline deadline(clock, limit);
  try {
    http::request<http::string_body> req{http::verb::post, target.path, 11};
    req.set(http::field::host, hostField(target));
    req.set(http::field::accept, "*/*");
    req.set(http::field::connection, "close");
    for (const auto& [name, value] : headers) req.set(name, value);
    req.body() = std::move(body);
    req.prepare_payload();

    Exchange exchange(target, std::move(req), answerMax);
    std::atomic<bool> timedOut = false;
    Result<HttpAnswer> answer = fail("could not connect");
    {
      std::jthread watchdog([&](std::stop_token answered) {
        std::stop_source either;
        std::stop_callback onAnswer(answered, [&] { either.request_stop(); });
        std::stop_callback onQuit(stop, [&] { either.request_stop(); });
        clock.sleepUntil(deadline.at(), either.get_token(), "http post");
        if (answered.stop_requested()) return;
        timedOut = true;
        exchange.abandon();
      });
      answer = exchange.run();
    }
    if (timedOut || (!answer && deadline.expired())) return timedOutError();
    return answer;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace bw::desktop
