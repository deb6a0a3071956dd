#include "main.hpp"

#include <cstdio>
#include <thread>

#include <fmt/printf.h>

#include "argv/argv.hpp"
#include "browser.hpp"
#include "build.hpp"
#include "config.hpp"
#include "common/error.hpp"
#include "login.hpp"
#include "sig/sig.hpp"
#include "sshconfig/sshconfig.hpp"
#include "terminal.hpp"
#include "transport.hpp"
#include "tree.hpp"
#include "update/swap.hpp"

namespace gorva::app {

const std::string& UserAgent() {
  static const std::string agent = "gorva-cli/" + std::string(build::Version);
  return agent;
}

namespace {

void writeAll(std::FILE* f, std::string_view text) { std::fwrite(text.data(), 1, text.size(), f); }

void fillDefaults(IO& io) {
  if (!io.Stdin)
    io.Stdin = [](char* buf, std::size_t n) {
      std::fflush(stdout);
      return std::fread(buf, 1, n, stdin);
    };
  // Written through at once, as a pipe would otherwise hold back a line that a person or a
  // program waits on (the login's link while the login waits for the browser).
  if (!io.Stdout)
    io.Stdout = [](std::string_view t) {
      writeAll(stdout, t);
      std::fflush(stdout);
    };
  // Standard error flushes standard output first, so that the two keep their order on one terminal.
  if (!io.Stderr)
    io.Stderr = [](std::string_view t) {
      std::fflush(stdout);
      writeAll(stderr, t);
    };
  if (!io.IsTerminal) io.IsTerminal = stdinIsTerminal;
  if (!io.Run)
    io.Run = [](const proc::Command& cmd) {
      std::fflush(stdout);
      return proc::Run(cmd);
    };
  if (!io.OpenBrowser) io.OpenBrowser = OpenBrowser;
  if (!io.Computer) io.Computer = thisComputer(io.Run);
  if (!io.Hostname) io.Hostname = systemHostname;
}

// The handlers of the commands that need no service backend, and of the nouns.
Outcome run(runner& r) {
  const std::string& noun = r.Parsed.Path.front();
  if (noun == "whoami") return r.whoami();
  if (noun == "tenant") return r.tenant();
  if (noun == "vm") return r.vm();
  if (noun == "snapshot") return r.snapshot();
  if (noun == "device") return r.oldDeviceRm();
  return fail(CliError{fmt::sprintf("gorva %s is not a command that gorva-gw answers", noun)});
}

}  // namespace

Outcome runner::version() {
  out(fmt::sprintf("gorva %s\n", build::Version));
  return {};
}

Outcome mainErr(const std::vector<std::string>& words, IO& io) {
  // What an earlier self-update left: on Windows the old executable, renamed aside.
  update::CleanOld();
  auto root = Tree();
  auto parsed = argv::Parse(*root, words);
  if (!parsed) return {2, parsed.error()};

  runner r;
  r.Stdout = io.Stdout;
  r.Stderr = io.Stderr;
  r.Now = io.Now ? io.Now : [] { return std::chrono::system_clock::now(); };
  r.Sleep = io.Sleep ? io.Sleep : [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  r.Parsed = std::move(*parsed);
  r.OpenBrowser = io.OpenBrowser;
  r.Stdin = io.Stdin;
  r.Computer = io.Computer;
  r.Hostname = io.Hostname;
  r.IsTerminal = io.IsTerminal;
  r.Run = io.Run;

  const std::string& first = r.Parsed.Path.front();
  if (first == "login") return r.login(LoadConfig(), io);
  if (first == "config") return r.config(LoadConfig());
  if (first == "logout") return r.logout(LoadConfig());
  if (first == "version") return r.version();
  // Run by ssh's LocalCommand at every connection to a VM: it must stay silent and quick. Nothing
  // is served on this device's side of the forwarded socket yet.
  if (first == "clipboard") return {};

  // A managed file that cannot be rewritten never stops a command.
  (void)sshconfig::Refresh("");

  Config c = LoadConfig();
  // Choosing the backend never fails: a missing login shows when the first call needs a token.
  BackendPtr backend = io.Backend ? io.Backend : FromEnvironment(c, io.Run);
  r.Call = [&r, backend](std::string_view op, const Map& args) {
    return backend->Call(op, args, r.Parsed.Str("tenant"));
  };
  r.KeyPath = ExpandUser(c.Key);
  return run(r);
}

int mainCode(const std::vector<std::string>& words, IO& io) {
  Outcome o = mainErr(words, io);
  if (o.err) {
    if (const auto* exit = std::get_if<common::Exit>(&*o.err)) {
      (exit->Code != 0 ? io.Stderr : io.Stdout)(exit->Text);
      return exit->Code;
    }
    io.Stderr(fmt::sprintf("gorva: %s\n", common::Text(*o.err)));
    return 1;
  }
  return o.code;
}

int Main(const std::vector<std::string>& words, IO io) {
  fillDefaults(io);
  int code = sig::RunInterruptible([words, io]() mutable { return mainCode(words, io); });
  // A code that the system's exit status cannot hold would wrap (256 reads as 0).
  if (code < 0 || code > 255) return 1;
  return code;
}

}  // namespace gorva::app
