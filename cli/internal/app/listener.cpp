/*
 * Turns the raw bytes of one browser request into a response page and, on the callback path, the
 * outcome of a login. parseRequest judges the bytes read so far, answerRequest refuses what is
 * late, malformed or not a GET, and callbackHandler reads the query and checks the state before it
 * looks at an error or a code. Page and outcome travel together in a routed value, whose empty
 * result means the request had nothing to do with the login. serialize then makes the bytes to
 * send. Nothing here touches a socket or keeps state between calls.
 */
#include "listener.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/render.hpp"
#include "common/text.hpp"

namespace gorva::app {

namespace {

constexpr std::size_t maxFields = 100;
constexpr std::size_t shownLimit = 64;

constexpr std::string_view failedTitle = "Sign-in failed";
constexpr std::string_view failedText = "Run gorva login again in your terminal.";
constexpr std::string_view listenerText = "This is the gorva CLI's login listener.";

// Takes both letter cases, as %2f and %2F mean the same byte. The -1 lies outside 0 to 15, so the
// caller can read both digits first and test them together.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Two digits must follow the percent sign. In "%4" i is 0 and the size is 2, so 0 + 2 >= 2
      // refuses it; "%41" has size 3 and passes.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// RFC 9110 token characters, which method and field names consist of.
bool isTchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isTchar(c)) return false;
  return true;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Field values: visible characters, blanks, tabs and bytes above ASCII; no other control.
bool validValue(std::string_view v) {
  for (char ch : v) {
    // char may be signed, and a byte such as 0xc3 would then be negative and fail the range test
    // below.
    auto c = static_cast<unsigned char>(ch);
    if (c == '\t' || c == ' ' || (c >= 0x21 && c != 0x7f)) continue;
    return false;
  }
  return true;
}

// The origin form: "/" and visible ASCII only.
bool validTarget(std::string_view t) {
  if (t.empty() || t.front() != '/') return false;
  for (char ch : t) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
  }
}

// Compares without an early exit, so the time taken tells nothing about the state.
bool sameSecret(std::string_view a, std::string_view b) {
  // A length mismatch sets a bit that the loop can only add to, so "ab" against "abc" stays
  // unequal although every byte compared matches.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  return diff == 0;
}

// A missing key and a key with an empty value both give an empty text, so callers cannot tell them
// apart. Of repeated keys only the first value counts.
std::string first(const Values& v, std::string_view key) {
  auto it = v.find(key);
  return it == v.end() || it->second.empty() ? "" : it->second.front();
}

// The browser gets only the fixed text; the detailed message travels in the result, for the
// listener's sink.
routed failed(std::string err) { return {{400, page(failedTitle, failedText, false)}, callback{"", std::move(err)}}; }

// Sent inside the page because the listener has no route for a second file. The dark scheme only
// redefines the variables; the .cmd colours are fixed, so the command box looks the same in both
// schemes.
constexpr std::string_view styleSheet = R"css(:root{color-scheme:light dark;--page:#eef3f0;--card:#ffffff;--text:#16231c;--muted:#5f6f66;--line:#d3ded8;--accent:#1d5b3c}
@media (prefers-color-scheme:dark){:root{--page:#0b120e;--card:#131c17;--text:#e4eee8;--muted:#93a59b;--line:#24332b;--accent:#8fd8ae}}
*{box-sizing:border-box}
body{margin:0;background:var(--page);color:var(--text);font-family:system-ui,-apple-system,"Segoe UI",Roboto,Helvetica,Arial,sans-serif;font-size:15px;line-height:1.5}
header{height:72px;display:flex;align-items:center;gap:14px;padding:0 28px;background:var(--card);border-bottom:1px solid var(--line)}
header b{font-size:18px;color:var(--accent)}
header i{width:1px;height:24px;background:var(--line)}
header span{color:var(--muted)}
main{max-width:548px;margin:56px auto;padding:32px;background:var(--card);border:1px solid var(--line);border-radius:16px}
h1{font-size:32px;line-height:1.2;margin:0 0 12px}
h2{font-size:18px;margin:0 0 8px}
p{margin:0 0 16px;color:var(--muted)}
hr{border:0;border-top:1px solid var(--line);margin:24px 0}
.cmd{display:flex;align-items:center;gap:10px;padding:10px 12px;border-radius:10px;border:1px solid #2b3b32;background:#101a14;color:#e4eee8}
.cmd code{flex:1;font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;font-size:14px}
.cmd span{color:#8fd8ae}
.cmd button{font:inherit;font-size:13px;padding:4px 12px;border-radius:8px;border:1px solid #3a4b41;background:#1c2a22;color:#e4eee8;cursor:pointer}
)css";

constexpr std::string_view verifyBlock = R"html(<hr>
<h2>Verify your account</h2>
<p>After login succeeds, check your email and tenant list.</p>
<div class="cmd"><span>$</span><code>gorva whoami</code><button type="button" onclick="navigator.clipboard.writeText('gorva whoami').then(()=>{this.textContent='Copied'})">Copy</button></div>
)html";

}  // namespace

Values parseQuery(std::string_view query) {
  Values v;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Tested before decoding, so only a raw ";" drops the pair; %3B passes.
    if (pair.find(';') != std::string_view::npos || pair.empty()) continue;
    std::size_t eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq));
    // Only the first "=" splits, so a=b=c gives the value b=c. A pair without one becomes a key
    // with an empty value.
    auto value = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    v[*key].push_back(std::move(*value));
  }
  return v;
}

