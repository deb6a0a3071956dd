/*
 * Checks how a call to Gorva becomes a request and how the answer becomes a value or a failure.
 * The first tests drive Https through FakeHttp, so no network is needed: they compare what was
 * sent and how canned replies are read. The FromEnvironment tests then check which backend and
 * token the environment selects, with a temporary home folder and a fake process runner. The last
 * tests run GwSocket and the real HTTP carrier against a Server thread that handles one
 * connection. There the result is read only after the Server's block ends, because its destructor
 * joins the thread that writes the received text.
 */
#include "transport.hpp"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "signer.hpp"
#include "testclient.hpp"
#include "testkit.hpp"

namespace gorva::app {
namespace {

namespace fs = std::filesystem;
using common::Error;
using testkit::ScopedEnv;
using testkit::TempDir;

using Result = std::expected<Value, Failure>;

std::string show(const Result& r) {
  if (r) return "value " + common::Encode(*r);
  return "error " + common::CodeOf(r.error()) + ": " + common::Text(r.error());
}

// A token source that always succeeds; its text shows up in the requests as "Bearer tok".
std::expected<std::string, Failure> fixedToken() { return std::string("tok"); }

// A carrier that records the requests and answers with one canned response.
struct FakeHttp {
  // Requests in the order they were sent; the tests index into it.
  std::vector<HttpRequest> sent;
  // A success by default, so tests that care only about the request can expect "value 1".
  std::expected<HttpResponse, std::string> reply = HttpResponse{200, R"({"ok":true,"result":1})"};
  // The closure keeps a pointer to this object, so the FakeHttp must stay in place for as long as
  // the carrier is used. The reply is read at each call, so a test may set it before or after it
  // takes the carrier.
  HttpCarrier carrier() {
    return [this](const HttpRequest& r) {
      sent.push_back(r);
      return reply;
    };
  }
};

// The "ok" field decides the outcome, not the HTTP status: status 500 with a true "ok" is still a
// value, and status 200 with a false one is still an error. The numbers 1 and 0 count as true and
// false.
TEST(Answer, EnvelopeRows) {
  struct Case {
    int status;
    std::string body, want;
  };
  // Without a usable message the error text falls back to the status, as in "HTTP 503". A code
  // that is empty, unknown or not a string becomes "error", while a message that came with it is
  // kept. Text after the first JSON value is ignored, and an answer that is not a JSON object,
  // such as null or a list, counts as no JSON.
  std::vector<Case> cases = {
      {200, R"({"ok":true,"result":{"a":[1,2.50]}})", R"(value {"a":[1,2.50]})"},
      {200, R"({"ok":true})", "value null"},
      {200, R"({"ok":1,"result":"x"})", R"(value "x")"},
      {500, R"({"ok":true,"result":"fine"})", R"(value "fine")"},
      {200, R"({"ok":true,"result":7} and then {"ok":false})", "value 7"},
      {409, R"({"ok":false,"code":"conflict","error":"a restore is running"})", "error conflict: a restore is running"},
      {200, R"({"ok":false,"code":"not_found","error":"no VM web1"})", "error not_found: no VM web1"},
      {503, R"({"ok":false})", "error error: HTTP 503"},
      {400, R"({"ok":0,"code":5,"error":7})", "error error: HTTP 400"},
      {400, R"({"ok":false,"code":"teapot","error":"short and stout"})", "error error: short and stout"},
      {400, R"({"ok":false,"code":"","error":"m"})", "error error: m"},
      {200, "null", "error error: Gorva answered HTTP 200 with no JSON"},
      {502, "[1,2]", "error error: Gorva answered HTTP 502 with no JSON"},
      {502, "Bad Gateway", "error error: Gorva answered HTTP 502 with no JSON"},
      {204, "", "error error: Gorva answered HTTP 204 with no JSON"},
      {302, "<a href=\"https://elsewhere\">moved</a>", "error error: Gorva answered HTTP 302 with no JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FakeHttp http;
    http.reply = HttpResponse{c.status, c.body};
    Https h("https://api.example", fixedToken, http.carrier());
    EXPECT_EQ(show(h.Call("info", {}, "")), c.want);
  }
}

TEST(Answer, EveryKnownCodeIsKept) {
  for (const char* code : {"box_full", "conflict", "error", "firecracker", "forbidden", "invalid", "invite_required",
                           "no_credit", "no_tenant", "not_found", "not_listening", "quota", "rate_limited", "spend_cap",
                           "system", "unauthorized", "unreachable"}) {
    // Doubled braces are literal braces for fmt, so only the code is filled in. The body has its
    // own code and message, so neither of the two other texts passed here may appear in the
    // failure.
    auto r = answer(fmt::format(R"({{"ok":false,"code":"{}","error":"m"}})", code), "HTTP 400", "none");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Failure(Error{code, "m"}));
  }
}

TEST(Https, RequestShape) {
  struct Case {
    std::string api;
    std::string tenant;
    std::string wantURL, wantSocket, wantBody;
  };
  std::vector<Case> cases = {
      {"https://api.example", "acme", "https://api.example/v1/call", "",
       R"({"args":{"n":3,"name":"web1"},"op":"info","tenant":"acme"})"},
      {"https://api.example///", "", "https://api.example/v1/call", "",
       R"({"args":{"n":3,"name":"web1"},"op":"info"})"},
      {"unix:/run/sim.sock/", "a<b>&", "http://api/v1/call", "/run/sim.sock",
       R"({"args":{"n":3,"name":"web1"},"op":"info","tenant":"a\u003cb\u003e\u0026"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api);
    FakeHttp http;
    Https h(c.api, fixedToken, http.carrier());
    EXPECT_EQ(show(h.Call("info", Map{{"name", "web1"}, {"n", 3}}, c.tenant)), "value 1");
    // The assertion stops the test here if nothing was sent, because the next line takes a
    // reference to the first request.
    ASSERT_EQ(http.sent.size(), 1u);
    const HttpRequest& r = http.sent[0];
    EXPECT_EQ(r.url, c.wantURL);
    EXPECT_EQ(r.unixSocket, c.wantSocket);
    EXPECT_EQ(r.body, c.wantBody);
    // Compared as a list, so the order of the headers counts too; sentToken relies on
    // Authorization being first.
    EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer tok"},
                                                                           {"Content-Type", "application/json"}}));
    EXPECT_EQ(r.timeout, std::chrono::seconds(900));
  }
  // One Https makes two calls here, so sent[0] is the whoami request and sent[1] the login. Empty
  // arguments are still sent, as "args":{}.
  FakeHttp http;
  Https h("https://api.example/", fixedToken, http.carrier());
  EXPECT_EQ(show(h.Call("whoami", {}, "")), "value 1");
  EXPECT_EQ(http.sent.at(0).body, R"({"args":{},"op":"whoami"})");
  // Login goes to its own path with a flat body, without "op" and "args". Its parameters are code,
  // verifier, key and name, and a swap of two of them would show in the body below.
  EXPECT_EQ(show(h.Login("c0de", "ver", "ssh-ed25519 AAAA me", "laptop")), "value 1");
  EXPECT_EQ(http.sent.at(1).url, "https://api.example/v1/login");
  EXPECT_EQ(http.sent.at(1).body, R"({"code":"c0de","key":"ssh-ed25519 AAAA me","name":"laptop","verifier":"ver"})");
}

