// The browser login and the logout of the real gorva binary against gorva-sim's workspace, with
// the browser's part played over HTTP: the approval page, its form, and the redirect back to the
// client's loopback listener. The client's browser opener is a script on PATH that hands the link
// to the test.

#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "common/token.hpp"
#include "harness.hpp"

namespace gorva::e2e {
namespace {

namespace fs = std::filesystem;
using common::Value;

const std::string gorva = GORVA_BIN_PATH;

// Both people are seeded without a key, so a call signed by a fresh key is refused until a login
// approves it. Bob is there to try to take Ann's key.
const char* annSeed =
    R"({"users":[{"email":"ann@example.com"},{"email":"bob@example.com"}],)"
    R"("tenants":[{"members":[{"email":"ann@example.com","role":"owner"}],"name":"acme"},)"
    R"({"members":[{"email":"bob@example.com","role":"owner"}],"name":"bobs"}]})";

std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The first values of the query of a URL.
std::map<std::string, std::string> queryOf(const std::string& url) {
  std::map<std::string, std::string> out;
  httplib::Params p;
  // Everything after the first ? is parsed and percent-decoded: /cb?code=a&state=b gives code a
  // and state b. Without a ? find gives npos, npos + 1 is 0, and the whole text is parsed.
  httplib::detail::parse_query_text(url.substr(url.find('?') + 1), p);
  for (const auto& [k, v] : p) out.emplace(k, v);
  return out;
}

struct Reply {
  // Stays 0 when no HTTP response came at all, for example because nobody listens on the port; the
  // check for the closed listener relies on that.
  int status = 0;
  std::string body;
  std::string location;
};

Reply httpGet(const std::string& base, const std::string& pathAndQuery) {
  // httplib does not follow redirects unless told to, so a 302 and its Location reach the test. A
  // new client for each call lets base be the sim or the login's own listener.
  httplib::Client cli(base);
  cli.set_connection_timeout(5);
  cli.set_read_timeout(10);
  auto res = cli.Get(pathAndQuery);
  if (!res) return {};
  return {res->status, res->body, res->get_header_value("Location")};
}

Reply httpPost(const std::string& base, const std::string& path, const httplib::Params& form) {
  httplib::Client cli(base);
  cli.set_connection_timeout(5);
  cli.set_read_timeout(10);
  auto res = cli.Post(path, form);
  if (!res) return {};
  return {res->status, res->body, res->get_header_value("Location")};
}

Reply postJSON(const std::string& base, const std::string& path, const std::string& body) {
  httplib::Client cli(base);
  cli.set_connection_timeout(5);
  cli.set_read_timeout(10);
  auto res = cli.Post(path, body, "application/json");
  if (!res) return {};
  return {res->status, res->body, ""};
}

// The form that the approval page posts, from the link's values.
httplib::Params approvalForm(const std::map<std::string, std::string>& link, const std::string& email,
                             const std::string& decision) {
  httplib::Params f;
  // at() throws when the link lacks one of these, so a broken link ends the test instead of
  // posting an empty value.
  for (const char* k : {"port", "state", "challenge", "fp"}) f.emplace(k, link.at(k));
  f.emplace("email", email);
  f.emplace("decision", decision);
  return f;
}

// One gorva login running in the background; the opener script writes the link to a file.
class LoginRun {
 public:
  LoginRun(const Sim& sim, const Home& home, std::vector<std::string> args) {
    std::string opener = bin_ / "xdg-open";
    // The script writes to a temporary name and renames it, so link() never sees a half-written
    // link. The unnamed stream closes at the end of the statement; a script still open for writing
    // could not be run.
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s' \"$1\" > \"$GORVA_TEST_LINK.tmp\" && mv \"$GORVA_TEST_LINK.tmp\" "
                             "\"$GORVA_TEST_LINK\"\n";
    ::chmod(opener.c_str(), 0755);
    env_ = home.env();
    env_["GORVA_API"] = sim.url();
    env_["GORVA_WORKSPACE"] = sim.url();
    env_["GORVA_TEST_LINK"] = bin_ / "link";
    // The script's folder comes first, so this xdg-open is found before one of the system. The
    // system folders stay for tools such as mv, which the script calls.
    env_["PATH"] = bin_.path() + ":/usr/bin:/bin";
    args.insert(args.begin(), "login");
    // args is copied because the parameter is gone when the constructor returns. result_ is
    // written before done_, and the 60 s limit bounds the joins.
    thread_ = std::thread([this, args] {
      result_ = run(gorva, args, env_, "", 60s);
      done_ = true;
    });
  }
  ~LoginRun() {
    // A test that fails early returns without finish(), and destroying a std::thread that is still
    // joinable ends the whole process. This can wait until the client ends or its 60 s are over.
    if (thread_.joinable()) thread_.join();
  }

