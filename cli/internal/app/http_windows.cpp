/*
 * Sends one POST and reads its answer, through WinHTTP or, when the request names a Unix-domain
 * socket, through HTTP/1.1 written out here. winhttpPost starts one asynchronous operation at a
 * time and waits for it, so that a single deadline bounds the whole exchange. WinHTTP reports to
 * onStatus, which passes the result on through an Exchange that both sides hold. unixPost reads
 * the head first and then chooses how the body ends. Both give an error text when the transport
 * fails, and otherwise the status and body, whatever the status is.
 */
#include "http.hpp"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <memory>

#include <fmt/format.h>

#include "afunix.hpp"
#include "common/text.hpp"
#include "common/win32.hpp"

namespace gorva::app {

namespace {

using Clock = std::chrono::steady_clock;
using common::Widen;

// Changes ASCII letters only and does not depend on the locale, which suits header names.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string winhttpMessage(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "the operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "could not connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection to the server was cut";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "the server's answer is not HTTP";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "unsupported protocol";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "TLS: no secure connection could be set up with the server";
    case ERROR_WINHTTP_INVALID_URL: return "the address is not a valid URL";
    default: break;
  }
  // Codes outside WinHTTP's own range are ordinary Windows errors, for which the system has a
  // text. Those inside it without a text above show their number.
  if (code < WINHTTP_ERROR_BASE || code > WINHTTP_ERROR_LAST) return common::SystemMessage(code);
  return fmt::format("WinHTTP error {}", code);
}

// What a TLS failure was about, from the flags that the callback reported.
std::string secureFailure(DWORD flags) {
  // Several flags can be set at once and the first match wins: a certificate that is both
  // untrusted and expired is reported as untrusted.
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) return "TLS: the server's certificate is not from a trusted authority";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) return "TLS: the server's certificate is for another name";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) return "TLS: the server's certificate has expired or is not yet valid";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) return "TLS: the server's certificate was revoked";
  return "TLS: the server's certificate could not be verified";
}

struct Internet {
  HINTERNET h = nullptr;
  ~Internet() {
    if (h) WinHttpCloseHandle(h);
  }
};

// What the request's callback hands over to the waiting call. WinHTTP may still write into it
// after a call gave up, until it reports the handle closed (Wine does that only once the server
// says something): the call and WinHTTP each hold it, and the last to let go frees it.
struct Exchange {
  // Starts at 1 for the call's Request. winhttpPost adds WinHTTP's share once the callback is
  // registered.
  std::atomic<int> holders{1};
  // Resets itself when a wait succeeds, so one completion lets exactly one step go on.
  HANDLE step = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::atomic<DWORD> status{0};
  std::atomic<DWORD> error{0};
  std::atomic<DWORD> bytes{0};
  std::atomic<DWORD> secureFlags{0};
  std::string body;  // sent from here: the caller's copy may be gone before WinHTTP is done
  // WinHTTP fills this while a read is pending, which can last beyond a call that timed out. A
  // buffer on the call's stack would be gone by then.
  char buf[65536];
  ~Exchange() { CloseHandle(step); }
};

void release(Exchange* x) {
  // fetch_sub returns the count from before, so 1 means that this was the last holder.
  if (x->holders.fetch_sub(1) == 1) delete x;
}

// WinHTTP may run this on a thread of its own, so it only stores the result and wakes the waiting
// call. Notices that complete no operation return without waking it.
void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* x = reinterpret_cast<Exchange*>(context);
  if (x == nullptr) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      // Arrives ahead of the request error that it explains. It is kept without a wake-up, and the
      // step reads it when that error comes.
      x->secureFlags = *static_cast<DWORD*>(info);
      return;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      // The last notice for the handle. x may be freed by this line and must not be touched after
      // it.
      release(x);
      return;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      x->error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      x->bytes = length;
      break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      break;
    default:
      return;
  }
  // error or bytes is already stored at this point and the event is set last, so the woken call
  // finds the whole result.
  x->status = status;
  SetEvent(x->step);
}

