// gorva-sim on its own, driven as a client would: real tokens signed by ssh-keygen, API keys,
// the gateway socket, every kind of fault, and TLS with a test CA.

#include <httplib.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "harness.hpp"

namespace gorva::e2e {
namespace {

using common::Value;

// The defaults describe a call without an answer, so post can return an empty Reply and a table
// can expect status 0 with empty texts.
struct Reply {
  bool answered = false;  // false: the connection failed or closed without an answer
  int status = 0;
  std::string body;
  std::string contentType;
  std::string location;
};

// Sends one call on a fresh client, so no connection is shared between calls. An empty
// authorization leaves the header out altogether. Redirects are not followed, which is httplib's
// default, so a 302 comes back as it is with its Location. A refused connection, a cut one and a
// read time-out all end as answered = false.
Reply post(const std::string& base, std::string_view body, const std::string& authorization = "",
           std::chrono::milliseconds readTimeout = 10s) {
  httplib::Client cli(base);
  cli.set_connection_timeout(5);
  cli.set_read_timeout(readTimeout);
  httplib::Headers h;
  if (!authorization.empty()) h.emplace("Authorization", authorization);
  auto res = cli.Post("/v1/call", h, std::string(body), "application/json");
  if (!res) return {};
  return {true, res->status, res->body, res->get_header_value("Content-Type"), res->get_header_value("Location")};
}

// Both values are pasted in unescaped: args must already be JSON, and op must need no escaping.
// For "whoami" the result is {"args":{},"op":"whoami"}, the same text that the call log is later
// checked against.
std::string callBody(std::string_view op, std::string_view args = "{}") {
  return fmt::format(R"({{"args":{},"op":"{}"}})", args, op);
}

// Signed tokens and API keys travel the same way, as a bearer value. An empty bearer sends no
// header rather than a bare "Bearer ".
Reply call(const std::string& base, const std::string& bearer, std::string_view op, std::string_view args = "{}") {
  return post(base, callBody(op, args), bearer.empty() ? "" : "Bearer " + bearer);
}

// Compared as text inside the whole whoami answer, so key order, spacing and number format all
// count. The keys are in alphabetical order at each level.
constexpr std::string_view kSizes =
    R"({"default":"small","sizes":{"large":{"asleep_per_hour":0.008,"awake_per_hour":0.048,"disk_gb":40,"mem_mib":8192,"vcpus":4},)"
    R"("mid":{"asleep_per_hour":0.004,"awake_per_hour":0.024,"disk_gb":20,"mem_mib":4096,"vcpus":2},)"
    R"("small":{"asleep_per_hour":0.002,"awake_per_hour":0.012,"disk_gb":10,"mem_mib":2048,"vcpus":1},)"
    R"("xl":{"asleep_per_hour":0.016,"awake_per_hour":0.09,"disk_gb":80,"mem_mib":16384,"vcpus":4}}})";

// Used as plain text in the seed and in gateway calls; the tests sign nothing with it, so no
// matching private key is needed.
constexpr std::string_view kVMKey = "SHA256:web1vmkeyweb1vmkeyweb1vmkeyweb1vmkey00000";

// ann owns acme (her default) and is a contributor in bob's beta; her laptop key is approved.
std::string annSeed(const Home& ann) {
  // Doubled braces are literal ones for fmt. The public key's slot has no quotes around it because
  // EncodeString supplies them. Ann's email is seeded in mixed case in one place and in lower case
  // elsewhere, and the answers are expected to show it in lower case.
  return fmt::format(
      R"({{"users":[{{"default_tenant":"acme","email":"Ann@Example.com"}},{{"email":"bob@example.com"}}],)"
      R"("tenants":[{{"members":[{{"email":"ann@example.com","role":"owner"}}],"name":"acme"}},)"
      R"({{"members":[{{"email":"bob@example.com","role":"owner"}},{{"email":"ann@example.com","role":"contributor"}}],"name":"beta"}}],)"
      R"("keys":[{{"email":"ann@example.com","name":"laptop","public_key":{}}}],)"
      R"("api_keys":[{{"email":"ann@example.com","name":"ci","tenant":"acme","token":"grv_ann_ci"}},)"
      R"({{"email":"ann@example.com","name":"cli","token":"grv_ann"}},{{"email":"bob@example.com","name":"cli","token":"grv_bob"}}],)"
      R"("vm_keys":[{{"email":"ann@example.com","fingerprint":"{}","tenant":"acme","vm":"web1"}}]}})",
      common::EncodeString(ann.publicKey()), kVMKey);
}

// The exact answer that annSeed should lead to. The count of keys is 1 for the laptop key; ann's
// two API keys and the VM key are not in it. The workspace is the address of the running sim, so
// the text has to be built for each sim.
std::string annWhoami(const Sim& sim) {
  return fmt::format(
      R"({{"ok":true,"result":{{"apps_domain":"gorva.app","domain":"gorva.cloud","email":"ann@example.com","keys":1,)"
      R"("principal":{{"kind":"account","name":"ann@example.com"}},"sizes":{},"ssh_gateway":"ssh.gorva.cloud",)"
      R"("tenant":"acme","tenants":[{{"default":true,"name":"acme","role":"owner"}},{{"default":false,"name":"beta","role":"contributor"}}],)"
      R"("vms":0,"workspace":"{}"}}}})",
      kSizes, sim.url());
}

// A body that does not decode gives a default Value instead of dereferencing an empty result, so
// the test goes on to report the mismatch.
Value decoded(const std::string& body) {
  auto v = common::Decode(body);
  return v ? *v : Value();
}

// The unauthorized envelope, and the part of its message that says why.
void expectUnauthorized(const Reply& r, std::string_view why) {
  // ASSERT_TRUE returns from this helper alone; the calling test goes on to its next case.
  ASSERT_TRUE(r.answered);
  EXPECT_EQ(r.status, 401);
  Value v = decoded(r.body);
  EXPECT_EQ(v["ok"], Value(false)) << r.body;
  EXPECT_EQ(v["code"], Value("unauthorized")) << r.body;
  EXPECT_NE(v["error"].text().find(why), std::string::npos) << r.body;
}

// Seeds ann's real public key, signs a token with the matching private key and expects the full
// whoami answer twice. The log must then hold both calls, so the second one is recorded like the
// first.
TEST(SimToken, WhoamiWithASignedToken) {
  Home ann;
  Sim sim;
  Value seeded = sim.seed(annSeed(ann));
  // The seed answer lists the fingerprints of the approved keys; this one must equal the
  // fingerprint on ann's side, because tokens name their key by it.
  EXPECT_EQ(common::Encode(seeded), fmt::format(R"({{"fingerprints":["{}"]}})", ann.fingerprint()));

  std::string token = SignedToken(ann, UnixNow() + 3600);
  Reply r = call(sim.url(), token, "whoami");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, annWhoami(sim));
  // The same token again: answered from the memory of verified tokens.
  EXPECT_EQ(call(sim.url(), token, "whoami").body, annWhoami(sim));

