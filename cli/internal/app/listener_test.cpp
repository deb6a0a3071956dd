/*
 * Checks the login listener at two levels: first the parsing, query and page functions with plain
 * strings, then a real server on a loopback port. The table tests run one case after another and
 * print the case's name on failure. The Served fixture starts a Listener whose route is
 * callbackHandler with a fixed state and whose sink stores each result. Its tests compare what a
 * client read from the socket with what the sink stored, and cover the limits on size, time and
 * connections as well as shutdown.
 */
#include "listener.hpp"
#include "testclient.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace gorva::app {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using namespace testclient;

// Shared by the direct tests and the served route. Its characters can all stand in a query without
// escaping.
const std::string goodState = "s3cr3t-state-0123456789";

// Incomplete and bad must stay apart: a CR as the last byte so far waits for its LF, while a lone
// CR or LF elsewhere is refused at once.
TEST(ParseRequest, Heads) {
  struct Case {
    std::string name;
    std::string bytes;
    parseState want;
  } cases[] = {
      {"plain GET", "GET /callback?code=x HTTP/1.1\r\nHost: 127.0.0.1:5\r\nUser-Agent: t\r\n\r\n", parseState::done},
      {"HTTP/1.0 needs no Host", "GET / HTTP/1.0\r\n\r\n", parseState::done},
      {"empty body length", "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", parseState::done},
      {"bytes above ASCII in a value", "GET / HTTP/1.1\r\nHost: h\r\nX: caf\xc3\xa9\r\n\r\n", parseState::done},
      {"not yet ended", "GET / HTTP/1.1\r\nHost: h\r\n", parseState::incomplete},
      {"a CR at the end so far", "GET / HTTP/1.1\r", parseState::incomplete},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", parseState::bad},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", parseState::bad},
      {"LF line ends", "GET / HTTP/1.1\nHost: h\n\n", parseState::bad},
      {"a lone CR", "GET / HTTP/1.1\rHost: h\r\n\r\n", parseState::bad},
      {"a folded line", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n b\r\n\r\n", parseState::bad},
      {"a blank before the colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", parseState::bad},
      {"no colon", "GET / HTTP/1.1\r\nHost h\r\n\r\n", parseState::bad},
      {"a control character", "GET / HTTP/1.1\r\nHost: h\x01\r\n\r\n", parseState::bad},
      {"a body", "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", parseState::bad},
      {"a transfer coding", "GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", parseState::bad},
      {"absolute form", "GET http://127.0.0.1/callback HTTP/1.1\r\nHost: h\r\n\r\n", parseState::bad},
      {"asterisk form", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", parseState::bad},
      {"a raw byte in the target", "GET /caf\xc3\xa9 HTTP/1.1\r\nHost: h\r\n\r\n", parseState::bad},
      {"two blanks", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", parseState::bad},
      {"four parts", "GET / x HTTP/1.1\r\nHost: h\r\n\r\n", parseState::bad},
      {"HTTP/2", "GET / HTTP/2\r\nHost: h\r\n\r\n", parseState::bad},
      {"an empty line first", "\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", parseState::bad},
      {"a method that is no token", "G(T / HTTP/1.1\r\nHost: h\r\n\r\n", parseState::bad},
      {"too large", "GET /" + std::string(300, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n", parseState::tooLarge},
      {"too large before its end", "GET /" + std::string(300, 'a'), parseState::tooLarge},
  };
  // Only the two cases with 300 letters exceed the limit of 256 bytes. One has its blank line and
  // fails on where the head ends; the other has none and fails on its 305 bytes so far.
  for (const auto& c : cases) EXPECT_EQ(parseRequest(c.bytes, 256).state, c.want) << c.name;
  // The parser takes any token as a method and keeps its letter case; turning "get" away is left
  // to answerRequest.
  auto p = parseRequest("get /x?y=1 HTTP/1.1\r\nHost: h\r\n\r\n", 256);
  EXPECT_EQ(p.req.method, "get");
  EXPECT_EQ(p.req.target, "/x?y=1");
}

TEST(Query, ParseAndEncode) {
  // One query covers many rules: %zz is a broken escape, 1;2 holds a raw semicolon, && leaves an
  // empty pair that is skipped, =e has an empty key and flag has no value.
  Values v = parseQuery("a=1&a=2&b=x+y%2Fz&bad=%zz&semi=1;2&&=e&flag&c=%41");
  EXPECT_EQ(v["a"], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(v["b"], (std::vector<std::string>{"x y/z"}));
  EXPECT_EQ(v["flag"], (std::vector<std::string>{""}));
  EXPECT_EQ(v["c"], (std::vector<std::string>{"A"}));
  EXPECT_EQ(v[""], (std::vector<std::string>{"e"}));
  // Asked with contains, because operator[] would add the key it looks for.
  EXPECT_FALSE(v.contains("bad"));
  EXPECT_FALSE(v.contains("semi"));

  // Only the first value of state is used. challenge has no value and missing is not in the map,
  // yet both come out with an empty value. The pairs follow the key list, not the map's sorted
  // order.
  Values q{{"fp", {"SHA256:ab+c/d="}}, {"port", {"4242"}}, {"state", {"a b", "ignored"}}, {"challenge", {}}};
  EXPECT_EQ(encodeInOrder(q, {"port", "state", "challenge", "fp", "missing"}),
            "port=4242&state=a+b&challenge=&fp=SHA256%3Aab%2Bc%2Fd%3D&missing=");
}

// Exactly 64 characters stay whole; 66 are cut to 64, with the dots inside the quotes.
TEST(Shown, CutsLongTexts) {
  std::string a64(64, 'a');
  EXPECT_EQ(shown("boom"), "'boom'");
  EXPECT_EQ(shown(a64), "'" + a64 + "'");
  EXPECT_EQ(shown(a64 + "bc"), "'" + a64 + "...'");
  // Counted in characters, not bytes: 64 two-byte letters stay whole.
  std::string e64;
  // A limit counted in bytes would already cut this text after its 32nd letter.
  for (int i = 0; i < 64; ++i) e64 += "\xc3\xa9";
  EXPECT_EQ(shown(e64 + "x"), "'" + e64 + "...'");
}

// The 4 is the length of the opening tag. For "<h1>Hi</h1>" a is 0 and b is 6, so 6 - 0 - 4 = 2
// characters are taken from index 4. A page without a heading gives an empty text.
std::string titleOf(const std::string& html) {
  auto a = html.find("<h1>"), b = html.find("</h1>");
  return a == std::string::npos || b == std::string::npos ? "" : html.substr(a + 4, b - a - 4);
}

// The cases pin the order of the checks: path, state, refusal by the user, other error, code.
// Where a target meets two of them, the earlier one must win, so access_denied with a wrong state
// is a state failure and access_denied beside a code is a cancelled login.
TEST(Callback, Cases) {
  std::string longError(70, 'e');
  struct Case {
    std::string name;
    std::string target;
    int status;
    std::string title;
    std::optional<callback> result;
  } cases[] = {
      {"approval", "/callback?code=c0de&state=" + goodState, 200, "Approval sent to the CLI", callback{"c0de", ""}},
      {"wrong state with a code", "/callback?code=c0de&state=other", 400, "Sign-in failed",
       callback{"", "the browser came back without the right state; run gorva login again"}},
      {"no state", "/callback?code=c0de", 400, "Sign-in failed",
       callback{"", "the browser came back without the right state; run gorva login again"}},
      {"wrong state beats an error", "/callback?error=access_denied&state=" + goodState + "x", 400, "Sign-in failed",
       callback{"", "the browser came back without the right state; run gorva login again"}},
      {"only the first state counts", "/callback?code=c&state=x&state=" + goodState, 400, "Sign-in failed",
       callback{"", "the browser came back without the right state; run gorva login again"}},
      {"denied", "/callback?error=access_denied&code=c&state=" + goodState, 200, "Sign-in cancelled",
       callback{"", "the login was not approved in the browser"}},
      {"another error", "/callback?error=server%20down&state=" + goodState, 400, "Sign-in failed",
       callback{"", "the workspace page gave the error 'server down': run gorva login again"}},
      {"a long error", "/callback?error=" + longError + "&state=" + goodState, 400, "Sign-in failed",
       callback{"", "the workspace page gave the error '" + std::string(64, 'e') + "...': run gorva login again"}},
      {"no code", "/callback?state=" + goodState, 400, "Sign-in failed",
       callback{"", "the browser came back with no code: this is a bug in the workspace page; run gorva login again"}},
      {"an icon", "/favicon.ico", 404, "Not found", std::nullopt},
      {"another path with the right state", "/callbackx?code=c&state=" + goodState, 404, "Not found", std::nullopt},
      {"the root", "/", 404, "Not found", std::nullopt},
  };
  for (const auto& c : cases) {
    routed r = callbackHandler({"GET", c.target}, goodState);
    EXPECT_EQ(r.response.status, c.status) << c.name;
    EXPECT_EQ(titleOf(r.response.body), c.title) << c.name;
    // Ends the test on a mismatch, since the lines below would otherwise read an empty optional.
    ASSERT_EQ(r.result.has_value(), c.result.has_value()) << c.name;
    if (c.result) {
      EXPECT_EQ(r.result->code, c.result->code) << c.name;
      EXPECT_EQ(r.result->err, c.result->err) << c.name;
    }
  }
}

TEST(Page, Structure) {
  std::string p = page("Approval sent to the CLI", "Return to your terminal.", true);
  std::vector<std::string> inOrder = {"<!doctype html>", "<meta charset=\"utf-8\">",
                                      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
                                      "<title>Gorva CLI</title>", "<style>", "prefers-color-scheme:dark", "</style>",
                                      "<header><b>Gorva</b><i></i><span>Device authorization</span></header>",
                                      "<h1>Approval sent to the CLI</h1>", "<p>Return to your terminal.</p>", "<hr>",
                                      "<h2>Verify your account</h2>",
                                      "<p>After login succeeds, check your email and tenant list.</p>", "<span>$</span>",
                                      "<code>gorva whoami</code>", "writeText('gorva whoami')", "'Copied'", ">Copy</button>"};
  // Each search starts behind the last part found, so the parts must come in this order and not
  // just somewhere in the page.
  std::size_t at = 0;
  for (const std::string& part : inOrder) {
    std::size_t found = p.find(part, at);
    ASSERT_NE(found, std::string::npos) << part;
    at = found + part.size();
  }
  EXPECT_EQ(page("Sign-in failed", "t", false).find("Verify your account"), std::string::npos);
  std::string full = serialize({404, "<p>x</p>"});
  // Compares the whole response, so a changed, added or moved header fails here. The 8 is the
  // length of the body in bytes.
  EXPECT_EQ(full,
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 8\r\n"
            "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nX-Content-Type-Options: nosniff\r\n"
            "Connection: close\r\n\r\n<p>x</p>");
}

class Served : public ::testing::Test {
 protected:
  // Without an argument the defaults hold: a head of 64 KiB, 30 seconds and 16 connections.
  void start(listenerLimits limits = {}) {
    auto l = Listener::Start([](const httpRequest& req) { return callbackHandler(req, goodState); },
                             [this](const callback& c) {
                               // The sink runs on the thread of the connection it serves, not on
                               // the test's thread, hence the lock.
                               std::lock_guard lock(mu_);
                               results_.push_back(c);
                             },
                             limits);
    ASSERT_TRUE(l) << l.error();
    listener_ = std::move(*l);
  }
  // Shutdown returns once the listener's threads have ended, so no sink call can reach mu_ or
  // results_ after they are destroyed. The members alone would not ensure this: listener_ is
  // declared first and so destroyed last. A test that has already shut the listener down loses
  // nothing by the second call.
  void TearDown() override {
    if (listener_) listener_->Shutdown(0ms);
  }
  // Hands out a copy made under the lock, so a test can read it while the listener's threads go
  // on.
  std::vector<callback> results() {
    std::lock_guard lock(mu_);
    return results_;
  }
  // The Host field is needed, as parseRequest refuses HTTP/1.1 without it. The target goes in as
  // it is, so it must already be escaped.
  std::string get(const std::string& target) {
    return roundTrip(listener_->Port(), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }

  std::unique_ptr<Listener> listener_;
  std::mutex mu_;
  std::vector<callback> results_;
};

// The 404 for the icon must not produce a result, or the login would end before the callback
// arrives.
TEST_F(Served, IconFirstThenTheCallback) {
  start();
  std::string icon = get("/favicon.ico");
  EXPECT_EQ(statusLine(icon), "HTTP/1.1 404 Not Found");
  EXPECT_NE(icon.find("This is the gorva CLI's login listener."), std::string::npos);
  EXPECT_TRUE(results().empty());
  std::string ok = get("/callback?code=abc&state=" + goodState);
  EXPECT_EQ(statusLine(ok), "HTTP/1.1 200 OK");
  auto body = ok.substr(ok.find("\r\n\r\n") + 4);
  EXPECT_NE(ok.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  EXPECT_NE(ok.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  // The sink is called after the page is sent but before the server ends its side of the
  // connection, so the result is stored by the time a client sees the end of the response.
  ASSERT_EQ(results().size(), 1u);
  EXPECT_EQ(results()[0].code, "abc");
}

// The refusals come from different steps: the method from answerRequest, the size and the garbage
// from parseRequest, the path from callbackHandler. Three cases carry a good code and state, and
// even these must not reach the sink. The garbage ends with a blank line, so it is judged at once
// instead of running into the 300 ms limit as a 408.
TEST_F(Served, RefusedRequests) {
  start({.maxHead = 1024, .headTime = 300ms, .maxConnections = 16});
  struct Case {
    std::string name;
    std::string bytes;
    std::string status;
  } cases[] = {
      {"post", "POST /callback?code=abc&state=" + goodState + " HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed"},
      {"head", "HEAD /callback?code=abc&state=" + goodState + " HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed"},
      {"oversized", "GET /" + std::string(5000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"garbage", "\x16\x03\x01\x02\x01\xfc\x03\x03\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"wrong path", "GET /login?code=abc&state=" + goodState + " HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 404 Not Found"},
  };
  for (const auto& c : cases) {
    std::string got = roundTrip(listener_->Port(), c.bytes);
    EXPECT_EQ(statusLine(got), c.status) << c.name;
    if (c.name == "post") {
      EXPECT_NE(got.find("\r\nAllow: GET\r\n"), std::string::npos);
    }
  }
  EXPECT_TRUE(results().empty()) << "a refused request traded no code";
}

// Unlike a wrong path, a wrong state does produce a result, with an empty code and a message.
TEST_F(Served, WrongStateEndsTheLoginWithoutACode) {
  start();
  std::string got = get("/callback?code=abc&state=guess");
  EXPECT_EQ(statusLine(got), "HTTP/1.1 400 Bad Request");
  ASSERT_EQ(results().size(), 1u);
  EXPECT_EQ(results()[0].code, "");
  EXPECT_EQ(results()[0].err, "the browser came back without the right state; run gorva login again");
}

// The deadline is set once for each connection and arriving bytes do not extend it, so a client
// that stalls midway ends like one that sends nothing.
TEST_F(Served, SlowClientsGetATimeout) {
  start({.maxHead = 1024, .headTime = 300ms, .maxConnections = 16});
  int quiet = connectTo("127.0.0.1", listener_->Port());
  int slow = connectTo("127.0.0.1", listener_->Port());
  ASSERT_GE(quiet, 0);
  ASSERT_GE(slow, 0);
  sendAll(slow, "GET /callback?code=abc&st");
  auto t0 = Clock::now();
  std::string slowGot = readAll(slow);
  std::string quietGot = readAll(quiet);
  EXPECT_EQ(statusLine(slowGot), "HTTP/1.1 408 Request Timeout");
  EXPECT_EQ(statusLine(quietGot), "HTTP/1.1 408 Request Timeout");
  // Leaves room above the 300 ms limit for a busy machine, yet stays far below the default of 30
  // seconds.
  EXPECT_LT(Clock::now() - t0, 3s);
  closeSocket(quiet);
  closeSocket(slow);
  // The server still answers the next one.
  EXPECT_EQ(statusLine(get("/favicon.ico")), "HTTP/1.1 404 Not Found");
}

TEST_F(Served, BoundToTheLoopbackAddressOnly) {
  start();
  int fd = connectTo("127.0.0.1", listener_->Port());
  EXPECT_GE(fd, 0);
  if (fd >= 0) closeSocket(fd);
  // Another loopback address reaches a socket bound to all interfaces, but not this one.
  EXPECT_LT(connectTo("127.0.0.2", listener_->Port()), 0);
}

// On shutdown the idle connection ends at once, while the one that has sent bytes keeps the 200 ms
// of grace.
TEST_F(Served, ShutdownClosesThePortAndEndsSlowRequests) {
  start();
  int port = listener_->Port();
  int idle = connectTo("127.0.0.1", port);
  int busy = connectTo("127.0.0.1", port);
  sendAll(busy, "GET /callback");
  // Gives the listener time to accept both connections and read the partial request before the
  // shutdown begins.
  std::this_thread::sleep_for(50ms);
  auto t0 = Clock::now();
  listener_->Shutdown(200ms);
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_LT(connectTo("127.0.0.1", port), 0);
  // Both were closed without an answer; neither waited its whole 30 seconds.
  EXPECT_EQ(readAll(idle, 1s), "");
  EXPECT_EQ(readAll(busy, 1s), "");
  closeSocket(idle);
  closeSocket(busy);
  listener_->Shutdown(0ms);  // a second call does nothing
}

TEST_F(Served, ConnectionsBeyondTheLimitAreClosed) {
  // The first two connections must outlast the attempt with the third: the head time of 2 seconds
  // is longer than the 100 ms pause and the 1 second read together.
  start({.maxHead = 1024, .headTime = 2s, .maxConnections = 2});
  int a = connectTo("127.0.0.1", listener_->Port());
  int b = connectTo("127.0.0.1", listener_->Port());
  std::this_thread::sleep_for(100ms);
  int c = connectTo("127.0.0.1", listener_->Port());
  ASSERT_GE(c, 0);
  EXPECT_EQ(readAll(c, 1s), "");
  for (int fd : {a, b, c}) closeSocket(fd);
  // Once they are gone, the server takes new ones again.
  std::string got;
  // A closed connection frees its place only when its thread has ended and the next accept reaps
  // it, so early tries may still be closed without an answer. Fifty pauses of 20 ms allow about a
  // second for that.
  for (int i = 0; i < 50 && got.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    got = get("/favicon.ico");
  }
  EXPECT_EQ(statusLine(got), "HTTP/1.1 404 Not Found");
}

}  // namespace
}  // namespace gorva::app