// The request handle and the call's hold on its exchange.
struct Request {
  HINTERNET h = nullptr;
  Exchange* x = new Exchange;
  // Closes the handle before letting go. With the callback registered, WinHTTP drops its own share
  // at the closing notice, which may come after this destructor, and the Exchange lives until
  // then.
  ~Request() {
    if (h) WinHttpCloseHandle(h);
    release(x);
  }
};

std::expected<HttpResponse, std::string> winhttpPost(const HttpRequest& req) {
  auto deadline = Clock::now() + req.timeout;
  // The milliseconds left, rounded up and never negative: 0.4 ms gives 1, and a deadline that has
  // passed gives 0, with which a wait returns at once.
  auto left = [&] { return std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count()); };
  std::wstring url = Widen(req.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // Lengths of -1 ask WinHttpCrackUrl for pointers into url in place of copies. url must therefore
  // stay unchanged while parts is in use, and the pieces are read by length because no zero byte
  // ends them.
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return std::unexpected(winhttpMessage(GetLastError()));
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
    return std::unexpected(winhttpMessage(ERROR_WINHTTP_UNRECOGNIZED_SCHEME));
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The extra part starts at the question mark: "/a?b=1" is split into "/a" and "?b=1", and joined
  // again here.
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  // The system's proxy settings, as other programs of this computer use them.
  Internet session{WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC)};
  // A second try with the default proxy mode, for a system that refuses the automatic one.
  if (!session.h)
    session.h = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                            WINHTTP_FLAG_ASYNC);
  if (!session.h) return std::unexpected(winhttpMessage(GetLastError()));
  Internet connection{WinHttpConnect(session.h, host.c_str(), parts.nPort, 0)};
  if (!connection.h) return std::unexpected(winhttpMessage(GetLastError()));
  // Declared after the session and the connection, so it is destroyed first and the handles close
  // from the innermost outwards.
  Request r;
  r.h = WinHttpOpenRequest(connection.h, L"POST", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                           WINHTTP_DEFAULT_ACCEPT_TYPES, parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
  if (!r.h) return std::unexpected(winhttpMessage(GetLastError()));
  // A redirect is an answer like any other: the token never follows it to another host.
  DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
  WinHttpSetOption(r.h, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
  // Each phase is bounded by what is left of the whole exchange; the waits below bound the whole.
  int phase = static_cast<int>(std::min<long long>(left(), INT_MAX));
  WinHttpSetTimeouts(r.h, phase, phase, phase, phase);

  std::wstring headers;
  for (const auto& [name, value] : req.headers) headers += Widen(name + ": " + value + "\r\n");
  Exchange& x = *r.x;
  // Copied before sending, so the bytes stay valid for as long as WinHTTP holds the Exchange.
  x.body = req.body;

  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&x);
  // Set before the callback is registered, so that a notice, the closing one included, can find
  // its Exchange.
  if (!WinHttpSetOption(r.h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context))
    return std::unexpected(winhttpMessage(GetLastError()));
  if (WinHttpSetStatusCallback(r.h, onStatus,
                               WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                                   WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
                               0) == WINHTTP_INVALID_STATUS_CALLBACK)
    return std::unexpected(winhttpMessage(GetLastError()));
  // From here on the handle's closing reaches the callback, which lets go of its hold then.
  ++x.holders;
  // Waits for the operation just started and checks that it ended as wanted. An operation must
  // have been started before each call, or the wait runs until the deadline.
  auto step = [&](DWORD want) -> std::expected<void, std::string> {
    if (WaitForSingleObject(x.step, static_cast<DWORD>(left())) != WAIT_OBJECT_0)
      return std::unexpected(fmt::format("the operation timed out after {} milliseconds", req.timeout.count()));
    if (x.status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) {
      // The flags say more than the error code, so they are looked at first. With the code alone,
      // secureFailure falls back to its general text.
      if (x.secureFlags != 0 || x.error == ERROR_WINHTTP_SECURE_FAILURE)
        return std::unexpected(secureFailure(x.secureFlags));
      return std::unexpected(winhttpMessage(x.error));
    }
    // A completion of another kind means that the operations and waits are out of step, and the
    // exchange stops.
    if (x.status != want) return std::unexpected(winhttpMessage(ERROR_WINHTTP_INTERNAL_ERROR));
    return {};
  };

  DWORD size = static_cast<DWORD>(x.body.size());
  // The whole body goes with the request, so its size is given both as the data passed now and as
  // the total. The -1 lets WinHTTP measure the headers up to their closing zero.
  BOOL sent = WinHttpSendRequest(r.h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                                 static_cast<DWORD>(-1), x.body.empty() ? WINHTTP_NO_REQUEST_DATA : x.body.data(), size,
                                 size, context);
  if (!sent) return std::unexpected(winhttpMessage(GetLastError()));
  if (auto ok = step(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE); !ok) return std::unexpected(ok.error());
  // Receiving may start only after the send has completed, and the status can be read only once
  // the headers are there.
  if (!WinHttpReceiveResponse(r.h, nullptr)) return std::unexpected(winhttpMessage(GetLastError()));
  if (auto ok = step(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE); !ok) return std::unexpected(ok.error());

  HttpResponse resp;
  DWORD code = 0;
  DWORD codeSize = sizeof code;
  if (!WinHttpQueryHeaders(r.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &code, &codeSize, WINHTTP_NO_HEADER_INDEX))
    return std::unexpected(winhttpMessage(GetLastError()));
  resp.status = static_cast<int>(code);
  for (;;) {
    // In asynchronous mode the byte count comes through the callback, so its pointer here is null.
    if (!WinHttpReadData(r.h, x.buf, sizeof x.buf, nullptr)) return std::unexpected(winhttpMessage(GetLastError()));
    if (auto ok = step(WINHTTP_CALLBACK_STATUS_READ_COMPLETE); !ok) return std::unexpected(ok.error());
    // A completed read of 0 bytes marks the end of the answer.
    if (x.bytes == 0) break;
    // Copied out before the next read writes over the same buffer.
    resp.body.append(x.buf, x.bytes);
  }
  return resp;
}