// An error string from the carrier means that no HTTP answer came. The message names the target
// that was tried: the full URL for an https address, the socket path for a unix one. In the second
// row the carrier's text already holds the URL, so only its last part is kept and the URL is not
// printed twice.
TEST(Https, TransportFailures) {
  struct Case {
    std::string api, failure, want;
  };
  std::vector<Case> cases = {
      {"https://api.example/", "Failed to connect to api.example port 443: Connection refused",
       "error error: cannot reach https://api.example/v1/call: Failed to connect to api.example port 443: Connection "
       "refused"},
      {"https://api.example", "Post \"https://api.example/v1/call\": dial tcp: connection refused",
       "error error: cannot reach https://api.example/v1/call: connection refused"},
      {"unix:/tmp/gw.sock", "Couldn't connect to server",
       "error error: cannot reach /tmp/gw.sock: Couldn't connect to server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api);
    FakeHttp http;
    http.reply = std::unexpected(c.failure);
    Https h(c.api, fixedToken, http.carrier());
    EXPECT_EQ(show(h.Call("info", {}, "")), c.want);
  }
}

// The token is fetched before anything is sent, so its failure ends the call. Both kinds of
// Failure are tried, CliError and Error, since each must come back as it was, without a "cannot
// reach" prefix.
TEST(Https, TokenErrorIsReturnedUnchangedAndNothingIsSent) {
  for (Failure f : {Failure(common::CliError{"this computer is logged out: log in with gorva login"}),
                    Failure(Error::invalid("the key data is not a valid ssh-rsa key"))}) {
    FakeHttp http;
    Https h(
        "https://api.example", [f] { return std::expected<std::string, Failure>(std::unexpected(f)); }, http.carrier());
    auto r = h.Call("whoami", {}, "");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), f);
    // Login needs the token as well, so it must fail without a request too.
    EXPECT_FALSE(h.Login("c", "v", "k", "n").has_value());
    EXPECT_TRUE(http.sent.empty());
  }
}