  Value calls = sim.calls();
  // Must be an ASSERT: the next check indexes the list, which would be out of bounds if it were
  // empty.
  ASSERT_EQ(calls.list().size(), 2u);
  // The logged body is the request text as a JSON string, so it is encoded once more here, while
  // args appears as a real object. For a token, the credential is the fingerprint of the key that
  // signed it.
  EXPECT_EQ(common::Encode(calls.list()[0]),
            fmt::format(R"({{"args":{{}},"auth":"token","body":{},"credential":"{}","ok":true,"op":"whoami","transport":"http"}})",
                        common::EncodeString(callBody("whoami")), ann.fingerprint()));
}

// Starts from one good payload and signature and breaks one thing per case, so that each refusal
// can be tied to its reason. The good token is tried last, which shows that the refused ones did
// not spoil it.
TEST(SimToken, RefusesBadTokens) {
  Home ann, other;
  Sim sim;
  sim.seed(annSeed(ann));
  std::int64_t now = UnixNow();
  std::string good = TokenPayload(ann.fingerprint(), now + 3600);
  std::string goodSig = Sign(ann.keyPath(), good);
  // Signs the very payload it is given, so the cases with odd payloads carry a matching signature
  // and must be refused for their content.
  auto signedBy = [](const Home& h, const std::string& payload) { return Token(payload, Sign(h.keyPath(), payload)); };

  // The authorization is the whole header value, scheme included, so a case can leave it out or
  // use another scheme. The why text needs to be just a part of the error message.
  struct Case {
    std::string name;
    std::string authorization;
    std::string why;
  };
  // A token is "grv0.", the payload and the signature, both in URL-safe base64, with a dot between
  // them. The expiry must lie ahead by at most an hour: now - 1 is expired, now + 7200 is too far,
  // and now + 3600 passes. In the changed payload the expiry is now + 3000 while the signature
  // covers now + 3600, so the payload is well formed and just the signature check can refuse it.
  std::vector<Case> cases = {
      {"no header", "", "no bearer token"},
      {"other scheme", "Basic " + Token(good, goodSig), "no bearer token"},
      {"unknown API key", "Bearer grv_nope", "unknown API key"},
      {"garbage", "Bearer grv0.garbage", "malformed"},
      {"three parts", "Bearer " + Token(good, goodSig) + ".x", "malformed"},
      {"padded", "Bearer grv0." + common::Base64Std(good) + "." + common::Base64URL(goodSig), "malformed"},
      {"unsigned", "Bearer grv0." + common::Base64URL(good) + ".", "malformed"},
      {"signature not armoured", "Bearer " + Token(good, "just text\n"), "malformed"},
      {"payload with blanks", "Bearer " + signedBy(ann, fmt::format(R"({{"exp": {},"fp":"{}"}})", now + 3600, ann.fingerprint())),
       "malformed"},
      {"payload with more keys",
       "Bearer " + signedBy(ann, fmt::format(R"({{"exp":{},"fp":"{}","x":1}})", now + 3600, ann.fingerprint())), "malformed"},
      {"expired", "Bearer " + signedBy(ann, TokenPayload(ann.fingerprint(), now - 1)), "expired"},
      {"too far ahead", "Bearer " + signedBy(ann, TokenPayload(ann.fingerprint(), now + 7200)), "more than an hour"},
      {"unknown key", "Bearer " + signedBy(other, TokenPayload(other.fingerprint(), now + 3600)), "not approved"},
      {"signed by another key", "Bearer " + signedBy(other, good), "does not verify"},
      {"payload changed after signing", "Bearer " + Token(TokenPayload(ann.fingerprint(), now + 3000), goodSig),
       "does not verify"},
      {"other namespace", "Bearer " + Token(good, Sign(ann.keyPath(), good, "v0@example.com")), "does not verify"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectUnauthorized(post(sim.url(), callBody("whoami"), c.authorization), c.why);
  }
  // None of them got an op run.
  Value calls = sim.calls();
  // A missing key reads as a default Value, so this says that no record names a way of
  // authentication. It also holds if the log is empty.
  for (const Value& rec : calls.list()) EXPECT_EQ(rec["auth"], Value()) << common::Encode(rec);
  // The good token still works.
  EXPECT_EQ(call(sim.url(), Token(good, goodSig), "whoami").body, annWhoami(sim));
}

// The key ci is bound to acme in the seed. Though ann is also a contributor in beta, whoami
// through this key must list acme alone, and the principal is the key rather than the account.
TEST(SimAPIKey, ActsInItsTenant) {
  Home ann;
  Sim sim;
  sim.seed(annSeed(ann));
  Reply r = call(sim.url(), "grv_ann_ci", "whoami");
  EXPECT_EQ(r.status, 200);
  Value v = decoded(r.body)["result"];
  EXPECT_EQ(common::Encode(v["principal"]), R"({"kind":"api_key","name":"ci"})");
  EXPECT_EQ(v["email"], Value("ann@example.com"));
  EXPECT_EQ(v["tenant"], Value("acme"));
  EXPECT_EQ(common::Encode(v["tenants"]), R"([{"default":true,"name":"acme","role":"owner"}])");
  Value rec = sim.calls().list().at(0);
  EXPECT_EQ(rec["auth"], Value("api-key"));
  EXPECT_EQ(rec["credential"], Value("ci"));

  // An account with no tenant yet.
  sim.seed(R"({"api_keys":[{"email":"new@example.com","name":"k","token":"grv_new"}],"users":[{"email":"new@example.com"}]})");
  // The account is a member of no tenant, so the tenant is null and the list is empty. The count
  // of keys stays 0, as the API key used for the call is not counted there.
  v = decoded(call(sim.url(), "grv_new", "whoami").body)["result"];
  EXPECT_EQ(common::Encode(v["tenant"]), "null");
  EXPECT_EQ(common::Encode(v["tenants"]), "[]");
  EXPECT_EQ(common::Encode(v["keys"]), "0");
}

// Drives the gateway's Unix socket with one line per connection. The outer call is always
// "call-as-key" except in the cases that test its absence; the inner op runs as the VM whose key
// fingerprint is given.
TEST(SimGateway, CallAsKey) {
  Home ann;
  Sim sim({.gateway = true});
  sim.seed(annSeed(ann));
  // Builds the wrapped call with its closing newline. The tenant key is left out when empty, so a
  // fourth argument can be given without naming a tenant: line(kVMKey, "tenants", "acme") has
  // ,"tenant":"acme" after the op, and line(kVMKey, "whoami") has nothing there.
  auto line = [](std::string_view fp, std::string_view op, std::string_view tenant = "", std::string_view args = "{}") {
    std::string t = tenant.empty() ? "" : fmt::format(R"(,"tenant":"{}")", tenant);
    return fmt::format(R"({{"args":{{"args":{},"fingerprint":"{}","op":"{}"{}}},"op":"call-as-key"}})", args, fp, op, t) +
           "\n";
  };

  Value who = decoded(SocketExchange(sim.socketPath(), line(kVMKey, "whoami")))["result"];
  EXPECT_EQ(common::Encode(who["principal"]), R"({"kind":"vm","name":"web1"})");
  EXPECT_EQ(who["tenant"], Value("acme"));

  struct Case {
    std::string name;
    std::string send;
    std::string want;
  };
  // The wanted texts include the closing newline, since SocketExchange returns the raw bytes. A VM
  // key lists just its own tenant, and may not create one.
  std::vector<Case> cases = {
      {"tenants", line(kVMKey, "tenants", "acme"), R"({"ok":true,"result":[{"default":true,"name":"acme","role":"owner"}]})"
                                                   "\n"},
      {"unknown key", line("SHA256:nope", "whoami"), R"({"code":"unauthorized","error":"this VM's key is not known","ok":false})"
                                                     "\n"},
      {"not call-as-key", R"({"args":{},"op":"whoami"})"
                          "\n",
       R"({"code":"invalid","error":"the gateway takes {\"args\":{...},\"op\":\"call-as-key\"}","ok":false})"
       "\n"},
      {"not JSON", "hello\n", R"({"code":"invalid","error":"the gateway takes {\"args\":{...},\"op\":\"call-as-key\"}","ok":false})"
                              "\n"},
      {"a VM cannot make tenants", line(kVMKey, "tenant-create", "", R"({"name":"vmco"})"),
       R"({"code":"forbidden","error":"a VM's key cannot change tenants","ok":false})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SocketExchange(sim.socketPath(), c.send), c.want);
  }
  // Record 0 is the whoami before the table and record 1 is the first case, tenants. A case put in
  // front of it would move this index.
  Value rec = sim.calls().list().at(1);
  // The log holds the line without its newline, so the sent line is trimmed before it is compared.
  // The tenant that the call asked for is logged too.
  EXPECT_EQ(common::Encode(rec), fmt::format(R"({{"args":{{}},"auth":"gateway","body":{},"credential":"{}","ok":true,"op":"tenants","tenant":"acme","transport":"gateway"}})",
                                             common::EncodeString(common::TrimSpace(line(kVMKey, "tenants", "acme"))), kVMKey));
}

// Sets one fault, makes a call that must meet it, then makes a plain call that must succeed. So
// each table row adds two records to the log, which the index checks at the end rely on.
TEST(SimFaults, HTTPAnswersInsteadOfTheCall) {
  Home ann;
  Sim sim;
  sim.seed(annSeed(ann));
  struct Case {
    std::string name;
    std::string fault;
    bool answered;
    int status;
    std::string body;
    std::string contentType;
  };
  // Where a fault names no status the answer is expected to be 200, and where it names no content
  // type, application/json. The cut case expects the values of an empty Reply.
  std::vector<Case> cases = {
      {"500 with an envelope", R"({"body":"{\"code\":\"system\",\"error\":\"boom\",\"ok\":false}","kind":"answer","status":500})",
       true, 500, R"({"code":"system","error":"boom","ok":false})", "application/json"},
      {"500 with no body", R"({"kind":"answer","status":500})", true, 500, "", "application/json"},
      {"502 with an envelope", R"({"body":"{\"ok\":false}","kind":"answer","status":502})", true, 502, R"({"ok":false})",
       "application/json"},
      {"502 from a proxy", R"({"body":"<html>Bad Gateway</html>","content_type":"text/html","kind":"answer","status":502})",
       true, 502, "<html>Bad Gateway</html>", "text/html"},
      {"not JSON", R"({"body":"hello","content_type":"text/plain","kind":"answer"})", true, 200, "hello", "text/plain"},
      {"a list", R"({"body":"[]","kind":"answer"})", true, 200, "[]", "application/json"},
      {"null", R"({"body":"null","kind":"answer"})", true, 200, "null", "application/json"},
      {"a list where a map belongs", R"({"body":"{\"ok\":true,\"result\":[]}","kind":"answer"})", true, 200,
       R"({"ok":true,"result":[]})", "application/json"},
      {"a redirect", R"({"headers":{"Location":"https://elsewhere.example/v1/call"},"kind":"answer","status":302})", true,
       302, "", "application/json"},
      {"cut", R"({"kind":"cut"})", false, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim.fault(c.fault);
    Reply r = call(sim.url(), "grv_ann", "whoami");
    EXPECT_EQ(r.answered, c.answered);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.contentType, c.contentType);
    // The fault was for one call only.
    EXPECT_EQ(call(sim.url(), "grv_ann", "tenants").status, 200);
  }
  // Stands outside the table because it checks the Location header, which the rows do not hold.
  sim.fault(R"({"headers":{"Location":"https://elsewhere.example/v1/call"},"kind":"answer","status":307})");
  EXPECT_EQ(call(sim.url(), "grv_ann", "whoami").location, "https://elsewhere.example/v1/call");

  Value first = sim.calls().list().at(0);
  EXPECT_EQ(first["fault"], Value("answer"));
  EXPECT_EQ(first["ok"], Value());  // no op ran
  // The cut is the tenth row, index 9, and each row makes two calls, so its record is at 9 * 2 =
  // 18. A row added before it moves this by two.
  EXPECT_EQ(sim.calls().list().at(18)["fault"], Value("cut"));
}