std::string encodeInOrder(const Values& values, const std::vector<std::string>& keys) {
  std::vector<std::string> pairs;
  for (const std::string& k : keys) pairs.push_back(common::QueryEscape(k) + "=" + common::QueryEscape(first(values, k)));
  return common::Join(pairs, "&");
}

// Starts at the first byte on each call and keeps nothing, so the caller appends what it has read
// and calls again while the state is incomplete. The request is filled in only for done. All views
// below point into bytes; method and target are copied out at the end.
parsed parseRequest(std::string_view bytes, std::size_t maxHead) {
  const parsed bad{parseState::bad, {}};
  std::size_t end = bytes.find("\r\n\r\n");
  // A lone CR or LF would let two parsers disagree on where a line ends; it is refused at once
  // rather than waited on until the time runs out.
  std::string_view seen = bytes.substr(0, std::min(end == std::string_view::npos ? bytes.size() : end, maxHead));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i] == '\n' && (i == 0 || seen[i - 1] != '\r')) return bad;
    // A CR that is the last byte so far is let through, since its LF may still be on the way.
    if (seen[i] == '\r' && i + 1 < seen.size() && seen[i + 1] != '\n') return bad;
  }
  if (end == std::string_view::npos)
    return {bytes.size() > maxHead ? parseState::tooLarge : parseState::incomplete, {}};
  // The limit includes the blank line that ends the head: with maxHead 256, an end found at 252
  // passes and one at 253 is too large.
  if (end + 4 > maxHead) return {parseState::tooLarge, {}};

  // Keeps the CRLF of the last line, so each find in the loop succeeds and crlf is never npos.
  std::string_view head = bytes.substr(0, end + 2);
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    std::size_t crlf = head.find("\r\n");
    lines.push_back(head.substr(0, crlf));
    head.remove_prefix(crlf + 2);
  }
  if (lines.empty() || lines.size() - 1 > maxFields) return bad;

  std::string_view line = lines.front();
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return bad;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method) || !validTarget(target) || (version != "HTTP/1.1" && version != "HTTP/1.0")) return bad;

  int hosts = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view field = lines[i];
    std::size_t colon = field.find(':');
    // A name must touch its colon; a line that starts with a blank is an obsolete fold.
    if (colon == std::string_view::npos || !isToken(field.substr(0, colon))) return bad;
    std::string_view name = field.substr(0, colon);
    std::string_view value = trimOWS(field.substr(colon + 1));
    if (!validValue(value)) return bad;
    if (equalFold(name, "host")) ++hosts;
    if (equalFold(name, "transfer-encoding")) return bad;
    // This server reads no body, so a request must not bring one.
    if (equalFold(name, "content-length") && value != "0") return bad;
  }
  // HTTP/1.0 may leave Host out and HTTP/1.1 may not; a repeated Host is refused in both.
  if (hosts > 1 || (version == "HTTP/1.1" && hosts != 1)) return bad;
  return {parseState::done, {std::string(method), std::string(target)}};
}