// Only a text that starts with a quoted Post URL is shortened, to what follows its last ": ". The
// second row starts with Post but has no ": ", and the third has a ": " but no Post, so both stay
// as they are.
TEST(UnwrapURLError, Rows) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"Post \"https://a/v1/call\": dial tcp 1.2.3.4:443: i/o timeout", "i/o timeout"},
      {"Post https://a", "Post https://a"},
      {"Could not resolve host: api.example", "Could not resolve host: api.example"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unwrapURLError(c.in), c.want) << c.in;
}

// --- FromEnvironment

class FromEnvironmentTest : public ::testing::Test {
 protected:
  // Moves the home, config and cache folders into a temporary folder, so the tests neither use nor
  // change the settings of the person who runs them.
  FromEnvironmentTest() {
    env.set("HOME", home.path().string());
    env.set("USERPROFILE", home.path().string());  // the home folder on Windows
    env.set("XDG_CONFIG_HOME", (home.path() / "config").string());
    env.set("XDG_CACHE_HOME", (home.path() / "cache").string());
    // Values set in the shell that runs the tests would change which backend is chosen. Without
    // SSH_AUTH_SOCK, no ssh-agent of that machine can take part.
    for (const char* name : {"GORVA_GW_KEY", "GORVA_GW_SOCKET", "GORVA_API_KEY", "GORVA_KEY", "SSH_AUTH_SOCK"})
      env.unset(name);
    // A key line of the right shape; the fake ssh-keygen does not care about the key itself.
    std::string data = std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19) + std::string(32, 'k');
    fs::create_directories(home.path() / "keys");
    // The key data is 51 bytes: a 4-byte length, the 11 letters of the type, another 4-byte length
    // and 32 key bytes. The stream is a temporary that closes at the end of the statement, so the
    // file is complete before a test reads it.
    std::ofstream(home.path() / "keys" / "k.pub") << "ssh-ed25519 " << common::Base64Std(data) << " test\n";
    // The configured path has no .pub ending. Only k.pub exists on disk; no private key is needed,
    // since the fake runner supplies the signature.
    config = Config{"https://api.example", (home.path() / "keys" / "k").string()};
  }

  // The mark is the existence of the file, so it is written empty. Its folder may not exist yet in
  // the temporary home and is created first.
  void logOut() {
    fs::create_directories(fs::path(LoggedOutPath()).parent_path());
    std::ofstream(LoggedOutPath()) << "";
  }

  // Stands in for ssh-keygen: it starts no process, returns the same signature for every command
  // and counts the calls. The count tells a newly signed token from a cached one.
  proc::Runner runner() {
    return [this](const proc::Command&) {
      ++spawns;
      proc::Outcome o;
      o.out = "-----BEGIN SSH SIGNATURE-----\nU1NIU0lH\n-----END SSH SIGNATURE-----\n";
      return o;
    };
  }

  // The token that the chosen HTTPS backend sends, through a fake carrier.
  std::string sentToken(const std::shared_ptr<Backend>& b, std::string* err = nullptr) {
    auto* h = dynamic_cast<Https*>(b.get());
    // A text that no expected token equals, so a wrong backend fails the comparison instead of
    // crashing the test.
    if (!h) return "<not https>";
    FakeHttp http;
    // The carrier points at the local http, so the backend must not be called again after this
    // function returns.
    h->Carrier = http.carrier();
    auto r = h->Call("whoami", {}, "");
    if (!r && err) *err = common::Text(r.error());
    // Nothing sent means that the token source failed; the reason is then in err, if the caller
    // asked for it.
    if (http.sent.empty()) return "";
    EXPECT_EQ(http.sent[0].url, "https://api.example/v1/call");
    return http.sent[0].headers.at(0).second;
  }

  // Members are destroyed in reverse order, so env goes first, while the folder that its variables
  // name still exists.
  TempDir home;
  ScopedEnv env;
  Config config;
  // How many times the fake runner was called, which here means how many tokens were signed.
  int spawns = 0;
};

