/*
 * Runs the approval half of the login in three steps. Page shows the link's values and carries
 * them on as hidden form fields, so nothing is stored before a decision. Decide checks them again
 * and, on approval, files the challenge, fingerprint and email under a fresh code that the browser
 * takes back to the CLI. Login takes that entry out, checks the verifier and key against it, and
 * registers the key through the Service's Seed. mu_ guards both maps and is not held while the key
 * is fingerprinted or seeded.
 */
#include "workspace.hpp"

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "common/token.hpp"
#include "names.hpp"
#include "sshkeygen.hpp"

namespace gorva::sim {

using common::Error;
using common::Map;
using common::Value;

namespace {

constexpr auto codeLife = std::chrono::minutes(10);

bool urlSafe(std::string_view s, std::size_t min, std::size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  return true;
}

// After the seven characters of the prefix at least one must follow. The padding sign = is
// refused, as OpenSSH prints these fingerprints without it.
bool validFingerprint(std::string_view fp) {
  if (!common::HasPrefix(fp, "SHA256:") || fp.size() > 100) return false;
  for (char c : fp.substr(7))
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/')) return false;
  return fp.size() > 7;
}

// The text itself goes into the page and the redirect, so a second spelling of a port is refused:
// 8080 passes, 08080 and +8080 do not.
bool validPort(std::string_view p) {
  auto n = common::ParseInt64(p);
  return n && *n >= 1 && *n <= 65535 && p.front() != '+' && p.front() != '0';
}

// Both kinds of quote are replaced, so the result also fits inside a quoted attribute.
std::string escapeHTML(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string get(const Params& p, std::string_view key) {
  auto it = p.find(key);
  return it == p.end() ? "" : it->second;
}

// The title is escaped here but the body goes in as it is, so callers must escape the values they
// put into it.
HTTPAnswer html(int status, const std::string& title, const std::string& body) {
  return {status,
          fmt::format("<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>{}</title>\n"
                      "</head>\n<body>\n<h1>{}</h1>\n{}</body>\n</html>\n",
                      escapeHTML(title), escapeHTML(title), body),
          "text/html; charset=utf-8"};
}

HTTPAnswer brokenLink() {
  return html(400, "This login link is broken", "<p>Run gorva login again in your terminal.</p>\n");
}

// The link's own values, checked before they go into a page or a redirect.
bool validLink(const Params& p) {
  // A SHA-256 hash is 32 bytes, which unpadded base64url writes in exactly 43 characters, hence
  // the fixed length of the challenge.
  return validPort(get(p, "port")) && urlSafe(get(p, "state"), 1, 256) && urlSafe(get(p, "challenge"), 43, 43) &&
         validFingerprint(get(p, "fp"));
}

// The query must arrive already encoded. The host is fixed and the link chooses just the port. The
// header takes the plain URL, while the page's fallback link needs it escaped because of the & in
// it.
HTTPAnswer redirect(const std::string& port, const std::string& query) {
  std::string to = fmt::format("http://127.0.0.1:{}/callback?{}", port, query);
  HTTPAnswer a = html(302, "Back to the CLI", fmt::format("<p><a href=\"{}\">Continue</a></p>\n", escapeHTML(to)));
  a.headers.emplace_back("Location", to);
  return a;
}

HTTPAnswer refused(const Error& e) {
  int status = e.Code == "conflict" ? 409 : 400;
  return {status, common::Encode(Map{{"code", e.Code}, {"error", e.Message}, {"ok", false}})};
}

std::optional<std::string> text(const Value& doc, std::string_view key) {
  const Value& v = doc[key];
  if (!v.isText()) return std::nullopt;
  return v.text();
}

Params firstValues(const httplib::Params& params) {
  Params out;
  // emplace leaves an existing key alone, so of port=1&port=2 the 1 stays.
  for (const auto& [k, v] : params) out.emplace(k, v);
  return out;
}

void send(httplib::Response& res, const HTTPAnswer& a) {
  res.status = a.status;
  for (const auto& [name, value] : a.headers) res.set_header(name, value);
  res.set_content(a.body, a.contentType);
}

}  // namespace

// The email is the one value shown that validLink does not check; it merely fills in the field,
// and Decide judges what comes back.
HTTPAnswer Workspace::Page(const Params& q) {
  if (!validLink(q)) return brokenLink();
  std::string hidden;
  for (const char* key : {"port", "state", "challenge", "fp"})
    hidden += fmt::format("<input type=\"hidden\" name=\"{}\" value=\"{}\">\n", key, escapeHTML(get(q, key)));
  return html(200, "Approve this device",
              fmt::format("<p>A device asks to join your user with the SSH key <code id=\"fp\">{}</code>; its CLI "
                          "waits on 127.0.0.1:{}.</p>\n"
                          "<form method=\"post\" action=\"/cli/login\">\n{}"
                          "<label>Approve as <input name=\"email\" id=\"email\" value=\"{}\"></label>\n"
                          "<button type=\"submit\" name=\"decision\" value=\"approve\" id=\"approve\">Approve</button>\n"
                          "<button type=\"submit\" name=\"decision\" value=\"deny\" id=\"deny\">Deny</button>\n"
                          "</form>\n",
                          escapeHTML(get(q, "fp")), get(q, "port"), hidden, escapeHTML(get(q, "email"))));
}

HTTPAnswer Workspace::Decide(const Params& f) {
  if (!validLink(f)) return brokenLink();
  std::string state = common::QueryEscape(get(f, "state"));
  std::string decision = get(f, "decision");
  if (decision == "deny") return redirect(get(f, "port"), "error=access_denied&state=" + state);
  if (decision != "approve") return html(400, "Approve or deny", "<p>Choose Approve or Deny.</p>\n");
  // Normalised before the check, so the form that is checked is also the one stored with the code.
  std::string email = NormalEmail(get(f, "email"));
  if (!ValidEmail(email)) return html(400, "Approve as whom?", "<p>Give the email of a user of the sim.</p>\n");
  auto code = common::randomURLSafe(32);
  if (!code) return html(500, "No code", "<p>The sim's random source failed.</p>\n");
  {
    std::lock_guard lock(mu_);
    codes_[*code] = {get(f, "challenge"), get(f, "fp"), email, std::chrono::steady_clock::now() + codeLife};
  }
  return redirect(get(f, "port"), "code=" + *code + "&state=" + state);
}

HTTPAnswer Workspace::Login(std::string_view body) {
  auto doc = common::Decode(body);
  auto code = doc ? text(*doc, "code") : std::nullopt;
  auto key = doc ? text(*doc, "key") : std::nullopt;
  auto name = doc ? text(*doc, "name") : std::nullopt;
  auto verifier = doc ? text(*doc, "verifier") : std::nullopt;
  // With all four texts present, a size of four rules out further keys. The size is read last,
  // when the document is known to have decoded.
  if (!code || !key || !name || !verifier || doc->map().size() != 4)
    return refused(Error::invalid("the login takes the texts code, key, name and verifier"));

  // A copy of the entry, so that the slow checks below can run without the lock. Finding and
  // erasing under one lock lets just one of two simultaneous logins have the code.
  pending p;
  {
    std::lock_guard lock(mu_);
    auto it = codes_.find(*code);
    // A code is good for one exchange, whatever becomes of it.
    if (it == codes_.end() || it->second.expires < std::chrono::steady_clock::now()) {
      if (it != codes_.end()) codes_.erase(it);
      return refused(Error::invalid("the approval code is not known or was used: run gorva login again"));
    }
    p = it->second;
    codes_.erase(it);
  }
  // PKCE: the hash of the verifier must equal the challenge from the link, which ties the exchange
  // to whoever made that link.
  if (common::PKCEChallenge(*verifier) != p.challenge)
    return refused(Error::invalid("the verifier does not match the approval: run gorva login again"));
  auto fp = KeyFingerprint(*key);
  if (!fp || *fp != p.fingerprint)
    return refused(Error::invalid("the key is not the one approved in the workspace: run gorva login again"));
  if (name->empty() || common::CodePoints(*name) > 64) return refused(Error::invalid("the key needs a name"));

  std::string seed = common::Encode(
      Map{{"keys", common::List{Map{{"email", p.email}, {"name", *name}, {"public_key", *key}}}}});
  HTTPAnswer added = svc_.Seed(seed);
  if (added.status != 200) {
    // A key that is already registered is told from other refusals by the exact wording of the
    // Service's error, so changing that text would make repeated logins fail.
    auto why = common::Decode(added.body);
    std::string message = why ? (*why)["error"].text() : added.body;
    // This lock ends with the if block, before mu_ is taken again below; a std::mutex must not be
    // locked twice by one thread.
    std::lock_guard lock(mu_);
    auto owner = approvedBy_.find(*fp);
    // Approved already (seeded, or a login before): it stays with its account.
    bool known = message == fmt::format("key {} exists", *fp);
    if (!known) return refused(Error::invalid(message));
    if (owner != approvedBy_.end() && owner->second != p.email)
      return refused(Error{"conflict", fmt::format("the key {} belongs to another user", *fp)});
  }
  {
    std::lock_guard lock(mu_);
    approvedBy_[*fp] = p.email;
  }
  return {200, common::Encode(Map{{"ok", true},
                                  {"result", Map{{"email", p.email}, {"fingerprint", *fp}, {"name", *name}}}})};
}

// The handlers hold w by reference, so the Workspace must outlive the server's use of them. The
// form's fields arrive in req.params like a query, while Login parses the raw body.
void RouteWorkspace(httplib::Server& s, Workspace& w) {
  s.Get("/cli/login", [&w](const httplib::Request& req, httplib::Response& res) {
    send(res, w.Page(firstValues(req.params)));
  });
  s.Post("/cli/login", [&w](const httplib::Request& req, httplib::Response& res) {
    send(res, w.Decide(firstValues(req.params)));
  });
  s.Post("/v1/login", [&w](const httplib::Request& req, httplib::Response& res) { send(res, w.Login(req.body)); });
}

}  // namespace gorva::sim
