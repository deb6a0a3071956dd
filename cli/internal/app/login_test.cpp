/*
 * Runs whole logins inside the test process: Main gets the command words and an IO whose output,
 * browser and host name are hooks, and a fake browser reads the printed link and visits the
 * loopback listener from its own thread. The fake backend records the exchange and serves scripted
 * replies to the calls after it. Other tests call waitForCode, WorkspaceURL, EnsureKey and the
 * browser opener directly. The visits start from the print hook, while the login still runs, so
 * their thread must be joined before its results are read.
 */
#include "login.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "browser.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/token.hpp"
#include "config.hpp"
#include "main.hpp"
#include "sshconfig/sshconfig.hpp"
#include "testclient.hpp"
#include "testkit.hpp"

namespace gorva::app {
namespace {

using testkit::readFile;

using namespace std::chrono_literals;
using namespace testclient;
using testkit::Harness;
using testkit::json;

// The login's link out of what it printed.
std::string linkIn(std::string_view printed) {
  // The link has a line of its own, indented by two spaces; skipping the newline and both spaces
  // is the 3 below. Without such a line the result is empty.
  std::size_t at = printed.find("\n  ");
  if (at == std::string_view::npos) return "";
  std::string_view rest = printed.substr(at + 3);
  return std::string(rest.substr(0, rest.find('\n')));
}

// Plays the browser: once the login prints its link, goes to the listener's targets in turn.
struct fakeBrowser {
  // The visit to the icon comes before the callback, so a login with these defaults also shows
  // that a stray request does not end the wait. The callback has to carry the state taken from the
  // link.
  std::function<std::vector<std::string>(const std::string& state)> visits = [](const std::string& state) {
    return std::vector<std::string>{"/favicon.ico", "/callback?code=the-code&state=" + state};
  };
  std::string link;
  Values query;
  int port = 0;
  // Filled by the thread t, one status line per target in order; read it only after join().
  std::vector<std::string> statuses;
  std::thread t;

  // Runs inside the login's print hook, so it must return before the login can go on to wait; that
  // is why the visits are put on a thread. Use it once per join(): assigning to a thread that is
  // still joinable ends the process.
  void follow(std::string_view printed) {
    link = linkIn(printed);
    query = parseQuery(link.substr(link.find('?') + 1));
    port = std::stoi(query["port"].at(0));
    std::vector<std::string> targets = visits(query["state"].at(0));
    // targets is copied into the thread because the local vector is gone once follow returns. The
    // object itself must outlive the thread, which the destructor's join sees to.
    t = std::thread([this, targets] {
      for (const std::string& target : targets) statuses.push_back(getStatus(port, target));
    });
  }
  void join() {
    // The check lets join() be called twice, and also when no link was printed and no thread was
    // started.
    if (t.joinable()) t.join();
  }
  ~fakeBrowser() { join(); }
};

// The backend of the in-process login: calls from the strict fake, the exchange recorded.
class exchangeBackend : public testkit::FakeBackend {
 public:
  struct sent {
    std::string code, verifier, key, name;
  };
  // One entry per exchange; an empty list proves that no code was traded.
  std::vector<sent> logins;
  std::expected<Value, Failure> answer = Value(Map{{"email", "ann@example.com"}});

  // Records the arguments before it answers, so a refused exchange shows up in logins as well.
  std::expected<Value, Failure> Login(const std::string& code, const std::string& verifier, const std::string& key,
                                      const std::string& name) override {
    logins.push_back({code, verifier, key, name});
    return answer;
  }
};

// What one run left behind. opened is filled by the default recorder only, so it stays empty when
// the harness has its own opener.
struct loginRun {
  int code = 0;
  std::string out, err;
  std::vector<std::string> opened;
};

// One login with a home, environment, backend and browser of its own. Tests change the fields
// first and then call run(), which builds the IO from them.
struct loginHarness {
  Harness h;
  std::shared_ptr<exchangeBackend> be = std::make_shared<exchangeBackend>();
  fakeBrowser browser;
  std::function<void(const std::string&)> opener;  // replaces the recorder when set
  // Makes run() clear the IO's backend, so that Main does not get the fake one.
  bool realBackend = false;
  int hostnameCalls = 0;
  std::expected<std::string, std::string> hostname = std::string("test-host");

  // With the workspace set, links start with a known address; a test of the derived address unsets
  // it again.
  loginHarness() {
    h.backend = be;
    h.env.set("GORVA_WORKSPACE", "https://ws.test");
  }
  std::string home() const { return h.home.path().string(); }
  std::string key() const { return testkit::Native(home() + "/.ssh/id_ed25519"); }