// The first half proves that the true answer still comes after the wait; the second, that a client
// may give up before it does.
TEST(SimFaults, DelayBeforeTheAnswer) {
  Home ann;
  Sim sim;
  sim.seed(annSeed(ann));
  sim.fault(R"({"kind":"delay","ms":400})");
  auto start = std::chrono::steady_clock::now();
  Reply r = call(sim.url(), "grv_ann", "tenants");
  // Just a lower bound is checked, as the time above 400 ms depends on the machine's load.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_EQ(r.status, 200);

  // Longer than the client waits: it gives up with no answer.
  sim.fault(R"({"kind":"delay","ms":3000})");
  // The client waits 300 ms for an answer that is held back for 3000 ms, so the wide gap keeps the
  // outcome clear on a slow machine.
  EXPECT_FALSE(post(sim.url(), callBody("tenants"), "Bearer grv_ann", 300ms).answered);
}

TEST(SimFaults, CountAndOp) {
  Home ann;
  Sim sim;
  sim.seed(annSeed(ann));
  // The fault is bound to tenants, so the whoami calls neither meet it nor use up its count. The
  // first two tenants calls get "[]" and the third gets the real answer.
  sim.fault(R"({"body":"[]","count":2,"kind":"answer","op":"tenants"})");
  std::vector<std::string> got;
  for (auto op : {"whoami", "tenants", "whoami", "tenants", "tenants"}) {
    // A real answer is an object with an ok key, so the bare list can come from nothing but the
    // fault.
    got.push_back(call(sim.url(), "grv_ann", op).body == "[]" ? "fault" : "ok");
  }
  EXPECT_EQ(got, (std::vector<std::string>{"ok", "fault", "ok", "fault", "ok"}));
}

