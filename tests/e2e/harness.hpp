#pragma once
// The e2e harness: a gorva-sim of the test's own, a throwaway HOME with its own SSH key, and a
// way to run programs with a clean environment. Everything it starts it stops, also when a test
// fails half-way; every wait is bounded. Failures of the harness itself throw. The children die
// with the thread that started them (even when the test crashes), so start a Sim or run() from
// a thread that outlives it, such as the test's own.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"

namespace gorva::e2e {

using namespace std::chrono_literals;

using Env = std::map<std::string, std::string>;

struct RunResult {
  std::string out;
  std::string err;
  int code = -1;  // exit status; -1 when ended by a signal
  bool timedOut = false;
};

// Runs the program with exactly env plus PATH (this process's, unless env gives one): nothing
// else is inherited, notably not SSL_CERT_FILE, SSL_CERT_DIR or SSH_AUTH_SOCK. On expiry of
// the timeout the child and its process group are killed.
RunResult run(const std::string& program, const std::vector<std::string>& args, const Env& env = {},
              const std::string& input = "", std::chrono::milliseconds timeout = 30s);

// A temporary folder, removed with all it holds at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const;

 private:
  std::string path_;
};

// A temporary HOME with XDG_CONFIG_HOME and XDG_CACHE_HOME inside it and a fresh ed25519 key in
// HOME/.ssh/id_ed25519.
class Home {
 public:
  Home();

  const std::string& dir() const { return tmp_.path(); }
  std::string keyPath() const;
  const std::string& publicKey() const { return publicKey_; }   // the .pub line, trimmed
  const std::string& fingerprint() const { return fingerprint_; }  // as ssh-keygen -l shows it
  // HOME, XDG_CONFIG_HOME and XDG_CACHE_HOME.
  Env env() const;

 private:
  TempDir tmp_;
  std::string publicKey_;
  std::string fingerprint_;
};

// A request token made by hand: the payload {"exp":N,"fp":"..."}, signed by ssh-keygen -Y sign
// with the key file and the namespace, CRLF turned into LF, then "grv0." + base64url(payload) +
// "." + base64url(signature).
std::string TokenPayload(std::string_view fingerprint, std::int64_t exp);
std::string Sign(const std::string& keyPath, std::string_view payload, std::string_view ns = "v0@gorva.cloud");
std::string Token(std::string_view payload, std::string_view signature);
std::string SignedToken(const Home& home, std::int64_t exp);

std::int64_t UnixNow();

// A test CA and a server certificate for 127.0.0.1 (IP SAN) signed by it, made with openssl.
struct TestCA {
  std::string caCert;
  std::string serverCert;
  std::string serverKey;
};
TestCA MakeTestCA(const std::string& dir);

struct SimOptions {
  bool tls = false;
  bool gateway = false;
};

class Sim {
 public:
  explicit Sim(SimOptions o = {});
  ~Sim();
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  const std::string& url() const { return url_; }        // http://127.0.0.1:PORT
  const std::string& tlsURL() const { return tlsURL_; }  // https://127.0.0.1:PORT
  const std::string& caCert() const { return ca_.caCert; }
  const std::string& socketPath() const { return socket_; }
  const std::string& stateDir() const { return state_; }

  // The control endpoints; seed gives the seed's result (the keys' fingerprints).
  common::Value seed(std::string_view json);
  common::Value calls();
  void fault(std::string_view json);
  void reset();

  // Sends the signal and waits (bounded) for the exit: the exit status, -1 when it was killed.
  int stop(int signal);

 private:
  common::Value control(const std::string& method, const std::string& path, std::string_view body);

  TempDir tmp_;
  TestCA ca_;
  std::string state_;
  std::string socket_;
  std::string url_;
  std::string tlsURL_;
  int pid_ = -1;
  int out_ = -1;
};

// A sim where the account ann@example.com owns the tenant acme and the key of a fresh HOME is
// approved for her, and the real gorva binary run in that HOME against it.
class Account {
 public:
  // extra is added to the seed document: a leading comma and more keys.
  explicit Account(const std::string& extra = "", SimOptions o = {});

  // HOME and the XDG folders, GORVA_API at the sim, PATH of the system; extra adds or replaces.
  Env env(const Env& extra = {}) const;
  RunResult gorva(const std::vector<std::string>& args, const Env& extra = {},
                  std::chrono::milliseconds timeout = 30s) const;
  // The argument maps of the calls of one op that the sim logged, oldest first.
  std::vector<common::Value> sent(std::string_view op);
  // The ops of every call that the sim logged, oldest first.
  std::vector<std::string> ops();

  Sim sim;
  Home home;
};

// One exchange on a Unix socket: writes the bytes, then reads until the peer closes or the
// timeout passes. Gives what was read.
std::string SocketExchange(const std::string& path, std::string_view bytes, std::chrono::milliseconds timeout = 10s);

}  // namespace gorva::e2e