  // Runs Main once with the hooks in place and collects what it wrote. The hooks refer to the
  // local r, so they are valid only during this call.
  loginRun run(const std::vector<std::string>& words) {
    IO io = h.io();
    loginRun r;
    io.Stdout = [&](std::string_view t) {
      r.out += t;
      // follow gets this piece of output and not r.out, so the whole link has to arrive in one
      // write.
      if (t.find("/cli/login?") != std::string_view::npos) browser.follow(t);
    };
    io.Stderr = [&](std::string_view t) { r.err += t; };
    io.OpenBrowser = opener ? opener : [&](const std::string& url) { r.opened.push_back(url); };
    io.Hostname = [this] {
      ++hostnameCalls;
      return hostname;
    };
    if (realBackend) io.Backend = nullptr;
    r.code = Main(words, io);
    // The browser's thread may still be adding its last status when Main returns; the caller reads
    // statuses right after this.
    browser.join();
    return r;
  }

  // The calls after an exchange: whoami, then the VM list for the blocks.
  void expectAccount(const std::string& whoami, const std::string& ls) {
    // The tenants and the domain of the Host patterns come from the first reply, the VM names from
    // the second.
    be->expect({"whoami", {}, ""}, json(whoami));
    be->expect({"ls", {}, ""}, json(ls));
  }
};

// With one tenant the closing message can name it in the host: ssh <vm>.acme.gorva.cloud.
const std::string oneTenant =
    R"({"tenant":"acme","email":"ann@example.com","domain":"gorva.cloud","ssh_gateway":"ssh.gorva.cloud",
        "tenants":[{"name":"acme","role":"owner","default":true}]})";
// With two tenants the closing message keeps <tenant> as a placeholder and lists both names.
const std::string twoTenants =
    R"({"tenant":"acme","email":"ann@example.com","domain":"gorva.cloud","ssh_gateway":"ssh.gorva.cloud",
        "tenants":[{"name":"acme","role":"owner","default":true},{"name":"beta","role":"contributor"}]})";

// The whole successful path, from a computer with no key and a marker of an earlier logout to
// written SSH settings and a closed listener.
TEST(Login, ApprovedInTheBrowser) {
  loginHarness l;
  std::filesystem::create_directories(l.h.home.path() / ".config/gorva");
  std::ofstream(l.h.home.path() / ".config/gorva/logged-out") << "x";
  // The reply lists web1 before db, while the Host line expected below has db first: the file does
  // not follow the order of the reply.
  l.expectAccount(oneTenant, R"([{"name":"web1","tenant":"acme"},{"name":"db","tenant":"acme"}])");
  auto r = l.run({"login", "--name", "laptop"});

  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string link = l.browser.link;
  // The output is compared in full. Only the link is taken from the browser, since the test cannot
  // know its port and state beforehand.
  EXPECT_EQ(r.out, "made a new SSH key: " + l.key() +
                       "\n"
                       "Approve this computer in your browser. If it does not open, open this link:\n  " +
                       link +
                       "\n"
                       "logged in as acme (ann@example.com) with the key laptop: ssh <vm>.acme.gorva.cloud works now "
                       "(ssh settings in " +
                       testkit::Native(l.home() + "/.ssh/gorva.conf") + ")\n");
  EXPECT_EQ(r.opened, std::vector<std::string>{link});

  // The link: its keys in their order, the state and challenge of their sizes, the key's fingerprint.
  ASSERT_TRUE(common::HasPrefix(link, "https://ws.test/cli/login?port=")) << link;
  std::vector<std::string> keys;
  std::string query = link.substr(link.find('?') + 1);
  // Walks the raw query because the order of the keys is part of the check. For "port=1&state=a"
  // the first '&' is at 6, the key is "port" and the next pair starts at 7; the last pair has no
  // '&', and npos ends the loop.
  for (std::size_t at = 0; at != std::string::npos;) {
    std::size_t amp = query.find('&', at);
    std::string pair = query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    keys.push_back(pair.substr(0, pair.find('=')));
    at = amp == std::string::npos ? amp : amp + 1;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"port", "state", "challenge", "fp"}));
  std::string pub(common::TrimSpace(readFile(l.key() + ".pub")));
  // This third word of the public key line is what logout looks for to tell a key that login made
  // from the user's own.
  EXPECT_EQ(common::Fields(pub).at(2), "gorva");
  EXPECT_EQ(l.browser.query["state"].at(0).size(), 22u);
  // fp is the last key, so the rest of the link after "&fp=" is its value. It is compared in
  // escaped form, as the link holds it.
  EXPECT_EQ(link.substr(link.find("&fp=") + 4), common::QueryEscape(*common::Fingerprint(pub)));

  ASSERT_EQ(l.be->logins.size(), 1u);
  const auto& sent = l.be->logins[0];
  EXPECT_EQ(sent.code, "the-code");
  // 43 characters is the shortest verifier that PKCE allows.
  EXPECT_EQ(sent.verifier.size(), 43u);
  // The link carries only the challenge; the verifier goes out with the exchange. Were the two not
  // a pair, the approval could not be matched to this login.
  EXPECT_EQ(l.browser.query["challenge"].at(0), common::PKCEChallenge(sent.verifier));
  EXPECT_EQ(sent.key, pub);
  EXPECT_EQ(sent.name, "laptop");

  // The icon got its 404 and did not end the wait; the callback got the approval page.
  EXPECT_EQ(l.browser.statuses, (std::vector<std::string>{"HTTP/1.1 404 Not Found", "HTTP/1.1 200 OK"}));
  EXPECT_FALSE(std::filesystem::exists(l.h.home.path() / ".config/gorva/logged-out"));
  std::string conf = readFile(l.h.home.path() / ".ssh/gorva.conf");
  EXPECT_NE(conf.find("Host *.acme.gorva.cloud db.acme.gorva.cloud web1.acme.gorva.cloud\n"), std::string::npos) << conf;
  std::string inConf = l.key();
  if (sshconfig::BuildIsWindows()) std::replace(inConf.begin(), inConf.end(), '\\', '/');  // ssh takes both
  EXPECT_NE(conf.find("IdentityFile \"" + inConf + "\""), std::string::npos) << conf;
  EXPECT_NE(readFile(l.h.home.path() / ".ssh/config").find("Include ~/.ssh/gorva.conf"), std::string::npos);
  // The listener is gone with the login.
  EXPECT_LT(connectTo("127.0.0.1", l.browser.port), 0);
}

