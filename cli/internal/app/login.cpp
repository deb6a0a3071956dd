/*
 * Logs a computer in through the browser and ties its SSH key to an account. The login settles the
 * key's name, makes a key pair if there is none, then starts a loopback listener and shows a link
 * that carries its port. The browser's callback arrives on a listener thread and reaches the
 * waiting login through a mutex-guarded holder. The code from it, with the verifier kept in this
 * process, goes to the backend together with the public key and the name. Only after that are the
 * logged-out marker removed, the account's tenants asked for and the ssh settings written.
 */
#include "login.hpp"

#include <condition_variable>
#include <mutex>

#include <fmt/printf.h>

#include "common/env.hpp"
#include "common/fs.hpp"
#include "common/render.hpp"
#include "common/text.hpp"
#include "common/token.hpp"
#include "config.hpp"
#include "runner.hpp"
#include "signer.hpp"
#include "transport.hpp"

namespace gorva::app {

using common::Error;

namespace {

constexpr std::size_t maxKeyName = 64;
// Only the figure in the timeout message: how long the wait lasts comes from waitLimits, so a
// change of one needs a look at the other.
constexpr int approvalMinutes = 10;
// Both the timeout given to ssh-keygen and the number of seconds named when it runs out.
constexpr auto keygenLimit = std::chrono::seconds(120);

// Spelled out as ranges because std::isalnum depends on the locale and is undefined for negative
// char values, which bytes of non-ASCII text can be.
bool alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A letter or digit, then letters, digits, ".", "_" and "-": all ASCII, so bytes are characters.
bool keyNameOK(std::string_view name) {
  // The empty test has to come first, since front() on an empty view is undefined.
  if (name.empty() || name.size() > maxKeyName || !alnum(name.front())) return false;
  for (char c : name)
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

// One line of input without its newline; none at the end of input when nothing came.
std::optional<std::string> readLine(const Reader& in) {
  std::string line;
  bool any = false;
  char c;
  // Reads one byte at a time, so nothing after the newline is taken from the input and the next
  // question finds its answer there. "ab" cut off by the end of input still returns "ab", and a
  // bare newline returns an empty line, not none.
  while (in(&c, 1) == 1) {
    any = true;
    if (c == '\n') return line;
    line += c;
  }
  if (!any) return std::nullopt;
  return line;
}

// The host with its port of an absolute URL; empty when there is none.
std::string hostOf(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return "";
  for (char c : url.substr(0, sep))
    if (!alnum(c) && c != '+' && c != '-' && c != '.') return "";
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return std::string(authority);
}

// Why ssh-keygen made no key: its own words, else what became of it.
std::string keygenFailure(const proc::Outcome& o) {
  std::string said(common::TrimSpace(o.out + o.err));
  if (!said.empty()) return said;
  if (o.startError) return *o.startError;
  if (o.timedOut) return fmt::sprintf("no key within %d seconds", static_cast<int>(keygenLimit.count()));
  return fmt::sprintf("exit status %d", o.status);
}

// Holds the first callback; later ones find it full and are dropped.
class resultHolder {
 public:
  // Runs on a listener thread while the login sits in wait(), hence the lock.
  void offer(const callback& c) {
    std::lock_guard lock(mu_);
    if (got_) return;
    got_ = c;
    cv_.notify_one();
  }
  std::optional<callback> wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // The predicate is tested before sleeping, so a callback offered before the wait began is not
    // lost, and a spurious wakeup does not end the wait early. On timeout got_ is still empty and
    // is returned as such.
    cv_.wait_for(lock, limit, [this] { return got_.has_value(); });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<callback> got_;
};

}  // namespace

// A returned Error means the name is bad; nullopt means it passed, so callers test for the error.
std::optional<Error> ValidateKeyName(std::string_view name, std::string_view what) {
  if (keyNameOK(name)) return std::nullopt;
  return Error::invalid(fmt::sprintf(
      "%s name %s must start with a letter or digit and use A-Z, a-z, 0-9, '.', '_' and '-', at most %d characters",
      std::string(what), common::Repr(name), static_cast<int>(maxKeyName)));
}

// True when a key was made, false when something was already there or could not be checked. Either
// half of the pair is enough to stop, because ssh-keygen writes both files.
std::expected<bool, Failure> EnsureKey(const std::string& path, const proc::Runner& run) {
  // A key that cannot be told apart from a missing one is left alone: never replace a key.
  if (common::Exists(path).value_or(true) || common::Exists(path + ".pub").value_or(true)) return false;
  // ssh-keygen does not create the directory of the file it is given with -f.
  if (auto made = common::MakeDirs(common::Dir(path), 0700); !made) return std::unexpected(common::SysError{made.error()});
  proc::Command s;
  s.program = "ssh-keygen";
  s.args = {"-q", "-t", "ed25519", "-N", "", "-C", "gorva", "-f", path};
  s.input = "";  // it must never ask on the user's terminal
  s.timeout = keygenLimit;
  proc::Outcome o = run(s);
  if (!o.ok())
    return std::unexpected(Error::error(fmt::sprintf("ssh-keygen could not make the key %s: %s", path, keygenFailure(o))));
  return true;
}

std::expected<std::string, Failure> WorkspaceURL(const std::string& api) {
  std::string ws = common::GetenvOr("GORVA_WORKSPACE");
  // Trailing slashes go because the login path is appended with a slash of its own.
  if (!ws.empty()) {
    while (!ws.empty() && ws.back() == '/') ws.pop_back();
    return ws;
  }
  std::string host = hostOf(api);
  if (common::HasPrefix(host, "api.")) return "https://workspace." + host.substr(4);
  return std::unexpected(Error::error(fmt::sprintf("cannot find the workspace for the API %s: set GORVA_WORKSPACE", api)));
}

// Returns the code along with the verifier it belongs to. The link holds only the challenge
// derived from that verifier, so the two must stay together until the backend's Login gets both.
std::expected<approval, Failure> waitForCode(const std::string& workspace, const std::string& publicKey, bool open,
                                             const std::function<void(const std::string&)>& print,
                                             const std::function<void(const std::string&)>& opener,
                                             const waitLimits& limits) {
  auto verifier = common::randomURLSafe(32);
  if (!verifier) return std::unexpected(verifier.error());
  auto state = common::randomURLSafe(16);
  if (!state) return std::unexpected(state.error());
  auto fp = common::Fingerprint(publicKey);
  if (!fp) return std::unexpected(fp.error());

  // Declared before the listener and the stopper, so it is destroyed after them: the sink holds a
  // reference to it, and Shutdown in the stopper's destructor joins the threads that may still
  // call it.
  resultHolder holder;
  auto started = Listener::Start([st = *state](const httpRequest& req) { return callbackHandler(req, st); },
                                 [&holder](const callback& c) { holder.offer(c); }, limits.listener);
  if (!started)
    return std::unexpected(Error::error(fmt::sprintf("cannot listen on 127.0.0.1 for the login: %s", started.error())));
  Listener& listener = **started;
  struct stopper {
    Listener& l;
    std::chrono::milliseconds grace;
    ~stopper() { l.Shutdown(grace); }
  } stop{listener, limits.grace};

  // Built only now because the system picks the port when the listener starts.
  Values q{{"port", {std::to_string(listener.Port())}},
           {"state", {*state}},
           {"challenge", {common::PKCEChallenge(*verifier)}},
           {"fp", {*fp}}};
  std::string link = workspace + "/cli/login?" + encodeInOrder(q, {"port", "state", "challenge", "fp"});
  // Printed before the browser is tried, so the link is there to copy even when the opener does
  // nothing.
  print("Approve this computer in your browser. If it does not open, open this link:\n  " + link);
  if (open && opener) opener(link);

  auto got = holder.wait(limits.wait);
  if (!got)
    return std::unexpected(
        Error::error(fmt::sprintf("no approval came in %d minutes; run gorva login again", approvalMinutes)));
  // The browser can also come back with a refusal, which ends the wait just as a code does.
  if (!got->err.empty()) return std::unexpected(Error::error(got->err));
  return approval{got->code, *verifier};
}

// A name given by flag wins and fails outright when invalid, while a typed one is asked for again.
// The host name serves only as a default, and only if it passes the same rule.
std::expected<std::string, Failure> runner::keyName() {
  if (Parsed.WasGiven("name")) {
    std::string name = Parsed.Str("name");
    if (auto bad = ValidateKeyName(name, "key")) return std::unexpected(*bad);
    return name;
  }
  std::string fallback;
  if (Hostname)
    if (auto host = Hostname(); host && !ValidateKeyName(*host, "key")) fallback = *host;
  // Without a terminal to ask on, the host name is the answer when it can be one.
  if (!IsTerminal || !IsTerminal()) {
    if (!fallback.empty()) return fallback;
    return std::unexpected(
        CliError{"give this device's key a name: gorva login --name <name> (there is no terminal to ask on)"});
  }
  for (;;) {
    out(fallback.empty() ? std::string("Name for this key: ") : fmt::sprintf("Name for this key [%s]: ", fallback));
    auto line = readLine(Stdin);
    // End of input has to leave the loop, or the question would repeat forever.
    if (!line) return std::unexpected(CliError{"no name for the key: the login stops"});
    std::string answer(common::TrimSpace(*line));
    if (answer.empty()) answer = fallback;
    if (answer.empty()) continue;
    auto bad = ValidateKeyName(answer, "key");
    if (!bad) return answer;
    out(fmt::sprintf("gorva: %s\n", bad->Message));
  }
}

Outcome runner::login(Config c, const IO& io) {
  if (!common::GetenvOr("GORVA_GW_KEY").empty()) return fail(CliError{"log in on your computer: gorva login"});
  KeyPath = ExpandUser(c.Key);
  // Settled before EnsureKey, so a login that stops over the name has not made a key.
  auto name = keyName();
  if (!name) return fail(name.error());
  // The key pair is the path without ".pub", as the signer and logout read it.
  std::string keyFile = common::HasSuffix(KeyPath, ".pub") ? KeyPath.substr(0, KeyPath.size() - 4) : KeyPath;
  auto made = EnsureKey(keyFile, Run);
  if (!made) return fail(made.error());
  if (*made) out(fmt::sprintf("made a new SSH key: %s\n", c.Key));

  Signer signer{c, TokenCachePath(), [] { return std::chrono::system_clock::now(); }, Run};
  auto backend = std::dynamic_pointer_cast<LoginBackend>(io.Backend);
  // The signer is captured by copy: the backend ends up in Call, which outlives this function's
  // locals.
  if (!backend) backend = std::make_shared<Https>(c.API, [signer] { return signer.Token(); });
  auto pub = signer.PublicKey();
  if (!pub) return fail(pub.error());
  auto workspace = WorkspaceURL(c.API);
  if (!workspace) return fail(workspace.error());

  auto got = waitForCode(
      *workspace, *pub, !Parsed.WasGiven("no_browser"), [this](const std::string& text) { out(text + "\n"); },
      OpenBrowser);
  if (!got) return fail(got.error());
  auto account = backend->Login(got->code, got->verifier, *pub, *name);
  if (!account) return fail(account.error());
  // Reached only once the backend has accepted the login, so a failed attempt leaves the marker in
  // place.
  if (auto removed = common::RemoveFile(LoggedOutPath()); !removed) return fail(common::SysError{removed.error()});

  auto asked = backend->Call("whoami", {}, "");
  if (!asked) return fail(asked.error());
  // An answer that is not a map is treated as an empty one, so the lookups below find nothing
  // instead of failing on the type.
  Value who = asked->isMap() ? *asked : Value(Map{});
  std::vector<std::string> tenants = tenantNames(who);
  auto settings = writeBlocks(&who, true);
  if (!settings) return fail(settings.error());
  // The blocks list the VMs of every tenant, whatever the default tenant is.
  Call = [backend](std::string_view op, const Map& args) { return backend->Call(op, args, ""); };
  nameVMs(nullptr);

  std::string email = common::Truthy((*account)["email"]) ? common::Str((*account)["email"]) : "no email";
  std::string domain = common::Str(who["domain"]);
  if (tenants.size() == 1)
    out(fmt::sprintf("logged in as %s (%s) with the key %s: ssh <vm>.%s.%s works now (ssh settings in %s)\n", tenants[0],
                     email, *name, tenants[0], domain, *settings));
  else
    out(fmt::sprintf(
        "logged in as %s with the key %s: ssh <vm>.<tenant>.%s works now for the tenants %s (ssh settings in %s)\n",
        email, *name, domain, common::Join(tenants, ", "), *settings));
  return {};
}

}  // namespace gorva::app