// The gateway key wins over an API key that is also set, and the gateway path never signs a token.
TEST_F(FromEnvironmentTest, GatewayInsideAVM) {
  env.set("GORVA_GW_KEY", "SHA256:vmkey");
  env.set("GORVA_API_KEY", "grv_unused");
  auto chosen = FromEnvironment(config, runner());
  auto* gw = dynamic_cast<GwSocket*>(chosen.get());
  ASSERT_NE(gw, nullptr);
  EXPECT_EQ(gw->Fingerprint, "SHA256:vmkey");
  EXPECT_EQ(gw->Socket, "/run/gorva-gw/gorva-gw.sock");
  env.set("GORVA_GW_SOCKET", "/tmp/gw.sock");
  auto b = FromEnvironment(config, runner());
  EXPECT_EQ(dynamic_cast<GwSocket&>(*b).Socket, "/tmp/gw.sock");
  // An empty variable counts as unset, so the default socket path comes back.
  env.set("GORVA_GW_SOCKET", "");
  b = FromEnvironment(config, runner());
  EXPECT_EQ(dynamic_cast<GwSocket&>(*b).Socket, "/run/gorva-gw/gorva-gw.sock");
  EXPECT_EQ(spawns, 0);
}

// An empty gateway key does not select the gateway. The API key is sent as it is, without signing,
// and works even on a computer that is logged out.
TEST_F(FromEnvironmentTest, APIKeyIsTheBearerToken) {
  env.set("GORVA_GW_KEY", "");
  env.set("GORVA_API_KEY", "grv_secret");
  logOut();
  EXPECT_EQ(sentToken(FromEnvironment(config, runner())), "Bearer grv_secret");
  EXPECT_EQ(spawns, 0);
}

