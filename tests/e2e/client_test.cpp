// The real gorva binary against a real gorva-sim: signed tokens that the sim verifies with
// ssh-keygen, the token cache, API keys, the gateway socket, TLS with a test CA, every kind of
// fault, and Ctrl-C.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "common/json.hpp"
#include "harness.hpp"
#include "process.hpp"

namespace gorva::e2e {
namespace {


// A folder on PATH first, holding an ssh-keygen that counts its runs and then runs the real one.
struct CountingKeygen {
  TempDir dir;
  CountingKeygen() {
    std::string script = dir / "ssh-keygen";
    std::ofstream(script) << "#!/bin/sh\necho run >> '" << (dir / "runs") << "'\n"
                          << "{ echo \"$@\"; env; } >> '" << (dir / "seen") << "'\nexec /usr/bin/ssh-keygen \"$@\"\n";
    ::chmod(script.c_str(), 0755);
  }
  // The arguments and environments that the runs were given.
  std::string seen() const {
    std::ifstream f(dir / "seen");
    return {std::istreambuf_iterator<char>(f), {}};
  }
  int runs() const {
    std::ifstream f(dir / "runs");
    int n = 0;
    for (std::string line; std::getline(f, line);) ++n;
    return n;
  }
  std::string path() const { return dir.path() + ":/usr/bin:/bin"; }
};

struct Client : Account {
  CountingKeygen keygen;