TEST(Login, SeveralTenantsAndNoEmail) {
  loginHarness l;
  l.be->answer = Value(Map{{"email", ""}});
  l.expectAccount(twoTenants, R"([{"name":"web1","tenant":"acme"},{"name":"ci","tenant":"beta"}])");
  auto r = l.run({"login", "--name", "laptop", "--no-browser"});
  ASSERT_EQ(r.code, 0) << r.err;
  // --no-browser only stops the opening: the link is printed all the same, and the fake browser
  // follows it to approve.
  EXPECT_TRUE(r.opened.empty());
  EXPECT_TRUE(common::HasSuffix(r.out, "\nlogged in as no email with the key laptop: ssh <vm>.<tenant>.gorva.cloud works "
                                       "now for the tenants acme, beta (ssh settings in " +
                                           testkit::Native(l.home() + "/.ssh/gorva.conf") + ")\n"))
      << r.out;
}

// Without GORVA_WORKSPACE the link has to start with the address derived from the default API.
TEST(Login, AnExistingKeyIsKeptAndTheDefaultWorkspaceIsDerived) {
  loginHarness l;
  l.h.env.unset("GORVA_WORKSPACE");
  std::filesystem::create_directories(l.h.home.path() / ".ssh");
  // Only the public half is there: still a key, never replaced.
  std::string pub = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl me@laptop";
  // Binary mode keeps the line ending a bare newline on Windows too.
  std::ofstream(l.key() + ".pub", std::ios::binary) << pub << "\n";
  l.expectAccount(oneTenant, R"([{"name":"web1","tenant":"acme"}])");
  auto r = l.run({"login", "--name", "laptop"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(l.key()));
  // The output starts with the approval text, so no line about a new key came before it.
  EXPECT_TRUE(common::HasPrefix(r.out, "Approve this computer")) << r.out;
  EXPECT_TRUE(common::HasPrefix(l.browser.link, "https://workspace.gorva.cloud/cli/login?port=")) << l.browser.link;
  // The user's key is sent with its own comment, me@laptop, and without the newline of the file.
  EXPECT_EQ(l.be->logins.at(0).key, pub);
}

// Where the key's name comes from: --name if given, else the prompt on a terminal with the host
// name as its default, else the host name alone. Each row runs a login of its own.
TEST(Login, KeyName) {
  const std::string invalid =
      " must start with a letter or digit and use A-Z, a-z, 0-9, '.', '_' and '-', at most 64 characters";
  struct Case {
    std::string name;
    std::vector<std::string> words;
    bool terminal;
    // A last line without a newline still counts, so "laptop" is taken. Input that is at its end,
    // "", stops the login instead of choosing the default.
    std::string stdinText;
    // "my host" has a space and is no key name, so the prompt offers no default and an empty line
    // asks again: "\n\nlaptop\n" gives three prompts.
    std::expected<std::string, std::string> hostname;
    std::string wantName;  // empty: the login fails with wantErr
    // The whole stdout of a login that fails, but only the start of it for one that succeeds. The
    // complaint about a badly typed name belongs here, since it goes to stdout between the
    // prompts; wantErr has only the error that ends the login.
    std::string wantPrompts;
    std::string wantErr;
  } cases[] = {
      {"given", {"login", "--name", "laptop.2_b-c"}, false, "", "test-host", "laptop.2_b-c", "", ""},
      {"64 characters", {"login", "--name", std::string(64, 'k')}, false, "", "test-host", std::string(64, 'k'), "", ""},
      {"host name by default", {"login"}, true, "\n", "test-host", "test-host", "Name for this key [test-host]: ", ""},
      {"typed, trimmed", {"login"}, true, "  laptop \r\n", "test-host", "laptop", "Name for this key [test-host]: ", ""},
      {"last line without newline", {"login"}, true, "laptop", "test-host", "laptop",
       "Name for this key [test-host]: ", ""},
      {"asked again after a bad one", {"login"}, true, "bad name\nlaptop\n", "test-host", "laptop",
       "Name for this key [test-host]: gorva: key name 'bad name'" + invalid + "\nName for this key [test-host]: ", ""},
      {"host name that is no key name", {"login"}, true, "\n\nlaptop\n", "my host", "laptop",
       "Name for this key: Name for this key: Name for this key: ", ""},
      {"host name unknown", {"login"}, true, "laptop\n", std::unexpected("no name"), "laptop", "Name for this key: ", ""},
      {"no terminal: the host name", {"login"}, false, "typed\n", "test-host", "test-host", "", ""},
      {"no terminal, a host name that is no key name", {"login"}, false, "", "my host", "", "",
       "gorva: give this device's key a name: gorva login --name <name> (there is no terminal to ask on)\n"},
      {"no terminal, no host name", {"login"}, false, "", std::unexpected("no name"), "", "",
       "gorva: give this device's key a name: gorva login --name <name> (there is no terminal to ask on)\n"},
      {"end of input", {"login"}, true, "", "test-host", "", "Name for this key [test-host]: ",
       "gorva: no name for the key: the login stops\n"},
      {"end of input after a bad one", {"login"}, true, "-x\n", "test-host", "",
       "Name for this key [test-host]: gorva: key name '-x'" + invalid + "\nName for this key [test-host]: ",
       "gorva: no name for the key: the login stops\n"},
      {"invalid --name", {"login", "--name=-bad"}, true, "", "test-host", "", "", "gorva: key name '-bad'" + invalid + "\n"},
      {"empty --name", {"login", "--name="}, false, "", "test-host", "", "", "gorva: key name ''" + invalid + "\n"},
      {"65 characters", {"login", "--name", std::string(65, 'k')}, false, "", "test-host", "", "",
       "gorva: key name '" + std::string(65, 'k') + "'" + invalid + "\n"},
      {"not ASCII", {"login", "--name", "caf\xc3\xa9"}, false, "", "test-host", "", "",
       "gorva: key name 'caf\xc3\xa9'" + invalid + "\n"},
  };
  for (const auto& c : cases) {
    // A new harness for each row: a key left by the row before would change what the login prints.
    loginHarness l;
    l.h.terminal = c.terminal;
    l.h.stdinText = c.stdinText;
    l.hostname = c.hostname;
    // The fake backend is strict, and a login that stops at the name makes no calls, so only the
    // successful rows announce some.
    if (!c.wantName.empty()) l.expectAccount(oneTenant, R"([{"name":"web1","tenant":"acme"}])");
    auto r = l.run(c.words);
    if (c.wantName.empty()) {
      EXPECT_EQ(r.code, 1) << c.name;
      EXPECT_EQ(r.out, c.wantPrompts) << c.name;
      EXPECT_EQ(r.err, c.wantErr) << c.name;
      // The name comes first: no key is made for a login that cannot go on.
      EXPECT_FALSE(std::filesystem::exists(l.key() + ".pub")) << c.name;
    } else {
      EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
      EXPECT_TRUE(common::HasPrefix(r.out, c.wantPrompts + "made a new SSH key: ")) << c.name << ": " << r.out;
      ASSERT_EQ(l.be->logins.size(), 1u) << c.name;
      EXPECT_EQ(l.be->logins[0].name, c.wantName) << c.name;
    }
    // With --name the host name is not even read.
    if (c.words.size() > 1) {
      // In this table more than one word means that --name was given, also in the form "--name=".
      EXPECT_EQ(l.hostnameCalls, 0) << c.name;
    }
  }
}

// Logins that end before the listener opens. keyMade shows the order of the steps: inside a VM the
// login stops before it makes a key, while a missing workspace is noticed after the key was made,
// and that key stays.
TEST(Login, Refusals) {
  struct Case {
    std::string name;
    std::string gwKey;
    std::string api;
    bool unsetWorkspace;
    std::string wantErr;
    bool keyMade;
  } cases[] = {
      {"inside a VM", "SHA256:vm", "", false, "gorva: log in on your computer: gorva login\n", false},
      {"no workspace for the API", "", "https://gorva.example.com", true,
       "gorva: cannot find the workspace for the API https://gorva.example.com: set GORVA_WORKSPACE\n", true},
  };
  for (const auto& c : cases) {
    loginHarness l;
    // A GORVA_GW_KEY that is not empty is what marks the inside of a VM; logout refuses on the
    // same sign.
    if (!c.gwKey.empty()) l.h.env.set("GORVA_GW_KEY", c.gwKey);
    if (!c.api.empty()) l.h.env.set("GORVA_API", c.api);
    if (c.unsetWorkspace) l.h.env.unset("GORVA_WORKSPACE");
    auto r = l.run({"login", "--name", "laptop"});
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_EQ(r.err, c.wantErr) << c.name;
    // No listener was opened: no link was printed.
    EXPECT_EQ(r.out.find("/cli/login?"), std::string::npos) << c.name;
    EXPECT_EQ(std::filesystem::exists(l.key() + ".pub"), c.keyMade) << c.name;
  }
}

// Each of these callbacks ends the login before the exchange. A denial with the right state is a
// proper answer and gets 200; a wrong state or an unknown error gets 400. A wrong state does not
// let the login wait on for a better callback.
TEST(Login, WhatTheBrowserBringsBack) {
  struct Case {
    std::string name;
    std::function<std::vector<std::string>(const std::string&)> visits;
    std::string wantErr;
    std::string wantStatus;
  } cases[] = {
      {"denied", [](const std::string& s) { return std::vector<std::string>{"/callback?error=access_denied&state=" + s}; },
       "gorva: the login was not approved in the browser\n", "HTTP/1.1 200 OK"},
      {"wrong state", [](const std::string&) { return std::vector<std::string>{"/callback?code=c&state=guess"}; },
       "gorva: the browser came back without the right state; run gorva login again\n", "HTTP/1.1 400 Bad Request"},
      {"workspace error", [](const std::string& s) { return std::vector<std::string>{"/callback?error=oops&state=" + s}; },
       "gorva: the workspace page gave the error 'oops': run gorva login again\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    loginHarness l;
    // Replaces the default visits, icon included, so exactly one status is expected below.
    l.browser.visits = c.visits;
    auto r = l.run({"login", "--name", "laptop"});
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_EQ(r.err, c.wantErr) << c.name;
    EXPECT_EQ(l.browser.statuses, std::vector<std::string>{c.wantStatus}) << c.name;
    EXPECT_TRUE(l.be->logins.empty()) << c.name << ": no code was traded";
    EXPECT_LT(connectTo("127.0.0.1", l.browser.port), 0) << c.name;
  }
}

// The marker of an earlier logout goes once the exchange has succeeded. A refused exchange
// therefore leaves it in place, while a failing whoami comes too late to keep it. Neither case
// writes SSH settings.
TEST(Login, FailuresAfterTheCallback) {
  struct Case {
    std::string name;
    std::expected<Value, Failure> exchange;
    bool whoamiFails;
    std::string wantErr;
    bool markerStays;
  } cases[] = {
      {"the exchange is refused",
       std::unexpected(common::Error{"invalid", "the approval code is not known or was used: run gorva login again"}),
       false, "gorva: the approval code is not known or was used: run gorva login again\n", true},
      {"whoami fails", Value(Map{{"email", "a@b.c"}}), true, "gorva: who are you\n", false},
  };
  for (const auto& c : cases) {
    loginHarness l;
    std::filesystem::create_directories(l.h.home.path() / ".config/gorva");
    std::ofstream(l.h.home.path() / ".config/gorva/logged-out") << "x";
    l.be->answer = c.exchange;
    // No VM list is announced, because the login has to stop at the failed whoami.
    if (c.whoamiFails) l.be->expect({"whoami", {}, ""}, std::unexpected(common::Error{"unauthorized", "who are you"}));
    auto r = l.run({"login", "--name", "laptop"});
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_EQ(r.err, c.wantErr) << c.name;
    EXPECT_EQ(std::filesystem::exists(l.h.home.path() / ".config/gorva/logged-out"), c.markerStays) << c.name;
    EXPECT_FALSE(std::filesystem::exists(l.h.home.path() / ".ssh/gorva.conf")) << c.name;
  }
}

// The browser part still works, since the workspace address is set apart from the API; only the
// exchange meets a port where nothing listens.
TEST(Login, AnUnreachableServiceLeavesNoListener) {
  loginHarness l;
  l.realBackend = true;
  std::string api = "http://127.0.0.1:" + std::to_string(closedPort());
  l.h.env.set("GORVA_API", api);
  auto r = l.run({"login", "--name", "laptop"});
  EXPECT_EQ(r.code, 1);
  // Only the start is compared, because the reason after it is the system's own text.
  EXPECT_TRUE(common::HasPrefix(r.err, "gorva: cannot reach " + api + "/v1/login: ")) << r.err;
  // port is 0 until a link was followed. Without this check a login that never opened a listener
  // would pass the next line too.
  ASSERT_GT(l.browser.port, 0);
  EXPECT_LT(connectTo("127.0.0.1", l.browser.port), 0);
}

// The icon request is answered with 404 but is no callback, so the wait runs out.
TEST(WaitForCode, TimesOutAndCloses) {
  fakeBrowser browser;
  browser.visits = [](const std::string&) { return std::vector<std::string>{"/favicon.ico"}; };
  std::string printed;
  std::vector<std::string> opened;
  auto got = waitForCode(
      "https://ws.test", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl x", true,
      [&](const std::string& t) {
        printed = t;
        browser.follow(t);
      },
      [&](const std::string& u) { opened.push_back(u); }, {.wait = 300ms, .grace = 2s, .listener = {}});
  browser.join();
  ASSERT_FALSE(got);
  // The text is fixed: it names the default of 10 minutes though this run waited 300 ms.
  EXPECT_EQ(common::Text(got.error()), "no approval came in 10 minutes; run gorva login again");
  EXPECT_EQ(opened, std::vector<std::string>{browser.link});
  EXPECT_EQ(browser.statuses, std::vector<std::string>{"HTTP/1.1 404 Not Found"});
  EXPECT_LT(connectTo("127.0.0.1", browser.port), 0);
}

TEST(WaitForCode, TheFirstCallbackDecides) {
  // A second request is under way when the denial comes; it still gets its page, in the grace
  // of the shutdown, but the login ends with the denial.
  std::thread t;
  std::string firstPage, secondPage;
  auto got = waitForCode(
      "https://ws.test", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl x", false,
      [&](const std::string& printed) {
        std::string link = linkIn(printed);
        Values q = parseQuery(link.substr(link.find('?') + 1));
        int port = std::stoi(q["port"].at(0));
        std::string state = q["state"].at(0);
        // port and state are copied, as they end with the print hook. The two pages are outer
        // locals, which live until the join below.
        t = std::thread([port, state, &firstPage, &secondPage] {
          int late = connectTo("127.0.0.1", port);
          // The blank line that ends the headers is held back, so this request is open but not
          // complete when the denial arrives on a second connection.
          sendAll(late, "GET /callback?code=late&state=" + state + " HTTP/1.1\r\nHost: 127.0.0.1\r\n");
          firstPage = statusLine(roundTrip(port, "GET /callback?error=access_denied&state=" + state +
                                                     " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
          // Completes the late request only after the denial got its page, so the order of the two
          // callbacks is certain.
          sendAll(late, "\r\n");
          secondPage = statusLine(readAll(late));
          closeSocket(late);
        });
      },
      nullptr, {.wait = 10s, .grace = 2s, .listener = {}});
  // Has to come before the ASSERT: leaving the test with t still joinable would end the process.
  // It also makes the two pages complete.
  t.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(common::Text(got.error()), "the login was not approved in the browser");
  EXPECT_EQ(firstPage, "HTTP/1.1 200 OK");
  // The late approval gets a normal page, though its code is dropped.
  EXPECT_EQ(secondPage, "HTTP/1.1 200 OK");
}

// The key is checked before anything is printed; the hook fails the test if it is called at all.
// With open false the null opener is not needed.
TEST(WaitForCode, ABadKeyOpensNoListener) {
  auto got = waitForCode("https://ws.test", "not a key", false, [](const std::string&) { ADD_FAILURE() << "printed"; },
                         nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(common::CodeOf(got.error()), "invalid");
}

TEST(WorkspaceURL, Derivation) {
  struct Case {
    std::string workspace;  // GORVA_WORKSPACE; "-" for unset
    std::string api;
    std::string want;  // empty: the error
  } cases[] = {
      {"-", "https://api.gorva.cloud", "https://workspace.gorva.cloud"},
      {"-", "http://api.example.com:8443/v1?x=1", "https://workspace.example.com:8443"},
      {"-", "https://user@api.example.com/", "https://workspace.example.com"},
      {"", "https://api.example.com", "https://workspace.example.com"},
      {"http://127.0.0.1:5/ws///", "https://api.gorva.cloud", "http://127.0.0.1:5/ws"},
      {"-", "https://gorva.example.com", ""},
      {"-", "api.gorva.cloud", ""},
      {"-", "unix:/run/api.sock", ""},
      {"-", "https://apix.example.com", ""},
  };
  for (const auto& c : cases) {
    testkit::ScopedEnv env;
    // "-" is needed as a sign of its own because the empty string is a case too: the variable set,
    // but to nothing.
    if (c.workspace == "-")
      env.unset("GORVA_WORKSPACE");
    else
      env.set("GORVA_WORKSPACE", c.workspace);
    auto got = WorkspaceURL(c.api);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.api;
      EXPECT_EQ(common::Text(got.error()),
                "cannot find the workspace for the API " + c.api + ": set GORVA_WORKSPACE");
    } else {
      // An error becomes "?" here and shows as a plain mismatch.
      EXPECT_EQ(got.value_or("?"), c.want) << c.api;
    }
  }
}

TEST(EnsureKey, ReportsWhatSshKeygenSaid) {
  testkit::TempDir dir;
  // The directories deep/er do not exist yet; EnsureKey has to make them before it runs
  // ssh-keygen.
  std::string path = (dir.path() / "deep/er/key").string();
  proc::Command seen;
  auto failing = [&](const proc::Command& s) {
    seen = s;
    proc::Outcome o;
    o.status = 1;
    // The spaces and the newline around the text must be gone from the message expected below.
    o.err = "  Saving key failed: disk full \n";
    return o;
  };
  auto got = EnsureKey(path, failing);
  ASSERT_FALSE(got);
  EXPECT_EQ(common::Text(got.error()), "ssh-keygen could not make the key " + path + ": Saving key failed: disk full");
  EXPECT_EQ(seen.program, "ssh-keygen");
  // -N with an empty word means no passphrase and keeps ssh-keygen from asking. -C gorva sets the
  // comment by which logout knows the key.
  EXPECT_EQ(seen.args, (std::vector<std::string>{"-q", "-t", "ed25519", "-N", "", "-C", "gorva", "-f", path}));
#ifndef _WIN32
  // The new directories are open to the owner alone.
  EXPECT_EQ(*common::Mode((dir.path() / "deep/er").string()) & 0777, 0700u);
#endif

  auto notFound = [](const proc::Command&) {
    proc::Outcome o;
    // The program never started, so there is no stderr, and this text is the reason in the
    // message.
    o.startError = "executable file not found in PATH";
    return o;
  };
  got = EnsureKey(path, notFound);
  ASSERT_FALSE(got);
  EXPECT_EQ(common::Text(got.error()),
            "ssh-keygen could not make the key " + path + ": executable file not found in PATH");

  // A real one, then nothing more to do.
  got = EnsureKey(path, proc::Run);
  ASSERT_TRUE(got && *got);
  // The key exists by now, so a runner that throws proves that ssh-keygen is not started again.
  got = EnsureKey(path, [](const proc::Command&) -> proc::Outcome { throw std::logic_error("must not run"); });
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

// An openable address has the scheme http or https in either case, something after the slashes,
// and only printable ASCII without spaces, double quotes, angle brackets, backticks or pipes.
// Single quotes and '&' pass, as the address is handed over as one argument and not through a
// shell.
TEST(OpenBrowser, OnlyWebAddresses) {
  struct Case {
    std::string url;
    bool open;
  } cases[] = {
      {"https://workspace.gorva.cloud/cli/login?port=1&state=a&fp=SHA256%3Ax", true},
      {"HTTP://127.0.0.1:5/x?a='b'&c=d", true},
      {"http://x", true},
      {"https://", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"ftp://x", false},
      {"https://x/a b", false},
      {"https://x/a\nb", false},
      {"https://x/a\tb", false},
      {"https://x/\x7f", false},
      {"https://x/\"&calc", false},
      {"https://x/<script>", false},
      {"https://x/`id`", false},
      {"https://x/a|b", false},
      {"https://x/caf\xc3\xa9", false},
      {" https://x", false},
      {"httpx://x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Openable(c.url), c.open) << c.url;
    std::vector<std::vector<std::string>> launched;
    // Records the start instead of making it. Program and arguments go into one list to match the
    // form of openerCommand.
    openWith(c.url, [&](const std::string& program, const std::vector<std::string>& args) {
      std::vector<std::string> all{program};
      all.insert(all.end(), args.begin(), args.end());
      launched.push_back(all);
    });
    if (c.open) {
      // The system's opener, with the URL as one argument, as it is, at the end.
      EXPECT_EQ(launched, std::vector<std::vector<std::string>>{openerCommand(c.url)}) << c.url;
      EXPECT_EQ(launched.at(0).back(), c.url);
    } else {
      EXPECT_TRUE(launched.empty()) << c.url;
    }
  }
}

TEST(OpenBrowser, StartsTheSystemsOpener_PosixOnly_ShellScript) {
#ifdef _WIN32
  GTEST_SKIP() << "the stand-in opener is a shell script; OpenBrowser.RundllWithTheURL_WindowsOnly is the twin";
#endif
  testkit::TempDir bin;
  std::string log = (bin.path() / "opened.log").string();
  // A stand-in for the system's opener (xdg-open, open) that notes its arguments.
  std::string opener = openerCommand("https://x").front();
  {
    std::ofstream f(bin.path() / opener);
    // Writes the number of arguments and the first one, so "1|<url>" shows that the address
    // arrived whole and alone.
    f << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> \"$OPENED_LOG\"\n";
  }
  std::filesystem::permissions(bin.path() / opener, std::filesystem::perms::owner_all);
  testkit::ScopedEnv env;
  env.set("PATH", bin.path().string() + ":/usr/bin:/bin");
  env.set("OPENED_LOG", log);
  for (const char* hostile : {"javascript:alert(1)", "file:///etc/passwd", "https://x/a b", "https://x/\"q", "https://x/\n"})
    OpenBrowser(hostile);
  std::string good = "https://ws.test/cli/login?port=1&state=a'b&fp=x";
  OpenBrowser(good);
  std::string got;
  // OpenBrowser does not wait for the program, so the log is polled: 250 times 20 ms, at most
  // about 5 seconds.
  for (int i = 0; i < 250 && got.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    got = readFile(log);
  }
  // The exact match also shows that none of the refused addresses before it left a line.
  EXPECT_EQ(got, "1|" + good + "\n");
}

TEST(OpenBrowser, RundllWithTheURL_WindowsOnly) {
#ifndef _WIN32
  GTEST_SKIP() << "rundll32 and url.dll are Windows' own";
#else
  std::string url = "https://ws.test/cli/login?port=1&state=a'b&fp=x%2B";
  EXPECT_EQ(openerCommand(url), (std::vector<std::string>{"rundll32", "url.dll,FileProtocolHandler", url}));
  // The detached start runs its program, found as any other, with the words as given.
  testkit::TempDir dir;
  std::filesystem::path ran = dir.path() / "ran";
  // The test child is told to make a file, whose appearance proves the start; a detached process
  // gives no exit code to look at.
  launchDetached(std::filesystem::absolute(GORVA_TESTCHILD).string(), {"touch", ran.string()});
  for (int i = 0; i < 250 && !std::filesystem::exists(ran); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(std::filesystem::exists(ran));
#endif
}

TEST(Login, AHostileLinkIsPrintedButNotOpened) {
  loginHarness l;
  // The two trailing slashes are cut and /cli/login is added, which gives the start of the link
  // checked below.
  l.h.env.set("GORVA_WORKSPACE", "javascript:alert(document.cookie)//");
  std::vector<std::string> launched;
  // openWith makes the real decision here and only the start is replaced, so an empty launched
  // means that the address was refused.
  l.opener = [&](const std::string& url) {
    openWith(url, [&](const std::string&, const std::vector<std::string>& args) { launched.push_back(args.back()); });
  };
  // A denial ends the login without an exchange, so the backend needs no replies.
  l.browser.visits = [](const std::string& s) {
    return std::vector<std::string>{"/callback?error=access_denied&state=" + s};
  };
  auto r = l.run({"login", "--name", "laptop"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(common::HasPrefix(l.browser.link, "javascript:alert(document.cookie)/cli/login?port=")) << r.out;
  EXPECT_NE(r.out.find("open this link:\n  javascript:alert(document.cookie)/cli/login?"), std::string::npos);
  EXPECT_TRUE(launched.empty());
}

}  // namespace
}  // namespace gorva::app
