#pragma once
// The per-run context. Every command handler is a method of it and reads nothing else of the
// entry: streams, clock, sleep, the service call, the parse result, browser, host name, terminal.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "argv/argv.hpp"
#include "backend.hpp"
#include "common/error.hpp"
#include "common/value.hpp"
#include "io.hpp"

namespace gorva::app {

using common::CliError;
using common::Error;
using common::List;

// What a handler ends with: an exit code, and an error that only the entry prints.
struct Outcome {
  int code = 0;
  std::optional<Failure> err;
};

inline Outcome fail(Failure f) { return {1, std::move(f)}; }

struct Config;

using CallFunc = std::function<std::expected<Value, Failure>(std::string_view op, const Map& args)>;

struct runner {
  Writer Stdout;
  Writer Stderr;
  Clock Now;
  Sleeper Sleep;
  CallFunc Call;
  argv::Result Parsed;
  std::function<void(const std::string& url)> OpenBrowser;
  Reader Stdin;
  ComputerPtr Computer;
  std::function<std::expected<std::string, std::string>()> Hostname;
  std::function<bool()> IsTerminal;
  std::string KeyPath;
  proc::Runner Run;

  // Printing helpers, formatted by the caller with fmt::sprintf.
  void out(std::string_view text) const { Stdout(text); }
  void err(std::string_view text) const { Stderr(text); }

  // Shared rendering.
  void printTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows,
                  const std::set<std::string, std::less<>>& hidden = {}) const;
  std::int64_t intOf(const std::string& dest) const;
  std::string ago(const Value& t) const;
  std::string agoLong(const Value& t) const;
  void printWarnings(const Value& v) const;
  void printSizes(const Value& sizes) const;
  void printRevoked(const std::string& tenant, const std::vector<std::string>& vms) const;

  // Keeping the SSH settings file in step with the tenants and VMs (sshsetup.cpp).
  // The path of the managed file written last (empty when none was), or the first error.
  std::expected<std::string, Failure> writeBlocks(const Value* whoami, bool forced);
  // Never fails; a null list means "ask the service".
  void nameVMs(const List* vms);

  // Handlers, one group per noun; each lives in the unit of its noun.
  Outcome version();
  Outcome config(Config c);
  // Login and logout need no backend of the entry; login may use the one of io (login.cpp).
  Outcome login(Config c, const IO& io);
  std::expected<std::string, Failure> keyName();
  Outcome logout(Config c);
  Outcome oldDeviceRm();
  Outcome whoami();
  Outcome tenant();
  Outcome vm();
  Outcome vmLs();
  Outcome vmInfo();
  Outcome vmCrons();
  // One VM record's detail block, the note in its first line (vmlist.cpp).
  void printVM(const Value& vm, const std::string& note) const;
  // The VM named by the positional name, for the commands that reach it over ssh (vm.cpp).
  std::expected<Value, Failure> vmForSSH();
  Outcome vmExec();
  Outcome vmLogs();
  Outcome vmMetrics();
  Outcome snapshot();
};

// Rendering helpers that need no run context.
std::string localTime(const Value& t, std::string_view pattern);
// The whole seconds of a time value, rounded down; a time that cannot be shown gives the epoch.
std::time_t wholeSeconds(const Value& t);
std::string size(const Value& m);
double seconds(std::chrono::steady_clock::time_point start);
std::string bytesText(const Value& v);
std::vector<std::string> strs(const Value& v);
std::string hostsText(const Value& v, std::string_view sep);
std::string indent(std::string_view text, std::string_view prefix);
std::string firstLine(std::string_view text);
std::vector<std::string> uniq(std::vector<std::string> texts);
std::vector<std::string> tenantNames(const Value& whoami);

}  // namespace gorva::app