// Follows one token through its life, and the order of the steps matters: the first call signs and
// fills the cache, the log-out blocks the second, GORVA_KEY lifts the block and the cache serves
// the token again. Deleting the cache then forces a new signature.
TEST_F(FromEnvironmentTest, SignedTokenUnlessLoggedOut) {
  std::string token = sentToken(FromEnvironment(config, runner()));
  EXPECT_TRUE(common::HasPrefix(token, "Bearer grv0.")) << token;
  EXPECT_EQ(spawns, 1);
  EXPECT_TRUE(fs::exists(home.path() / "cache" / "gorva" / "token.json"));

  logOut();
  std::string err;
  // The cache still holds a token at this point, yet it must not be sent after a log-out.
  EXPECT_EQ(sentToken(FromEnvironment(config, runner()), &err), "");
  EXPECT_EQ(err, "this computer is logged out: log in with gorva login");
  EXPECT_EQ(spawns, 1);

  // GORVA_KEY, even empty, means sign as usual.
  env.set("GORVA_KEY", "");
  EXPECT_EQ(sentToken(FromEnvironment(config, runner())), token);
  fs::remove_all(home.path() / "cache");
  EXPECT_TRUE(common::HasPrefix(sentToken(FromEnvironment(config, runner())), "Bearer grv0."));
  // The two calls since the last count added one signature, so the first of them was served from
  // the cache.
  EXPECT_EQ(spawns, 2);
}

// --- Real sockets: a server thread per test, bounded by poll time-outs and joined at the end.

class Server {
 public:
  // Serves one connection with the handler, then stops.
  Server(int listenFd, std::function<void(int)> handler) : fd_(listenFd) {
    // The thread starts in the constructor body, when fd_ is already set. It uses this, so a
    // Server must not be moved or copied.
    thread_ = std::thread([this, handler] {
      int c = testclient::acceptOne(fd_);
      // A negative value means that no client came, so the thread ends without the handler and the
      // join in the destructor can finish.
      if (c < 0) return;
      handler(c);
      testclient::closeSocket(c);
    });
  }
  ~Server() {
    // Join first: the thread may still be accepting on fd_, which must stay open until it ends.
    if (thread_.joinable()) thread_.join();
    testclient::closeSocket(fd_);
  }

 private:
  int fd_;
  std::thread thread_;
};

using testclient::listenLoopback;
using testclient::listenUnix;
using testclient::readUntil;
void writeAll(int fd, std::string_view s) { testclient::sendAll(fd, s); }

// Tells readUntil when to stop: a gateway request is one line, so the newline ends it.
bool hasLine(const std::string& s) { return s.find('\n') != std::string::npos; }

// An HTTP request is complete when its headers and the body of its Content-Length are in.
bool wholeRequest(const std::string& s) {
  std::size_t end = s.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::size_t cl = s.find("Content-Length: ");
  // 16 is the length of "Content-Length: ", and stoul stops at the line end after the digits. For
  // a header of 2 and the body "{}", the request is whole at end + 4 + 2 bytes. Without the header
  // the blank line ends it.
  std::size_t len = cl == std::string::npos ? 0 : std::stoul(s.substr(cl + 16));
  return s.size() >= end + 4 + len;
}

