#pragma once
// The in-process test kit: a strict fake backend, a fake clock whose Sleep advances it, captured
// streams, a temporary home, and a scoped environment. Every handler test runs Main through it.

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend.hpp"
#include "io.hpp"

namespace gorva::app::testkit {

// A service value from JSON text; a text that does not decode fails the test.
Value json(std::string_view text);

// A file's bytes, empty when it cannot be read; and a file written whole, its folders made.
std::string readFile(const std::filesystem::path& p);
void writeFile(const std::filesystem::path& p, const std::string& bytes);

struct Sent {
  std::string op;
  Map args;
  std::string tenant;
  bool operator==(const Sent&) const = default;
};

// Answers calls from a queue of canned answers, in order. A call nobody expected, or one whose op,
// arguments or tenant differ from the next expectation, fails the test; so does an expectation
// that was never called.
class FakeBackend : public LoginBackend {
 public:
  ~FakeBackend() override;
  void expect(Sent want, std::expected<Value, Failure> answer);
  std::expected<Value, Failure> Call(std::string_view op, const Map& args, const std::string& tenant) override;
  std::expected<Value, Failure> Login(const std::string& code, const std::string& verifier, const std::string& key,
                                      const std::string& name) override;

  std::vector<Sent> sent;

 private:
  std::deque<std::pair<Sent, std::expected<Value, Failure>>> want_;
};

struct FakeClock {
  std::chrono::system_clock::time_point now = std::chrono::system_clock::from_time_t(1'700'000'000);
  std::chrono::nanoseconds slept{0};
  int sleeps = 0;
};

// Sets or unsets environment variables for the scope, restoring them afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// A temporary folder, removed at the end.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The path with "/" turned into the system's separator (a backslash on Windows), as the client
// joins paths: for expectations written with "/".
std::string Native(std::string path);

struct RunResult {
  int code = 0;
  std::string out;
  std::string err;
};

// One in-process run of the program: a fresh home (HOME, XDG folders), the fake backend and clock,
// captured streams.
class Harness {
 public:
  Harness();
  RunResult run(const std::vector<std::string>& words);
  IO io();

  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  FakeClock clock;
  std::string stdinText;
  bool terminal = false;
  std::vector<std::string> opened;  // URLs given to OpenBrowser
  TempDir home;
  ScopedEnv env;

 private:
  std::string out_, err_;
  std::size_t stdinPos_ = 0;
};

}  // namespace gorva::app::testkit