  // The link the client handed to the browser opener.
  std::string link() {
    // 1000 rounds of 10 ms wait about 10 s, less when the client ended without opening a link. The
    // test is then marked as failed, but goes on with an empty link.
    for (int i = 0; i < 1000; ++i) {
      if (fs::exists(bin_ / "link")) return readText(bin_ / "link");
      if (done_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no link came";
    return "";
  }
  RunResult finish() {
    // The join makes result_ complete before it is read. Call this once: a second join throws,
    // while the destructor checks first.
    thread_.join();
    return result_;
  }
  const Env& env() const { return env_; }

 private:
  TempDir bin_;
  Env env_;
  RunResult result_;
  // Read by link() in the test's thread while the other thread sets it, hence atomic.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Plays the browser: opens the page, posts its form, follows the redirect to the listener.
struct Browsed {
  Reply page, decided, callback;
};

Browsed browse(const Sim& sim, const std::string& link, const std::string& email, const std::string& decision) {
  Browsed b;
  // Cuts the sim's address off, leaving the path and query from /cli/login on. An empty link is
  // shorter than the address, so substr throws here.
  std::string path = link.substr(sim.url().size());
  b.page = httpGet(sim.url(), path);
  b.decided = httpPost(sim.url(), "/cli/login", approvalForm(queryOf(link), email, decision));
  if (!b.decided.location.empty()) {
    std::string loc = b.decided.location;
    std::size_t slash = loc.find('/', loc.find("://") + 3);
    b.callback = httpGet(loc.substr(0, slash), loc.substr(slash));
  }
  return b;
}

TEST(Login, ApprovedThenTheKeySignsCalls) {
  Sim sim;
  Home home;
  sim.seed(annSeed);
  LoginRun login(sim, home, {"--name", "laptop"});
  std::string link = login.link();
  ASSERT_TRUE(common::HasPrefix(link, sim.url() + "/cli/login?port=")) << link;
  auto b = browse(sim, link, "Ann@Example.com", "approve");
  EXPECT_EQ(b.page.status, 200);
  EXPECT_NE(b.page.body.find(home.fingerprint()), std::string::npos) << b.page.body;
  EXPECT_EQ(b.decided.status, 302);
  // The redirect has to go to the port that the client put in its link, as that is where it
  // listens.
  EXPECT_TRUE(common::HasPrefix(b.decided.location, "http://127.0.0.1:" + queryOf(link).at("port") + "/callback?code="))
      << b.decided.location;
  EXPECT_EQ(b.callback.status, 200);
  EXPECT_NE(b.callback.body.find("<h1>Approval sent to the CLI</h1>"), std::string::npos);

  RunResult r = login.finish();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Approve this computer in your browser. If it does not open, open this link:\n  " + link +
                       "\nlogged in as acme (ann@example.com) with the key laptop: ssh <vm>.acme.gorva.cloud works "
                       "now (ssh settings in " +
                       home.dir() + "/.ssh/gorva.conf)\n");

  // The key signs the next calls, and the sim verifies them.
  auto who = run(gorva, {"whoami"}, login.env(), "", 30s);
  ASSERT_EQ(who.code, 0) << who.err;
  EXPECT_TRUE(common::HasPrefix(who.out, "tenant acme (ann@example.com): 0 VMs, 1 keys\n")) << who.out;
  Value calls = sim.calls();
  ASSERT_FALSE(calls.list().empty());
  // whoami was the last call before the log was read, so the last entry is its own: signed by a
  // token, and tied to this home's key.
  EXPECT_EQ(calls.list().back()["auth"], Value("token"));
  EXPECT_EQ(calls.list().back()["credential"], Value(home.fingerprint()));

  // The code was good once.
  std::string code = queryOf(b.decided.location).at("code");
  // The verifier is 43 characters long, as 32 bytes in base64url are, but is not the right one.
  // The answer still speaks of the used code, so the code is looked up before the verifier is
  // compared.
  auto replay = postJSON(sim.url(), "/v1/login",
                         common::Encode(common::Map{{"code", code}, {"key", home.publicKey()}, {"name", "x"},
                                                    {"verifier", std::string(43, 'v')}}));
  EXPECT_EQ(replay.status, 400);
  EXPECT_NE(replay.body.find("the approval code is not known or was used"), std::string::npos) << replay.body;
}

TEST(Login, Denied) {
  Sim sim;
  Home home;
  sim.seed(annSeed);
  LoginRun login(sim, home, {"--name", "laptop"});
  auto b = browse(sim, login.link(), "ann@example.com", "deny");
  EXPECT_EQ(b.decided.status, 302);
  // A refusal is sent to the listener as well, which is how the client learns of it and can end.
  EXPECT_NE(b.decided.location.find("/callback?error=access_denied&state="), std::string::npos);
  EXPECT_EQ(b.callback.status, 200);
  EXPECT_NE(b.callback.body.find("<h1>Sign-in cancelled</h1>"), std::string::npos);
  RunResult r = login.finish();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "gorva: the login was not approved in the browser\n");
  // No key was approved.
  auto who = run(gorva, {"whoami"}, login.env(), "", 30s);
  EXPECT_EQ(who.code, 1);
  EXPECT_NE(who.err.find("is not approved"), std::string::npos) << who.err;
}

TEST(Login, ACallbackWithTheWrongStateTradesNoCode) {
  Sim sim;
  Home home;
  sim.seed(annSeed);
  LoginRun login(sim, home, {"--name", "laptop"});
  std::string link = login.link();
  auto q = queryOf(link);
  // A real code of the workspace, brought back with another state.
  auto decided = httpPost(sim.url(), "/cli/login", approvalForm(q, "ann@example.com", "approve"));
  std::string code = queryOf(decided.location).at("code");
  auto cb = httpGet("http://127.0.0.1:" + q.at("port"), "/callback?code=" + code + "&state=forged");
  EXPECT_EQ(cb.status, 400);
  EXPECT_NE(cb.body.find("<h1>Sign-in failed</h1>"), std::string::npos);
  RunResult r = login.finish();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "gorva: the browser came back without the right state; run gorva login again\n");
  // The login is over: its listener is closed, and no key was approved.
  EXPECT_EQ(httpGet("http://127.0.0.1:" + q.at("port"), "/favicon.ico").status, 0);
  auto who = run(gorva, {"whoami"}, login.env(), "", 30s);
  EXPECT_EQ(who.code, 1);
}

// The workspace's exchange, with the test as the client: it knows its own verifier.
TEST(Workspace, TheCodeIsTradedOnceForTheRightVerifierAndKey) {
  Sim sim;
  Home home;
  Home other;
  sim.seed(annSeed);
  std::string verifier = *common::randomURLSafe(32);
  // Port 40000 need not be open: the test reads the code out of the redirect and does not follow
  // it. The challenge is derived from the verifier, and the exchange has to present that verifier.
  std::map<std::string, std::string> link{{"port", "40000"},
                                          {"state", "st4te"},
                                          {"challenge", common::PKCEChallenge(verifier)},
                                          {"fp", home.fingerprint()}};
  // Each call is one more approval and gives a new code, needed since a failed exchange uses its
  // code up too.
  auto newCode = [&] {
    auto d = httpPost(sim.url(), "/cli/login", approvalForm(link, "ann@example.com", "approve"));
    EXPECT_EQ(d.status, 302);
    auto q = queryOf(d.location);
    EXPECT_EQ(q["state"], "st4te");
    return q["code"];
  };
  auto exchange = [&](const std::string& code, const std::string& v, const std::string& key) {
    return postJSON(sim.url(), "/v1/login",
                    common::Encode(common::Map{{"code", code}, {"key", key}, {"name", "laptop"}, {"verifier", v}}));
  };

  std::string code = newCode();
  auto wrong = exchange(code, *common::randomURLSafe(32), home.publicKey());
  EXPECT_EQ(wrong.status, 400);
  EXPECT_NE(wrong.body.find("the verifier does not match the approval"), std::string::npos) << wrong.body;
  // A failed try used the code up.
  auto after = exchange(code, verifier, home.publicKey());
  EXPECT_NE(after.body.find("the approval code is not known or was used"), std::string::npos) << after.body;

  // Code and verifier are right here, so only the key, which differs from the approved
  // fingerprint, can be the cause.
  auto otherKey = exchange(newCode(), verifier, other.publicKey());
  EXPECT_NE(otherKey.body.find("the key is not the one approved in the workspace"), std::string::npos)
      << otherKey.body;

  // A token of the key is refused until the exchange approves it.
  auto token = "Bearer " + SignedToken(home, UnixNow() + 600);
  httplib::Client cli(sim.url());
  httplib::Headers h{{"Authorization", token}};
  // The same token is sent before and after the exchange, 401 and then 200, so the approval makes
  // the difference and not the token.
  auto before = cli.Post("/v1/call", h, R"({"args":{},"op":"whoami"})", "application/json");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 401);