std::string serialize(const httpResponse& r) {
  std::string head = fmt::format(
      "HTTP/1.1 {} {}\r\n"
      "Content-Type: text/html; charset=utf-8\r\n"
      "Content-Length: {}\r\n"
      // The callback's address holds the approval code: no copy of it stays anywhere.
      "Cache-Control: no-store\r\n"
      "Referrer-Policy: no-referrer\r\n"
      "X-Content-Type-Options: nosniff\r\n",
      r.status, reason(r.status), r.body.size());
  if (r.status == 405) head += "Allow: GET\r\n";
  head += "Connection: close\r\n\r\n";
  return head + r.body;
}

// The order matters. A late request is still incomplete and has an empty method, so it must be
// caught before the method test, which would answer 405. A wrong method is refused before the
// route runs, so a POST to the callback path yields no result. The comparison keeps the letter
// case, so "get" is refused too.
routed answerRequest(const parsed& p, bool late, const std::function<routed(const httpRequest&)>& route) {
  if (late) return {refusal(408), std::nullopt};
  if (p.state == parseState::tooLarge) return {refusal(431), std::nullopt};
  if (p.state == parseState::bad) return {refusal(400), std::nullopt};
  if (p.req.method != "GET") return {refusal(405), std::nullopt};
  return route(p.req);
}

httpResponse refusal(int status) {
  std::string_view title = status == 405   ? "Method not allowed"
                           : status == 408 ? "Request timeout"
                           : status == 431 ? "Request too large"
                                           : "Bad request";
  return {status, page(title, listenerText, false)};
}

// Title and text go in without HTML escaping, so pass fixed text and nothing taken from the
// request. The style sheet is an argument rather than part of the format string, where its braces
// would be read as placeholders.
std::string page(std::string_view title, std::string_view text, bool verify) {
  return fmt::format(
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Gorva CLI</title>\n<style>\n{}</style>\n</head>\n<body>\n"
      "<header><b>Gorva</b><i></i><span>Device authorization</span></header>\n"
      "<main>\n<h1>{}</h1>\n<p>{}</p>\n{}</main>\n</body>\n</html>\n",
      styleSheet, title, text, verify ? verifyBlock : "");
}

std::string shown(std::string_view text) {
  if (common::CodePoints(text) <= shownLimit) return common::Repr(text);
  std::size_t i = 0;
  // Leaves i just behind the 64th code point, so the cut never splits a character.
  for (std::size_t n = 0; n < shownLimit; ++n) common::NextCodePoint(text, i);
  return common::Repr(std::string(text.substr(0, i)) + "...");
}

// Another path gives a 404 without a result, so a browser's request for an icon leaves the login
// waiting. On the callback path every branch returns a result, be it a code or a message.
routed callbackHandler(const httpRequest& req, std::string_view state) {
  std::string_view target = req.target;
  std::size_t q = target.find('?');
  if (target.substr(0, q) != "/callback") return {{404, page("Not found", listenerText, false)}, std::nullopt};
  Values v = parseQuery(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
  std::string error = first(v, "error");
  std::string code = first(v, "code");
  // Comes before error and code, so a request without the right state gets the same answer
  // whatever else it carries.
  if (!sameSecret(first(v, "state"), state))
    return failed("the browser came back without the right state; run gorva login again");
  if (error == "access_denied")
    return {{200, page("Sign-in cancelled", "The gorva CLI is not signed in. You can close this tab.", false)},
            callback{"", "the login was not approved in the browser"}};
  // The error text comes from the request, so shown quotes and cuts it, and it goes only into the
  // message, never into the page.
  if (!error.empty()) return failed("the workspace page gave the error " + shown(error) + ": run gorva login again");
  if (!code.empty())
    return {{200, page("Approval sent to the CLI",
                       "Return to your terminal to check whether sign-in finished. You can close this tab.", true)},
            callback{code, ""}};
  return failed("the browser came back with no code: this is a bug in the workspace page; run gorva login again");
}

}  // namespace gorva::app
