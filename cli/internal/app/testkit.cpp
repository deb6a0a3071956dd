/*
 * Runs the program inside the test process with its surroundings replaced. The harness points the
 * environment at a temporary home, hands Main an IO whose callbacks lead back to the harness's own
 * buffers, clock and flags, and returns the exit code with the captured text. Backend calls are
 * matched in order against a queue that the test fills beforehand; what is left in it is reported
 * when the backend is destroyed.
 */
#include "testkit.hpp"

#include <cstdlib>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "common/env.hpp"
#include "common/json.hpp"
#include "main.hpp"

namespace gorva::app::testkit {

Value json(std::string_view text) {
  auto v = common::Decode(text);
  EXPECT_TRUE(v) << text;
  // EXPECT_TRUE records the failure but does not stop, so a null value is returned to let the test
  // go on.
  return v ? *v : Value();
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

void writeFile(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

FakeBackend::~FakeBackend() {
  for (const auto& [want, answer] : want_) ADD_FAILURE() << "expected call never made: " << want.op << " " << common::Encode(want.args);
}

void FakeBackend::expect(Sent want, std::expected<Value, Failure> answer) { want_.emplace_back(std::move(want), std::move(answer)); }

std::expected<Value, Failure> FakeBackend::Call(std::string_view op, const Map& args, const std::string& tenant) {
  Sent got{std::string(op), args, tenant};
  // Recorded before any check, so sent also holds the calls that nobody expected.
  sent.push_back(got);
  if (want_.empty()) {
    ADD_FAILURE() << "unexpected call: " << got.op << " " << common::Encode(got.args) << " tenant=" << tenant;
    return std::unexpected(common::Error::error("unexpected call in test"));
  }
  // The pair is moved into locals before pop_front destroys the queue's element.
  auto [want, answer] = std::move(want_.front());
  want_.pop_front();
  EXPECT_EQ(want.op, got.op);
  // Compared as JSON text, so a mismatch prints both sets of arguments.
  EXPECT_EQ(common::Encode(want.args), common::Encode(got.args)) << "arguments of " << got.op;
  EXPECT_EQ(want.tenant, got.tenant) << "tenant of " << got.op;
  return answer;
}

std::expected<Value, Failure> FakeBackend::Login(const std::string& code, const std::string& verifier,
                                                 const std::string& key, const std::string& name) {
  // A login goes through the same queue: expect it under the op "/v1/login", with these four
  // arguments and an empty tenant.
  return Call("/v1/login", Map{{"code", code}, {"key", key}, {"name", name}, {"verifier", verifier}}, "");
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value)
      common::Setenv(name, *value);
    else
      common::Unsetenv(name);
  }
}

void ScopedEnv::remember(const std::string& name) {
  // Only the first change saves the value: after set A=1 and set A=2, the scope still restores
  // what A was before both. An empty optional means the variable was not set.
  if (!saved_.contains(name)) saved_[name] = common::Getenv(name);
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  common::Setenv(name, value);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  common::Unsetenv(name);
}

std::string Native(std::string path) {
  // Joining "a" and "b" puts the system's separator at index 1, which is read from there.
  std::string sep = (std::filesystem::path("a") / "b").string().substr(1, 1);
  for (char& c : path)
    if (c == '/') c = sep[0];
  return path;
}

TempDir::TempDir() {
  std::random_device rd;
  path_ = std::filesystem::temp_directory_path() / ("gorva-test-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // With an error code remove_all reports a failure there instead of throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// env is declared after home and so destroyed first: the old variables are back before the folder
// is removed.
Harness::Harness() {
  env.set("HOME", home.path().string());
  env.set("USERPROFILE", home.path().string());  // the home folder on Windows
  env.set("XDG_CONFIG_HOME", (home.path() / ".config").string());
  env.set("XDG_CACHE_HOME", (home.path() / ".cache").string());
  for (const char* name : {"GORVA_API", "GORVA_KEY", "GORVA_GW_KEY", "GORVA_GW_SOCKET", "GORVA_API_KEY",
                           "GORVA_WORKSPACE", "GORVA_DOWNLOAD_URL", "SSH_AUTH_SOCK", "COLUMNS"})
    env.unset(name);
}

// The callbacks capture this harness, so the IO must not outlive it.
IO Harness::io() {
  IO io;
  io.Stdin = [this](char* buf, std::size_t n) {
    // At the end of the text this is 0, which reads as end of input: with 5 characters and a
    // buffer of 4, reads give 4, 1, 0.
    std::size_t k = std::min(n, stdinText.size() - stdinPos_);
    stdinText.copy(buf, k, stdinPos_);
    stdinPos_ += k;
    return k;
  };
  io.Stdout = [this](std::string_view t) { out_ += t; };
  io.Stderr = [this](std::string_view t) { err_ += t; };
  io.Backend = backend;
  io.OpenBrowser = [this](const std::string& url) { opened.push_back(url); };
  io.IsTerminal = [this] { return terminal; };
  io.Hostname = [] { return std::expected<std::string, std::string>("test-host"); };
  io.Now = [this] { return clock.now; };
  io.Sleep = [this](std::chrono::nanoseconds d) {
    // No real time passes: the wait is added to the fake clock, so a polling loop that checks Now
    // reaches its deadline at once.
    clock.now += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    clock.slept += d;
    ++clock.sleeps;
  };
  return io;
}

RunResult Harness::run(const std::vector<std::string>& words) {
  out_.clear();
  err_.clear();
  // Each run reads stdinText from the start again. The clock, the opened URLs and the backend's
  // queue carry over between runs.
  stdinPos_ = 0;
  int code = Main(words, io());
  return {code, out_, err_};
}

}  // namespace gorva::app::testkit