  code = newCode();
  auto ok = exchange(code, verifier, home.publicKey());
  EXPECT_EQ(ok.status, 200) << ok.body;
  auto v = common::Decode(ok.body);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["result"]["email"], Value("ann@example.com"));
  auto replay = exchange(code, verifier, home.publicKey());
  EXPECT_EQ(replay.status, 400);
  EXPECT_NE(replay.body.find("the approval code is not known or was used"), std::string::npos) << replay.body;

  auto afterLogin = cli.Post("/v1/call", h, R"({"args":{},"op":"whoami"})", "application/json");
  ASSERT_TRUE(afterLogin);
  EXPECT_EQ(afterLogin->status, 200) << afterLogin->body;

  // Bob cannot take over Ann's key through another approval.
  auto asBob = httpPost(sim.url(), "/cli/login", approvalForm(link, "bob@example.com", "approve"));
  // Bob's approval does give a code; the refusal comes at the exchange, with 409 as the key
  // already belongs to Ann, unlike the 400 of a bad code.
  auto stolen = exchange(queryOf(asBob.location)["code"], verifier, home.publicKey());
  EXPECT_EQ(stolen.status, 409) << stolen.body;
}

TEST(Workspace, BrokenLinksAndForms) {
  Sim sim;
  sim.seed(annSeed);
  std::string challenge = common::PKCEChallenge(std::string(43, 'v'));
  // All four values are well formed; each link in the loop below changes one of them, so a 400 can
  // be put down to that value. The fingerprint need not belong to a known key for the page to
  // open.
  std::string good = "port=4000&state=s&challenge=" + challenge + "&fp=SHA256%3Aabc";
  EXPECT_EQ(httpGet(sim.url(), "/cli/login?" + good).status, 200);
  for (const std::string& q : {std::string("port=0&state=s&challenge=") + challenge + "&fp=SHA256%3Aabc",
                               std::string("port=4000&state=s%22&challenge=") + challenge + "&fp=SHA256%3Aabc",
                               std::string("port=4000&state=s&challenge=short&fp=SHA256%3Aabc"),
                               std::string("port=4000&state=s&challenge=") + challenge + "&fp=MD5%3Aab"})
    EXPECT_EQ(httpGet(sim.url(), "/cli/login?" + q).status, 400) << q;
  // The email given in the link is put into the page escaped.
  auto page = httpGet(sim.url(), "/cli/login?" + good + "&email=%22%3E%3Cscript%3E");
  // The value decodes to "><script>, which unescaped would close the attribute and open a tag.
  EXPECT_EQ(page.body.find("<script>"), std::string::npos);
  std::map<std::string, std::string> link{{"port", "4000"}, {"state", "s"}, {"challenge", challenge}, {"fp", "SHA256:abc"}};
  EXPECT_EQ(httpPost(sim.url(), "/cli/login", approvalForm(link, "not an email", "approve")).status, 400);
  EXPECT_EQ(httpPost(sim.url(), "/cli/login", approvalForm(link, "ann@example.com", "maybe")).status, 400);
  EXPECT_EQ(postJSON(sim.url(), "/v1/login", R"({"code":"x"})").status, 400);
}