// HTTP/1.1 by hand over a Unix-domain socket, which WinHTTP cannot reach: one POST, the
// connection closed after the answer, a body of Content-Length bytes, chunks, or up to the close.
std::expected<HttpResponse, std::string> unixPost(const HttpRequest& req) {
  UnixSocket::Deadline deadline = Clock::now() + req.timeout;
  std::string_view rest = req.url;
  std::size_t scheme = rest.find("://");
  if (scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  std::size_t slash = rest.find('/');
  std::string host(rest.substr(0, slash));
  std::string target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));

  auto s = UnixSocket::Connect(req.unixSocket);
  if (!s) return std::unexpected(s.error());
  std::string msg = fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\nContent-Length: {}\r\nConnection: close\r\n", target,
                                host, req.body.size());
  for (const auto& [name, value] : req.headers) msg += name + ": " + value + "\r\n";
  msg += "\r\n";
  msg += req.body;
  if (auto sent = s->SendAll(msg, deadline); !sent) return std::unexpected(sent.error());

  std::string raw;
  char buf[65536];
  std::size_t headEnd = std::string::npos;
  // Empty when no usable Content-Length came, which differs from a length of 0: that one means an
  // empty body.
  std::optional<std::size_t> length;
  bool chunked = false;
  HttpResponse resp;
  // Adds one read to raw. The result is false when the server has closed the connection, and the
  // caller decides whether that is an error.
  auto more = [&]() -> std::expected<bool, std::string> {
    auto n = s->Recv(buf, sizeof buf, deadline);
    if (!n) return std::unexpected(n.error());
    raw.append(buf, *n);
    return *n > 0;
  };
  // Searches raw from its start each time, so a blank line split between two reads is still found.
  while ((headEnd = raw.find("\r\n\r\n")) == std::string::npos) {
    auto got = more();
    if (!got) return std::unexpected(got.error());
    if (!*got) return std::unexpected("the server closed the connection before its answer");
  }
  // A view into raw, which must not change until the header lines below are parsed.
  std::string_view head(raw.data(), headEnd);
  std::size_t lineEnd = head.find("\r\n");
  std::string_view status = head.substr(0, lineEnd);
  auto fields = common::Fields(status);
  if (fields.size() < 2 || !common::HasPrefix(fields[0], "HTTP/") ||
      std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), resp.status).ec != std::errc())
    return std::unexpected("the server's answer is not HTTP");
  // Each round drops the line just handled with its two end bytes. The last line has no line end
  // after it, so lineEnd becomes npos and the loop stops once that line is handled.
  while (lineEnd != std::string_view::npos) {
    head.remove_prefix(lineEnd + 2);
    lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = lower(line.substr(0, colon));
    std::string value(common::TrimSpace(line.substr(colon + 1)));
    if (name == "content-length") {
      std::size_t n = 0;
      if (std::from_chars(value.data(), value.data() + value.size(), n).ec == std::errc()) length = n;
    } else if (name == "transfer-encoding" && lower(value).find("chunked") != std::string::npos) {
      chunked = true;
    }
  }
  // The last read of the head may already hold the start of the body, so those bytes are moved
  // over. raw is then emptied, and from here on holds just what the newest read brought.
  std::string body = raw.substr(headEnd + 4);
  raw.clear();
  // Reads until body holds at least want bytes; it may end up with more. A close before that is an
  // error, since the answer is then incomplete.
  auto fill = [&](std::size_t want) -> std::expected<void, std::string> {
    while (body.size() < want) {
      auto got = more();
      if (!got) return std::unexpected(got.error());
      if (!*got) return std::unexpected("the server closed the connection in the middle of its answer");
      body += raw;
      raw.clear();
    }
    return {};
  };
  // Chunks come first: when the head names both, the Content-Length is not used.
  if (chunked) {
    std::size_t pos = 0;
    for (;;) {
      std::size_t eol;
      // Asking for one byte more than there is forces another read. The search starts again at
      // pos, so a line end split between reads is found.
      while ((eol = body.find("\r\n", pos)) == std::string::npos)
        if (auto ok = fill(body.size() + 1); !ok) return std::unexpected(ok.error());
      std::size_t n = 0;
      // The size is hexadecimal and parsing stops at the first other character: "1a;x" gives 26
      // and the rest of the line is passed over.
      auto [end, ec] = std::from_chars(body.data() + pos, body.data() + eol, n, 16);
      if (ec != std::errc() || end == body.data() + pos) return std::unexpected("the server's answer is not HTTP");
      // The chunk of size 0 ends the body. Whatever follows it is left unread, as the connection
      // is not used again.
      if (n == 0) break;
      if (n > body.size() || eol + 2 + n + 2 > body.size())
        if (auto ok = fill(eol + 2 + n + 2); !ok) return std::unexpected(ok.error());
      resp.body.append(body, eol + 2, n);
      // Steps over the size line, the data and the line end after each. With
      // "5\r\nhello\r\n0\r\n", eol is 1, the data starts at 3 and the next size line at 1 + 2 + 5
      // + 2 = 10.
      pos = eol + 2 + n + 2;
    }
  } else if (length) {
    if (auto ok = fill(*length); !ok) return std::unexpected(ok.error());
    // Bytes beyond the stated length are cut off.
    resp.body = body.substr(0, *length);
  } else {
    // With neither chunks nor a length, the close marks the end of the body, so here it is a
    // success and not an error.
    for (;;) {
      auto got = more();
      if (!got) return std::unexpected(got.error());
      if (!*got) break;
      body += raw;
      raw.clear();
    }
    resp.body = std::move(body);
  }
  return resp;
}

}  // namespace

// TLS is the system's: its store of trusted authorities, its checks. SSL_CERT_FILE and SSL_CERT_DIR
// are not read here: WinHTTP takes no file of authorities, and checking the certificate ourselves
// would mean switching its checks off before the token is sent.
std::expected<HttpResponse, std::string> Post(const HttpRequest& req) {
  // The socket decides the way, whatever scheme the URL has.
  if (!req.unixSocket.empty()) return unixPost(req);
  return winhttpPost(req);
}

}  // namespace gorva::app
