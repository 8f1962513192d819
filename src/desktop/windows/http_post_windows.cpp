// HTTP POST on Windows: WinHTTP, which takes the system's proxy settings and
// checks the server's certificate against the system's store. A watchdog
// closes the request when the time limit passes, which ends a call that waits.
#include <windows.h>

#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include "desktop/http_post.hpp"
#include "winx/text.hpp"

namespace bw::desktop {

namespace {

// Owns one WinHTTP handle and closes it at the end of its scope. It can't be copied, since two
// owners would close the same handle twice.
class Internet {
 public:
  explicit Internet(HINTERNET h = nullptr) : h_(h) {}
  Internet(const Internet&) = delete;
  Internet& operator=(const Internet&) = delete;
  ~Internet() {
    if (h_ != nullptr) WinHttpCloseHandle(h_);
  }
  HINTERNET get() const { return h_; }
  // Gives the handle up to whoever closes it.
  HINTERNET release() { return std::exchange(h_, nullptr); }

 private:
  HINTERNET h_;
};

enum class Stage { kConnect, kSend, kReceive };

// The stage matters only for ERROR_WINHTTP_CONNECTION_ERROR, which can come up while sending as
// well as while reading. A code not listed keeps its number: 12002 gives "WinHTTP error 12002".
std::string failureCause(DWORD code, Stage stage) {
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "could not connect";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return "the server's certificate is not trusted";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "TLS handshake failed";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return stage == Stage::kReceive ? "the connection failed while reading the answer"
                                      : "the connection failed while sending the request";
    default:
      return fmt::format("WinHTTP error {}", code);
  }
}

// Each header becomes one line ended by CR LF, the form WinHttpSendRequest takes: the pair "A",
// "b" gives "A: b\r\n".
std::wstring headerBlock(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::wstring out;
  for (const auto& [name, value] : headers) {
    out += winx::widen(name).value_or(L"");
    out += L": ";
    out += winx::widen(value).value_or(L"");
    out += L"\r\n";
  }
  return out;
}

}  // namespace

// Blocks until the answer is read, a call fails or the watchdog ends the request. Any HTTP status
// counts as success, so a 500 comes back as an HttpAnswer, and a body longer than `answerMax` is
// cut there without an error. A request through `stop` is reported as timed out too.
Result<HttpAnswer> httpPost(const HttpTarget& target,
                            const std::vector<std::pair<std::string, std::string>>& headers,
                            std::string body, std::size_t answerMax, Clock& clock, Duration limit,
                            const std::stop_token& stop) {
  Deadline deadline(clock, limit);
  auto host = winx::widen(target.host);
  auto path = winx::widen(target.path);
  if (!host || !path) return fail("the address holds a zero character");

  Internet session(WinHttpOpen(L"Brasswick", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (session.get() == nullptr) return fail(failureCause(GetLastError(), Stage::kConnect));
  // These limits hold for each phase alone (resolve, connect, send, receive), so together they
  // could exceed `limit`; the watchdog bounds the total.
  auto ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
  WinHttpSetTimeouts(session.get(), ms, ms, ms, ms);
  Internet connection(
      WinHttpConnect(session.get(), host->c_str(), static_cast<INTERNET_PORT>(target.port), 0));
  if (connection.get() == nullptr) return fail(failureCause(GetLastError(), Stage::kConnect));
  Internet request(WinHttpOpenRequest(connection.get(), L"POST", path->c_str(), nullptr,
                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      target.scheme == "https" ? WINHTTP_FLAG_SECURE : 0));
  if (request.get() == nullptr) return fail(failureCause(GetLastError(), Stage::kConnect));
  // With redirects off, a 3xx answer is returned as it stands, and the headers and body are not
  // sent on to the address it names.
  DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
  WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof noRedirects);

  std::wstring headerText = headerBlock(headers);
  std::atomic<bool> timedOut = false;
  std::string got;
  Result<int> status = std::unexpected(Error{});
  {
    // The request handle passes to the watchdog once it may close it.
    HINTERNET req = request.get();
    // The sleep takes a single token, so `either` merges the two reasons to wake early: the
    // exchange is over, or the caller wants to stop.
    std::jthread watchdog([&](std::stop_token answered) {
      std::stop_source either;
      std::stop_callback onAnswer(answered, [&] { either.request_stop(); });
      std::stop_callback onQuit(stop, [&] { either.request_stop(); });
      clock.sleepUntil(deadline.at(), either.get_token(), "http post");
      // After a finished exchange the handle stays with `request`. Otherwise it is closed here,
      // which makes a WinHTTP call waiting on the other thread fail.
      if (answered.stop_requested()) return;
      timedOut = true;
      WinHttpCloseHandle(req);
    });
    auto exchange = [&]() -> Result<int> {
      if (!WinHttpSendRequest(req, headerText.c_str(), static_cast<DWORD>(-1L), body.data(),
                              static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()),
                              0)) {
        return fail(failureCause(GetLastError(), Stage::kSend));
      }
      if (!WinHttpReceiveResponse(req, nullptr))
        return fail(failureCause(GetLastError(), Stage::kReceive));
      DWORD code = 0;
      DWORD size = sizeof code;
      if (!WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX))
        return fail(failureCause(GetLastError(), Stage::kReceive));
      char buffer[16 * 1024];
      // With `answerMax` 20000, the first read asks for 16384 bytes and, if that fills up, the
      // next for 3616.
      while (got.size() < answerMax) {
        DWORD n = 0;
        auto want = static_cast<DWORD>(std::min(sizeof buffer, answerMax - got.size()));
        if (!WinHttpReadData(req, buffer, want, &n))
          return fail(failureCause(GetLastError(), Stage::kReceive));
        if (n == 0) break;
        got.append(buffer, n);
      }
      return static_cast<int>(code);
    };
    status = exchange();
    watchdog.request_stop();
    // Once joined, the watchdog can no longer set `timedOut` or close the handle, so the flag is
    // final for the checks below.
    watchdog.join();
    // The watchdog has closed this handle already; the destructor must not close it again.
    if (timedOut) request.release();
  }
  // `timedOut` wins even over a complete answer. The second test catches WinHTTP's own timeout
  // failing a call before the watchdog acts.
  if (timedOut || (!status && deadline.expired()))
    return std::unexpected(Error{.text = "timed out", .code = kHttpTimedOut});
  if (!status) return std::unexpected(status.error());
  return HttpAnswer{*status, std::move(got)};
}

}  // namespace bw::desktop