TEST(GwSocket, AgainstAGatewayThread_UnixSockets) {
  if (!testclient::haveUnixSockets())
    GTEST_SKIP() << "no Unix-domain sockets here (under Wine 8 socket() fails with WSAEAFNOSUPPORT); they run on Linux";
  // Large enough that the client has to join several reads into one line.
  std::string big(10000, 'x');
  struct Case {
    std::string name, tenant, reply, want;
  };
  // Only the first line of the reply counts, so the second object in the first row is ignored. A
  // close also ends the line, which makes a missing newline harmless, but a close with no bytes at
  // all is "no answer".
  std::vector<Case> cases = {
      {"a line", "acme", "{\"ok\":true,\"result\":{\"state\":\"running\"}}\n{\"ok\":false}\n",
       R"(value {"state":"running"})"},
      {"no tenant", "", "{\"ok\":true,\"result\":null}\n", "value null"},
      {"closes without a line", "", "", "error error: no answer"},
      {"no newline before the close", "", "{\"ok\":true,\"result\":2}", "value 2"},
      {"not ok", "", "{\"ok\":false,\"code\":\"forbidden\",\"error\":\"not for this key\"}\n",
       "error forbidden: not for this key"},
      {"not ok without words", "", "{\"ok\":false,\"code\":\"\"}\n", "error error: no answer"},
      {"unknown code", "", "{\"ok\":false,\"code\":\"odd\",\"error\":\"m\"}\n", "error error: m"},
      {"longer than the buffer", "", "{\"ok\":true,\"result\":\"" + big + "\"}\n", "value \"" + big + "\""},
      {"not JSON", "", "nope\n", "error error: Gorva does not answer now: "},
      {"not an object", "", "[1]\n", "error error: Gorva does not answer now: the answer is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = (dir.path() / "gw.sock").string();
    std::string received;
    {
      // The socket is listening before the thread starts and before the client connects, so the
      // client cannot come too early.
      Server server(listenUnix(path), [&](int fd) {
        received = readUntil(fd, hasLine);
        writeAll(fd, c.reply);
      });
      GwSocket gw("SHA256:vm", path);
      std::string got = show(gw.Call("info", Map{{"name", "web1"}}, c.tenant));
      // The rest of this message comes from the JSON parser, so only its start is compared.
      if (c.name == "not JSON")
        EXPECT_TRUE(common::HasPrefix(got, c.want)) << got;
      else
        EXPECT_EQ(got, c.want);
    }
    std::string tenant = c.tenant.empty() ? "" : ",\"tenant\":\"" + c.tenant + "\"";
    // The call is wrapped twice: the outer operation is always call-as-key, and its arguments
    // carry the key's fingerprint with the real operation, its arguments and the tenant, if there
    // is one.
    EXPECT_EQ(received, "{\"args\":{\"args\":{\"name\":\"web1\"},\"fingerprint\":\"SHA256:vm\",\"op\":\"info\"" +
                            tenant + "},\"op\":\"call-as-key\"}\n");
  }
}

TEST(GwSocket, NoGateway_UnixSockets) {
  if (!testclient::haveUnixSockets())
    GTEST_SKIP() << "no Unix-domain sockets here (under Wine 8 socket() fails with WSAEAFNOSUPPORT); they run on Linux";
  TempDir dir;
  std::string path = (dir.path() / "missing.sock").string();
  GwSocket gw("SHA256:vm", path);
  EXPECT_EQ(show(gw.Call("info", {}, "")),
            "error error: Gorva does not answer now: connect to " + path + ": No such file or directory");
}

// --- The HTTP carrier (libcurl; WinHTTP on Windows) against loopback servers.

class CarrierTest : public ::testing::Test {
 protected:
  // libcurl reads these variables, and a proxy set there could take the loopback requests away
  // from the test's server.
  CarrierTest() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      env.unset(name);
  }
  ScopedEnv env;
};

