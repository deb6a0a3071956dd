/*
 * Starts a gorva-sim as a child process, fills it with seed data over HTTP and runs the gorva
 * binary against it in a throwaway home folder. A Sim learns its addresses from the lines the
 * child prints, and its seed, calls, fault and reset methods go through one checked HTTP request.
 * An Account joins a Sim and a Home: it seeds the home's public key, points the binary at the sim
 * by environment variables, and reads the sim's call log back for the test. Keys, signatures and
 * certificates come from the ssh-keygen and openssl programs, whose failures are thrown as
 * exceptions.
 */
#include "harness.hpp"

#include <httplib.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "process.hpp"

namespace gorva::e2e {

namespace {

// Runs a tool the harness needs and insists that it worked.
std::string tool(const std::string& program, const std::vector<std::string>& args, const Env& env = {},
                 const std::string& input = "") {
  RunResult r = run(program, args, env, input, 60s);
  if (r.code != 0 || r.timedOut)
    throw std::runtime_error(fmt::format("{} {} failed ({}{}): {}", program, common::Join(args, " "), r.code,
                                         r.timedOut ? ", timed out" : "", r.err));
  return r.out;
}

void writeText(const std::string& path, std::string_view text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
  // The stream buffers, so a full disk may show only at the flush; the destructor would drop that
  // error.
  if (!f.flush()) throw std::runtime_error("cannot write " + path);
}

}  // namespace

TempDir::TempDir() : path_(detail::makeTempDir()) {}

TempDir::~TempDir() {
  // The overload with an error code does not throw on a failed removal, which in a destructor
  // would end the process.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view name) const { return (std::filesystem::path(path_) / name).string(); }

Home::Home() {
  std::filesystem::create_directory(tmp_ / ".ssh");
  std::filesystem::permissions(tmp_ / ".ssh", std::filesystem::perms::owner_all);
  std::filesystem::create_directory(tmp_ / ".config");
  std::filesystem::create_directory(tmp_ / ".cache");
  // The folder has to exist before the key is written into it. The empty passphrase keeps
  // ssh-keygen from asking for one, and env() already works here since tmp_ is the first member.
  tool("ssh-keygen", {"-t", "ed25519", "-N", "", "-f", keyPath(), "-q", "-C", "e2e"}, env());
  std::ifstream pub(keyPath() + ".pub");
  std::string line;
  std::getline(pub, line);
  publicKey_ = std::string(common::TrimSpace(line));
  // The line reads like 256 SHA256:... e2e (ED25519), so the second field is the fingerprint.
  auto f = common::Fields(tool("ssh-keygen", {"-l", "-E", "sha256", "-f", keyPath() + ".pub"}, env()));
  if (f.size() < 2) throw std::runtime_error("ssh-keygen -l printed no fingerprint");
  fingerprint_ = f[1];
}

std::string Home::keyPath() const { return tmp_ / ".ssh/id_ed25519"; }

Env Home::env() const {
  return {{"HOME", dir()}, {"XDG_CONFIG_HOME", tmp_ / ".config"}, {"XDG_CACHE_HOME", tmp_ / ".cache"}};
}

std::string TokenPayload(std::string_view fingerprint, std::int64_t exp) {
  return fmt::format("{{\"exp\":{},\"fp\":{}}}", exp, common::EncodeString(fingerprint));
}

std::string Sign(const std::string& keyPath, std::string_view payload, std::string_view ns) {
  // With no file named, ssh-keygen signs what comes on stdin and writes the signature to stdout.
  std::string sig = tool("ssh-keygen", {"-q", "-Y", "sign", "-n", std::string(ns), "-f", keyPath}, {}, std::string(payload));
  if (sig.find("-----BEGIN SSH SIGNATURE-----") == sig.npos) throw std::runtime_error("ssh-keygen wrote no signature");
  std::string lf;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    // Only a CR right before an LF goes; a lone CR stays.
    if (sig[i] == '\r' && i + 1 < sig.size() && sig[i + 1] == '\n') continue;
    lf += sig[i];
  }
  return lf;
}

std::string Token(std::string_view payload, std::string_view signature) {
  return "grv0." + common::Base64URL(payload) + "." + common::Base64URL(signature);
}

std::string SignedToken(const Home& home, std::int64_t exp) {
  // The signature covers exact bytes, so the one string is both signed and sent.
  std::string payload = TokenPayload(home.fingerprint(), exp);
  return Token(payload, Sign(home.keyPath(), payload));
}

std::int64_t UnixNow() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

TestCA MakeTestCA(const std::string& dir) {
  auto in = [&](std::string_view name) { return (std::filesystem::path(dir) / name).string(); };
  TestCA ca{in("ca.crt"), in("server.crt"), in("server.key")};
  Env env{{"HOME", dir}};
  std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  auto with = [&](std::vector<std::string> a, const std::vector<std::string>& more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  tool("openssl",
       with({"req", "-x509"}, with(ec, {"-keyout", in("ca.key"), "-out", ca.caCert, "-days", "2", "-subj",
                                        "/CN=gorva-sim test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                                        "-addext", "keyUsage=critical,keyCertSign,cRLSign"})),
       env);
  tool("openssl", with({"req"}, with(ec, {"-keyout", ca.serverKey, "-out", in("server.csr"), "-subj", "/CN=127.0.0.1"})),
       env);
  // openssl x509 -req does not take over extensions from the request by default, so they come from
  // this file. The sim's URL holds an IP address, which clients match against the IP entry and not
  // against the common name.
  writeText(in("server.ext"),
            "subjectAltName=IP:127.0.0.1\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
            "extendedKeyUsage=serverAuth\n");
  tool("openssl",
       {"x509", "-req", "-in", in("server.csr"), "-CA", ca.caCert, "-CAkey", in("ca.key"), "-set_serial", "2", "-days",
        "2", "-out", ca.serverCert, "-extfile", in("server.ext")},
       env);
  return ca;
}

Sim::Sim(SimOptions o) : state_(tmp_ / "state"), socket_(tmp_ / "gw.sock") {
  std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--state", state_};
  // Counts the lines the sim must print, one for each listener: with TLS and the gateway on it is
  // 3. Port 0 lets the system pick a free port, so the printed lines are how the test learns it.
  std::size_t want = 1;
  if (o.tls) {
    ca_ = MakeTestCA(tmp_.path());
    args.insert(args.end(), {"--tls-listen", "127.0.0.1:0", "--tls-cert", ca_.serverCert, "--tls-key", ca_.serverKey});
    ++want;
  }
  if (o.gateway) {
    args.insert(args.end(), {"--gateway", socket_});
    ++want;
  }
  detail::Started s = detail::startChild(GORVA_SIM_PATH, args, {});
  pid_ = s.pid;
  out_ = s.out;
  auto lines = detail::readLines(out_, want, 10s);
  for (const std::string& l : lines) {
    if (common::HasPrefix(l, "http://")) url_ = l;
    if (common::HasPrefix(l, "https://")) tlsURL_ = l;
  }
  // The length is compared first, so back() is never called on an empty list. The socket's line is
  // expected last.
  if (lines.size() != want || url_.empty() || (o.tls && tlsURL_.empty()) ||
      (o.gateway && lines.back() != "unix:" + socket_)) {
    // The destructor does not run for an object whose constructor throws, so the child and the
    // descriptor are dealt with here.
    int status = detail::stopChild(pid_, SIGTERM, 5s);
    detail::closeFd(out_);
    throw std::runtime_error(fmt::format("gorva-sim did not announce its listeners (got {} of {} lines, exit {})",
                                         lines.size(), want, status));
  }
}

Sim::~Sim() {
  // pid_ is -1 after stop(), which keeps a second signal from going to a process that is gone.
  if (pid_ >= 0) detail::stopChild(pid_, SIGTERM, 5s);
  detail::closeFd(out_);
}

int Sim::stop(int signal) {
  int status = detail::stopChild(pid_, signal, 5s);
  pid_ = -1;
  return status;
}

common::Value Sim::control(const std::string& method, const std::string& path, std::string_view body) {
  httplib::Client cli(url_);
  cli.set_connection_timeout(5);
  cli.set_read_timeout(10);
  auto res = method == "GET" ? cli.Get(path) : cli.Post(path, std::string(body), "application/json");
  if (!res) throw std::runtime_error(fmt::format("{} {}: {}", method, path, httplib::to_string(res.error())));
  auto v = common::Decode(res->body);
  // v is tested before it is read, as a body that does not decode gives none. A refused seed thus
  // throws here and not later as a puzzling test failure.
  if (res->status != 200 || !v || (*v)["ok"] != common::Value(true))
    throw std::runtime_error(fmt::format("{} {}: HTTP {}: {}", method, path, res->status, res->body));
  return (*v)["result"];
}

common::Value Sim::seed(std::string_view json) { return control("POST", "/_sim/seed", json); }
common::Value Sim::calls() { return control("GET", "/_sim/calls", ""); }
void Sim::fault(std::string_view json) { control("POST", "/_sim/fault", json); }
void Sim::reset() { control("POST", "/_sim/reset", ""); }

Account::Account(const std::string& extra, SimOptions o) : sim(o) {
  // sim and home are both complete by now, and the home's public key goes in with the seed, so a
  // test needs no login first.
  sim.seed(fmt::format(R"({{"users":[{{"email":"ann@example.com"}}],)"
                       R"("tenants":[{{"members":[{{"email":"ann@example.com","role":"owner"}}],"name":"acme"}}],)"
                       R"("keys":[{{"email":"ann@example.com","name":"laptop","public_key":{}}}]{}}})",
                       common::EncodeString(home.publicKey()), extra));
}

Env Account::env(const Env& extra) const {
  Env e = home.env();
  e["GORVA_API"] = sim.url();
  e["PATH"] = "/usr/bin:/bin";
  // Comes last, so a test can replace even HOME or GORVA_API.
  for (const auto& [k, v] : extra) e[k] = v;
  return e;
}

RunResult Account::gorva(const std::vector<std::string>& args, const Env& extra,
                         std::chrono::milliseconds timeout) const {
  return run(GORVA_BIN_PATH, args, env(extra), "", timeout);
}

std::vector<common::Value> Account::sent(std::string_view op) {
  std::vector<common::Value> out;
  common::Value calls = sim.calls();
  for (const auto& c : calls.list())
    if (c["op"].text() == op) out.push_back(c["args"]);
  return out;
}

std::vector<std::string> Account::ops() {
  std::vector<std::string> out;
  common::Value calls = sim.calls();
  for (const auto& c : calls.list()) out.push_back(c["op"].text());
  return out;
}

}  // namespace gorva::e2e