// Repeats the three kinds of fault on the socket: a cut gives no bytes, an answer gives its body,
// and a delay lets the real call run afterwards.
TEST(SimFaults, GatewayKinds) {
  Home ann;
  Sim sim({.gateway = true});
  sim.seed(annSeed(ann));
  std::string line =
      fmt::format(R"({{"args":{{"args":{{}},"fingerprint":"{}","op":"tenants"}},"op":"call-as-key"}})", kVMKey) + "\n";
  sim.fault(R"({"kind":"cut"})");
  EXPECT_EQ(SocketExchange(sim.socketPath(), line), "");
  sim.fault(R"({"body":"{\"ok\":false,\"code\":\"nope\"}","kind":"answer"})");
  // The body comes back with ok before code, as it was given, and not in sorted order; just the
  // newline is added.
  EXPECT_EQ(SocketExchange(sim.socketPath(), line), "{\"ok\":false,\"code\":\"nope\"}\n");
  sim.fault(R"({"kind":"delay","ms":300})");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(decoded(SocketExchange(sim.socketPath(), line))["ok"], Value(true));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST(SimFaults, RefusesBadFaults) {
  Sim sim;
  // Each one breaks a single rule: an unknown kind, a delay without its ms, a status below 100, a
  // count of 0, an unknown key, and a list in place of an object.
  for (auto bad : {R"({"kind":"explode"})", R"({"kind":"delay"})", R"({"kind":"answer","status":99})",
                   R"({"count":0,"kind":"cut"})", R"({"kind":"cut","typo":1})", "[]"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(sim.fault(bad), std::runtime_error);
  }
}

// Makes one good call with the test CA, then two with other trust, and counts the log in between.
// The order matters: the count of 1 has to be checked before the cut call at the end.
TEST(SimTLS, TrustsOnlyTheTestCA) {
  Home ann;
  Sim sim({.tls = true});
  sim.seed(annSeed(ann));
  ASSERT_TRUE(common::HasPrefix(sim.tlsURL(), "https://127.0.0.1:"));
  int port = std::atoi(sim.tlsURL().substr(sim.tlsURL().rfind(':') + 1).c_str());

  httplib::SSLClient trusted("127.0.0.1", port);
  trusted.set_ca_cert_path(sim.caCert().c_str());
  trusted.enable_server_certificate_verification(true);
  trusted.set_connection_timeout(5);
  trusted.set_read_timeout(10);
  auto ok = trusted.Post("/v1/call", {{"Authorization", "Bearer grv_ann"}}, callBody("tenants"), "application/json");
  ASSERT_TRUE(ok) << httplib::to_string(ok.error());
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(sim.calls().list().at(0)["transport"], Value("https"));

  // Another CA, and the system's store as this process sees it: neither knows the test CA.
  TempDir otherDir;
  TestCA other = MakeTestCA(otherDir.path());
  // The empty string stands for a client that is given no CA file and so falls back to the
  // system's store.
  for (const std::string& ca : {other.caCert, std::string()}) {
    SCOPED_TRACE(ca.empty() ? "system store" : "another CA");
    httplib::SSLClient untrusted("127.0.0.1", port);
    if (!ca.empty()) untrusted.set_ca_cert_path(ca.c_str());
    untrusted.enable_server_certificate_verification(true);
    untrusted.set_connection_timeout(5);
    auto res = untrusted.Post("/v1/call", {{"Authorization", "Bearer grv_ann"}}, callBody("tenants"), "application/json");
    EXPECT_FALSE(res);
    // The kind of error is checked as well, because a refused connection would also give no result
    // and prove nothing about trust.
    EXPECT_EQ(res.error(), httplib::Error::SSLServerVerification);
  }
  // The count is still that of the first call, so the two failed handshakes did not lead to a
  // call.
  EXPECT_EQ(sim.calls().list().size(), 1u);

  // A cut connection over TLS, too.
  sim.fault(R"({"kind":"cut"})");
  auto cut = trusted.Post("/v1/call", {{"Authorization", "Bearer grv_ann"}}, callBody("tenants"), "application/json");
  EXPECT_FALSE(cut);
}

// The steps share one sim and build on each other, so they can't be reordered or run singly.
// new-one is created, shared, emptied and removed, and the closing tenants call must give the same
// text as the first.
TEST(SimTenants, OpsInOrder) {
  Home ann;
  Sim sim;
  sim.seed(annSeed(ann));
  struct Step {
    std::string bearer;
    std::string op;
    std::string args;
    std::string want;
  };
  // Ann's row as an owner, the same for new-one and acme, because a member row does not name the
  // tenant.
  const std::string annAcme = R"({"email":"ann@example.com","kind":"account","name":"ann@example.com","role":"owner"})";
  const std::string both =
      R"({"ok":true,"result":[{"default":true,"name":"acme","role":"owner"},{"default":false,"name":"beta","role":"contributor"}]})";
  std::vector<Step> steps = {
      {"grv_ann", "tenants", "{}", both},
      {"grv_ann", "tenant-create", R"({"name":"Bad_Name"})",
       R"({"code":"invalid","error":"a tenant name is a-z, 0-9 and single hyphens, at most 20 characters, not Bad_Name","ok":false})"},
      {"grv_ann", "tenant-create", R"({"name":"a--b"})",
       R"({"code":"invalid","error":"a tenant name is a-z, 0-9 and single hyphens, at most 20 characters, not a--b","ok":false})"},
      {"grv_ann", "tenant-create", R"({"name":"acme"})", R"({"code":"conflict","error":"the tenant name acme is taken","ok":false})"},
      {"grv_ann", "tenant-create", "{}", R"({"code":"invalid","error":"missing argument: name","ok":false})"},
      {"grv_ann", "tenant-create", R"({"name":7})", R"({"code":"invalid","error":"the argument name must be a text","ok":false})"},
      {"grv_ann", "tenant-create", R"({"name":"new-one"})", R"({"ok":true,"result":{"name":"new-one"}})"},
      {"grv_ann", "tenant-share", R"({"email":" Carl@Example.com ","name":"new-one"})",
       R"({"ok":true,"result":{"email":"carl@example.com"}})"},
      {"grv_ann", "tenant-share", R"({"email":"not-an-email","name":"new-one"})",
       R"({"code":"invalid","error":"not an email: not-an-email","ok":false})"},
      {"grv_ann", "tenant-share", R"({"email":"bob@example.com","name":"beta"})",
       R"({"code":"forbidden","error":"only an owner of beta can do that","ok":false})"},
      {"grv_ann", "tenant-members", R"({"name":"new-one"})", "{\"ok\":true,\"result\":[" + annAcme + "]}"},
      {"grv_ann", "tenant-rm", R"({"name":"new-one"})",
       R"({"code":"conflict","error":"new-one has other members or invites: remove them first","ok":false})"},
      {"grv_ann", "tenant-unshare", R"({"email":"carl@example.com","name":"new-one"})",
       R"({"ok":true,"result":{"email":"carl@example.com","revoked":[]}})"},
      {"grv_ann", "tenant-unshare", R"({"email":"ann@example.com","name":"new-one"})",
       R"({"code":"conflict","error":"ann@example.com is the last owner of new-one","ok":false})"},
      {"grv_ann", "tenant-unshare", R"({"email":"dan@example.com","name":"new-one"})",
       R"({"code":"not_found","error":"dan@example.com is not a member of new-one","ok":false})"},
      {"grv_bob", "tenant-members", R"({"name":"acme"})", R"({"code":"not_found","error":"no tenant acme","ok":false})"},
      {"grv_ann", "tenant-members", R"({"name":"acme"})",
       "{\"ok\":true,\"result\":[" + annAcme +
           R"(,{"email":"ann@example.com","kind":"api_key","name":"ci","role":"contributor"},)"
           R"({"email":"ann@example.com","kind":"vm","name":"web1","role":"contributor"}]})"},
      {"grv_ann", "tenant-rm", R"({"name":"new-one"})", R"({"ok":true,"result":{}})"},
      {"grv_ann", "tenant-rm", R"({"name":"new-one"})", R"({"code":"not_found","error":"no tenant new-one","ok":false})"},
      {"grv_ann", "tenants", "{}", both},
      {"grv_ann", "nope", "{}", R"({"code":"invalid","error":"unknown op: nope","ok":false})"},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    // The index is in the trace because some steps have the same op and arguments, such as the two
    // last removals of new-one.
    SCOPED_TRACE(fmt::format("step {}: {} {}", i, s.op, s.args));
    EXPECT_EQ(call(sim.url(), s.bearer, s.op, s.args).body, s.want);
  }
}

TEST(SimCall, RefusesCallsOfTheWrongShape) {
  Home ann;
  Sim sim;
  sim.seed(annSeed(ann));
  struct Case {
    std::string body;
    std::string error;
  };
  // The calls carry a valid API key, so the shape of the body is the one thing left to refuse. An
  // empty tenant is an error, not the same as leaving the key out.
  std::vector<Case> cases = {
      {"hello", "the call is not a JSON object"},
      {"[]", "the call is not a JSON object"},
      {R"({"args":{}})", "the call has no op"},
      {R"({"args":[],"op":"whoami"})", "the call's args are not an object"},
      {R"({"args":{},"op":"whoami","tenant":""})", "the call's tenant is not a non-empty text"},
      {R"({"args":{},"op":"whoami","extra":1})", "unknown key in the call: extra"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = post(sim.url(), c.body, "Bearer grv_ann");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, fmt::format(R"({{"code":"invalid","error":{},"ok":false}})", common::EncodeString(c.error)));
  }
}

TEST(SimControl, BadSeedChangesNothing) {
  Home ann;
  Sim sim;
  struct Case {
    std::string seed;
    std::string error;
  };
  // The first, second and last seeds hold a well-formed ann next to the faulty part, so a seed
  // applied piece by piece would leave her behind. The last token starts with "grv0.", the prefix
  // of signed tokens, and so may not serve as an API key.
  std::vector<Case> cases = {
      {R"({"users":[{"email":"ann@example.com"}],"keys":[{"email":"ann@example.com","public_key":"ssh-ed25519 AAAA"}]})",
       "key: "},
      {R"({"users":[{"email":"ann@example.com"}],"tenants":[{"members":[{"email":"zed@example.com","role":"owner"}],"name":"acme"}]})",
       "member zed@example.com of acme is not a user"},
      {R"({"users":[{"email":"ann@example.com","typo":1}]})", "user: unknown key typo"},
      {R"({"userz":[]})", "seed: unknown key userz"},
      {R"({"users":[{"email":"ann@example.com"}],"api_keys":[{"email":"ann@example.com","name":"x","token":"grv0.x"}]})",
       "looks like a request token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    // Caught by hand rather than with EXPECT_THROW, because the message has to be checked as well.
    try {
      sim.seed(c.seed);
      ADD_FAILURE() << "seeded";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  // ann was never added by the failed seeds.
  EXPECT_NO_THROW(sim.seed(annSeed(ann)));
}

// Fills each kind of state first: seeded accounts, a token already verified, a logged call and a
// waiting fault. After the reset each of them must be gone, and the same seed must work again.
TEST(SimControl, ResetForgetsEverything) {
  Home ann;
  Sim sim;
  sim.seed(annSeed(ann));
  // Valid for ten minutes, so the refusal after the reset comes from the missing key and not from
  // the expiry.
  std::string token = SignedToken(ann, UnixNow() + 600);
  EXPECT_EQ(call(sim.url(), token, "whoami").status, 200);
  sim.fault(R"({"kind":"cut","op":"tenants"})");
  sim.reset();
  EXPECT_EQ(sim.calls().list().size(), 0u);
  // The verified token is forgotten with its key.
  expectUnauthorized(call(sim.url(), token, "whoami"), "not approved");
  expectUnauthorized(call(sim.url(), "grv_ann", "tenants"), "unknown API key");
  sim.seed(annSeed(ann));
  EXPECT_EQ(call(sim.url(), "grv_ann", "tenants").status, 200);  // the fault went too
}

TEST(SimStart, StopsCleanlyOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Home ann;
    Sim sim({.gateway = true});
    sim.seed(annSeed(ann));
    // A call stalled in a long delay does not hold the stop up.
    sim.fault(R"({"kind":"delay","ms":60000})");
    // Needs its own thread, as the call blocks. The client would wait 30 s and the delay is 60 s,
    // so a stop in under 3 s can't be explained by either running out.
    std::thread stalled([&] { post(sim.url(), callBody("tenants"), "Bearer grv_ann", 30s); });
    // Gives the request time to reach the sim, so that the signal finds a call in the middle of
    // its delay.
    std::this_thread::sleep_for(200ms);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sim.stop(sig), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // The thread uses sim by reference, so it must end before sim goes out of scope, and
    // destroying an unjoined thread would end the whole process. That is why the checks above are
    // EXPECT, which lets the test reach this line.
    stalled.join();
  }
}

TEST(Harness, RunHasACleanEnvironmentAndATimeLimit) {
  ::setenv("SSL_CERT_FILE", "/nowhere/ca.pem", 1);
  ::setenv("SSH_AUTH_SOCK", "/nowhere/agent.sock", 1);
  // The program env prints its own environment. The two variables were set in this process just
  // before, so their absence shows that the child did not inherit them, while PATH is there though
  // the test did not pass it.
  RunResult r = run("env", {}, {{"HOME", "/home/test"}});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("HOME=/home/test\n"), std::string::npos);
  EXPECT_NE(r.out.find("PATH="), std::string::npos);
  EXPECT_EQ(r.out.find("SSL_CERT_FILE"), std::string::npos);
  EXPECT_EQ(r.out.find("SSH_AUTH_SOCK"), std::string::npos);

  // cat ends when its input does, so this also shows that run closes the child's standard input
  // after the last byte.
  RunResult cat = run("cat", {}, {}, "through stdin");
  EXPECT_EQ(cat.out, "through stdin");

  auto start = std::chrono::steady_clock::now();
  // run stops pumping after 200 ms and kills the group, then allows up to a second for the exit.
  // The bound of 3 s leaves room for that and is still far below the 10 s sleep.
  RunResult slow = run("sleep", {"10"}, {}, "", 200ms);
  EXPECT_TRUE(slow.timedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
}  // namespace gorva::e2e