  explicit Client(SimOptions o = {})
      : Account(R"(,"api_keys":[{"email":"ann@example.com","name":"cli","token":"grv_ann"}],)"
                R"("vm_keys":[{"email":"ann@example.com","fingerprint":"SHA256:web1","tenant":"acme","vm":"web1"}])",
                o) {}
  // The counting ssh-keygen comes first on PATH.
  Env env(Env extra = {}) const {
    extra.emplace("PATH", keygen.path());
    return Account::env(extra);
  }
  RunResult gorva(const std::vector<std::string>& args, Env extra = {}) const {
    return run(GORVA_BIN_PATH, args, env(std::move(extra)), "", 20s);
  }
};

const char* whoamiOut =
    "tenant acme (ann@example.com): 0 VMs, 1 keys\n"
    "tenants    acme (owner, default)\n"
    "ssh names  <vm>.acme.gorva.cloud\n"
    "app URLs   https://<vm>-<port>--acme.gorva.app\n";

TEST(Client, SignedCallsReuseOneTokenWithinTheHour) {
  Client c;
  for (int i = 0; i < 3; ++i) {
    auto r = c.gorva({"whoami"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(whoamiOut)) << r.out;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(c.keygen.runs(), 1);
  // The payload goes to ssh-keygen on its standard input; the token is in no child's arguments
  // or environment.
  std::ifstream cache(c.home.dir() + "/.cache/gorva/token.json");
  std::string token = common::Decode(std::string(std::istreambuf_iterator<char>(cache), {}))->operator[]("token").text();
  ASSERT_TRUE(token.starts_with("grv0.")) << token;
  EXPECT_EQ(c.keygen.seen().find(token.substr(5, 20)), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((c.home.dir() + "/.cache/gorva/token.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  common::Value calls = c.sim.calls();
  ASSERT_EQ(calls.list().size(), 3u);
  for (const auto& call : calls.list()) EXPECT_EQ(call["auth"].text(), "token") << common::Encode(call);

  // Another API address makes a new token.
  auto r = c.gorva({"whoami"}, {{"GORVA_API", c.sim.url() + "/"}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(c.keygen.runs(), 2);
}

TEST(Client, APIKeyAndGatewayNeedNoSigning) {
  Client c(SimOptions{.gateway = true});
  auto r = c.gorva({"whoami"}, {{"GORVA_API_KEY", "grv_ann"}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("tenant acme (the API key cli, made by ann@example.com): 0 VMs, 1 keys\n")) << r.out;
  r = c.gorva({"tenant", "ls"}, {{"GORVA_GW_KEY", "SHA256:web1"}, {"GORVA_GW_SOCKET", c.sim.socketPath()}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "NAME  ROLE   DEFAULT\nacme  owner  *\n");
  EXPECT_EQ(c.keygen.runs(), 0);
  r = c.gorva({"whoami"}, {{"GORVA_API_KEY", "grv_wrong"}});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("gorva: ")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

TEST(Client, TLSWithTheTestCA) {
  Client c(SimOptions{.tls = true});
  auto r = c.gorva({"whoami"}, {{"GORVA_API", c.sim.tlsURL()}, {"SSL_CERT_FILE", c.sim.caCert()}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(whoamiOut)) << r.out;
  // Without the CA the certificate is refused; verification is never turned off.
  r = c.gorva({"whoami"}, {{"GORVA_API", c.sim.tlsURL()}, {"SSL_CERT_FILE", c.home.dir() + "/none.pem"}});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with(fmt::format("gorva: cannot reach {}/v1/call: ", c.sim.tlsURL()))) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(Client, EveryFaultEndsWithOneClearLine) {
  struct Case {
    std::string fault;
    std::string err;  // the whole line, or its start when it ends with "..."
  } cases[] = {
      {R"({"body":"{\"code\":\"system\",\"error\":\"boom\",\"ok\":false}","kind":"answer","status":500})",
       "gorva: boom\n"},
      {R"({"kind":"answer","status":500})", "gorva: Gorva answered HTTP 500 with no JSON\n"},
      {R"({"body":"{\"ok\":false}","kind":"answer","status":502})", "gorva: HTTP 502\n"},
      {R"({"body":"<html>Bad Gateway</html>","content_type":"text/html","kind":"answer","status":502})",
       "gorva: Gorva answered HTTP 502 with no JSON\n"},
      {R"({"body":"hello","content_type":"text/plain","kind":"answer"})", "gorva: Gorva answered HTTP 200 with no JSON\n"},
      {R"({"body":"null","kind":"answer"})", "gorva: Gorva answered HTTP 200 with no JSON\n"},
      {R"({"kind":"cut"})", "gorva: cannot reach ..."},
  };
  Client c;
  for (const auto& k : cases) {
    c.sim.fault(k.fault);
    auto r = c.gorva({"whoami"});
    EXPECT_EQ(r.code, 1) << k.fault;
    EXPECT_EQ(r.out, "") << k.fault;
    if (k.err.ends_with("...")) {
      EXPECT_TRUE(r.err.starts_with(k.err.substr(0, k.err.size() - 3))) << k.fault << "\n" << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    } else {
      EXPECT_EQ(r.err, k.err) << k.fault;
    }
  }
  // An answer of the wrong shape does not fail the command.
  c.sim.fault(R"({"body":"{\"ok\":true,\"result\":[]}","kind":"answer"})");
  auto r = c.gorva({"whoami"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "None: no name yet; choose one at None\n");
}

TEST(Client, LoggedOutMissingKeyAndUnreachable) {
  Client c;
  std::string marker = c.home.dir() + "/.config/gorva/logged-out";
  ::mkdir((c.home.dir() + "/.config/gorva").c_str(), 0755);
  std::ofstream(marker) << "";
  auto r = c.gorva({"whoami"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "gorva: this computer is logged out: log in with gorva login\n");
  EXPECT_TRUE(c.sim.calls().list().empty());
  std::remove(marker.c_str());

  std::string key = c.home.dir() + "/nokey";
  r = c.gorva({"whoami"}, {{"GORVA_KEY", key}});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "gorva: cannot read your public key " + key +
                       ".pub: No such file or directory (set it: gorva config set --key PATH)\n");

  r = c.gorva({"whoami"}, {{"GORVA_API", "http://127.0.0.1:1"}});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("gorva: cannot reach http://127.0.0.1:1/v1/call: ")) << r.err;
}

TEST(Client, CtrlCEndsAStalledCallWith130AtOnce) {
  Client c;
  c.sim.fault(R"({"kind":"delay","ms":15000})");
  auto child = detail::startChild(GORVA_BIN_PATH, {"whoami"}, c.env());
  // Give it time to sign and to be waiting for the answer.
  for (int i = 0; i < 100 && c.keygen.runs() == 0; ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(300ms);
  auto sent = std::chrono::steady_clock::now();
  int code = detail::stopChild(child.pid, SIGINT, 3s);
  auto took = std::chrono::steady_clock::now() - sent;
  auto out = detail::readLines(child.out, 10, 100ms);
  detail::closeFd(child.out);
  EXPECT_EQ(code, 130);
  EXPECT_LT(took, 1s);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace gorva::e2e