TEST_F(CarrierTest, StatusAndBody) {
  int port = 0;
  std::string received;
  std::expected<HttpResponse, std::string> resp;
  {
    // listenLoopback fills in port, so the Server has to be created before the URL is built.
    Server server(listenLoopback(port), [&](int fd) {
      received = readUntil(fd, wholeRequest);
      writeAll(fd, "HTTP/1.1 418 I'm a teapot\r\nContent-Length: 12\r\nConnection: close\r\n\r\n{\"ok\":false}");
    });
    HttpRequest req;
    req.url = fmt::format("http://127.0.0.1:{}/v1/call", port);
    req.headers = {{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}};
    req.body = std::string(2000, 'b');  // past the size where libcurl would wait for a 100 Continue
    resp = Post(req);
  }
  ASSERT_TRUE(resp.has_value()) << resp.error();
  // An HTTP error status is still an answer: the carrier returns it with its body, and only a
  // failed exchange becomes an error string.
  EXPECT_EQ(resp->status, 418);
  EXPECT_EQ(resp->body, "{\"ok\":false}");
  EXPECT_TRUE(common::HasPrefix(received, "POST /v1/call HTTP/1.1\r\n")) << received;
  EXPECT_NE(received.find("\r\nAuthorization: Bearer tok\r\n"), std::string::npos);
  EXPECT_NE(received.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  // With an Expect header the client would pause before the body, and this server never sends the
  // 100 that it waits for.
  EXPECT_EQ(received.find("Expect:"), std::string::npos);
  EXPECT_TRUE(common::HasSuffix(received, "\r\n\r\n" + std::string(2000, 'b')));
}

// Following the redirect would mean a connection to port 1, and the 307 would be lost.
TEST_F(CarrierTest, RedirectIsNotFollowed) {
  int port = 0;
  std::expected<HttpResponse, std::string> resp;
  {
    Server server(listenLoopback(port), [&](int fd) {
      readUntil(fd, wholeRequest);
      writeAll(fd,
               "HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.1:1/v1/call\r\nContent-Length: 0\r\n"
               "Connection: close\r\n\r\n");
    });
    HttpRequest req;
    req.url = fmt::format("http://127.0.0.1:{}/v1/call", port);
    req.body = "{}";
    resp = Post(req);
  }
  ASSERT_TRUE(resp.has_value()) << resp.error();
  EXPECT_EQ(resp->status, 307);
}

TEST_F(CarrierTest, TimeLimitOfTheWholeExchange) {
  int port = 0;
  std::expected<HttpResponse, std::string> resp;
  std::chrono::steady_clock::duration took;
  {
    // Reads the request and says nothing until the client gives up and closes (under Wine the
    // connection stays open until the server ends it: only the call's own time counts).
    Server server(listenLoopback(port), [&](int fd) { readUntil(fd, [](const std::string&) { return false; }); });
    HttpRequest req;
    req.url = fmt::format("http://127.0.0.1:{}/v1/call", port);
    req.body = "{}";
    req.timeout = std::chrono::milliseconds(300);
    auto start = std::chrono::steady_clock::now();
    resp = Post(req);
    // Taken inside the block, before the join, so the time that the server thread needs to end is
    // not counted.
    took = std::chrono::steady_clock::now() - start;
  }
  ASSERT_FALSE(resp.has_value());
  EXPECT_NE(resp.error().find("timed out"), std::string::npos) << resp.error();
  // Wide enough for a slow machine with a limit of 300 ms, yet far below the default of 900
  // seconds, so a limit that is ignored still fails.
  EXPECT_LT(took, std::chrono::seconds(4));
}

TEST_F(CarrierTest, UnixSocketThroughHttps_UnixSockets) {
  if (!testclient::haveUnixSockets())
    GTEST_SKIP() << "no Unix-domain sockets here (under Wine 8 socket() fails with WSAEAFNOSUPPORT); they run on Linux";
  TempDir dir;
  std::string path = (dir.path() / "api.sock").string();
  std::string received;
  Result r;
  {
    Server server(listenUnix(path), [&](int fd) {
      received = readUntil(fd, wholeRequest);
      writeAll(
          fd,
          "HTTP/1.1 200 OK\r\nContent-Length: 33\r\nConnection: close\r\n\r\n{\"ok\":true,\"result\":{\"id\":12.50}}");
    });
    // No carrier is passed, so Https uses its real one. The connection goes to the socket path,
    // and the name api reaches the server only in the Host header.
    Https h("unix:" + path + "/", fixedToken);
    r = h.Call("whoami", {}, "");
  }
  EXPECT_EQ(show(r), R"(value {"id":12.50})");
  EXPECT_TRUE(common::HasPrefix(received, "POST /v1/call HTTP/1.1\r\nHost: api\r\n")) << received;
  EXPECT_TRUE(common::HasSuffix(received, "\r\n\r\n{\"args\":{},\"op\":\"whoami\"}"));
}

// Needs no skip where Unix sockets are missing: the connection fails there too, and only the part
// of the message before the system's own words is compared.
TEST_F(CarrierTest, NobodyListening) {
  TempDir dir;
  Https h("unix:" + (dir.path() / "none.sock").string(), fixedToken);
  std::string got = show(h.Call("whoami", {}, ""));
  EXPECT_TRUE(common::HasPrefix(got, "error error: cannot reach " + (dir.path() / "none.sock").string() + ": ")) << got;
}

}  // namespace
}  // namespace gorva::app