// Every regular file under the folder with its bytes and permission bits.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    auto perms = static_cast<unsigned>(fs::status(e.path()).permissions() & fs::perms::all);
    // The value is the octal mode, a space and the content, so one comparison covers both: a file
    // holding hi with mode 0640 gives 640 hi. Keys are relative to dir.
    files[fs::relative(e.path(), dir).string()] = fmt::format("{:o} ", perms) + readText(e.path().string());
  }
  return files;
}

TEST(Logout, UndoesWhatLoginDid) {
  Sim sim;
  Home home;
  sim.seed(annSeed);
  // No key yet (login makes one), and a config of the user's own.
  fs::remove(home.keyPath());
  fs::remove(home.keyPath() + ".pub");
  // Mixed line ends and a blank line: a login or logout that tidied the text would fail the
  // byte-for-byte comparison.
  std::string userConfig = "Host old\n  User me\r\n\n# mine\n";
  std::ofstream(home.dir() + "/.ssh/config", std::ios::binary) << userConfig;
  ::chmod((home.dir() + "/.ssh/config").c_str(), 0640);
  // Taken once, ahead of both rounds, so the second logout has to lead back to the same state as
  // the first.
  auto before = snapshot(home.dir());

  std::string fp;
  for (int round = 0; round < 2; ++round) {
    // The second time without --name and without a terminal: the host name names the key.
    LoginRun login(sim, home, round == 0 ? std::vector<std::string>{"--name", "laptop"} : std::vector<std::string>{});
    auto b = browse(sim, login.link(), "ann@example.com", "approve");
    EXPECT_EQ(b.callback.status, 200);
    RunResult in = login.finish();
    ASSERT_EQ(in.code, 0) << in.err;
    // The key is new in the second round too, because the first logout deleted the one it had
    // made.
    EXPECT_TRUE(common::HasPrefix(in.out, "made a new SSH key: " + home.keyPath() + "\n")) << in.out;
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    EXPECT_NE(in.out.find(std::string(" with the key ") + (round == 0 ? "laptop" : host) + ": "), std::string::npos)
        << in.out;
    // Read now because the logout below deletes the file, while its message still has to name the
    // fingerprint.
    std::string pub = readText(home.keyPath() + ".pub");
    fp = *common::Fingerprint(std::string(common::TrimSpace(pub)));
    ASSERT_EQ(run(gorva, {"whoami"}, login.env(), "", 30s).code, 0);
    // Login has to have changed the config, or finding it restored below would prove nothing.
    EXPECT_NE(readText(home.dir() + "/.ssh/config"), userConfig);

    auto out = run(gorva, {"logout"}, login.env(), "", 30s);
    ASSERT_EQ(out.code, 0) << out.err;
    // Logout works on this computer only: the user keeps the approved key, and the message says
    // where to remove it.
    EXPECT_EQ(out.out, "removed the ssh settings of your VMs: " + home.dir() + "/.ssh/config, " + home.dir() +
                           "/.ssh/gorva.conf\nremoved the key that gorva login made: " + home.keyPath() +
                           "\nlogged out: this computer does not act as you until gorva login\n"
                           "your user still has the key " +
                           fp + ": remove it on the Permissions page of the workspace\n");

    // Only the marker is new; everything else is as it was, byte for byte and mode for mode.
    auto after = snapshot(home.dir());
    auto expected = before;
    expected[".config/gorva/logged-out"] = "644 gorva logout wrote this file. gorva login removes it.\n";
    EXPECT_EQ(after, expected);

    auto again = run(gorva, {"logout"}, login.env(), "", 30s);
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(again.out, "this computer is logged out already\n");
    EXPECT_EQ(snapshot(home.dir()), expected);

    auto who = run(gorva, {"whoami"}, login.env(), "", 30s);
    EXPECT_EQ(who.code, 1);
    EXPECT_EQ(who.err, "gorva: this computer is logged out: log in with gorva login\n");
    // The second round logs in again after the logout.
  }
}

}  // namespace
}  // namespace gorva::e2e
