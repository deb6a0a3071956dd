/*
 * Builds the command tree used as a fixture, with small builders for arguments and commands, three
 * value checks and a guard for an environment variable. Tree() assembles the commands from the
 * leaves up, copies finished parts into their parents and links the result last. The checks return
 * either the strings to store or an error message. The order of Subs and Args matters, as tests
 * reach commands and arguments by index.
 */
#pragma once
// A small tree shaped like the real one, and a guard for COLUMNS, shared by the folder's tests.

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "argv.hpp"
#include "common/env.hpp"
#include "common/render.hpp"
#include "common/text.hpp"

namespace gorva::argv::testing {

// Sets COLUMNS (or unsets it for nullptr) and puts the old value back at the end of the test.
class Columns {
 public:
  // old_ is read in the initializer, before the body overwrites COLUMNS.
  explicit Columns(const char* value) : old_(common::Getenv("COLUMNS")) { set(value); }
  ~Columns() { set(old_ ? old_->c_str() : nullptr); }
  // A copy would restore the variable a second time, at the end of its own life.
  Columns(const Columns&) = delete;
  Columns& operator=(const Columns&) = delete;

 private:
  static void set(const char* value) {
    if (value)
      common::Setenv("COLUMNS", value);
    else
      common::Unsetenv("COLUMNS");
  }
  // Empty means COLUMNS was unset, so the destructor unsets it again instead of leaving an empty
  // value.
  std::optional<std::string> old_;
};

// kind is left at Arg's default, which has to be Positional for the argument to be listed as one.
inline Arg positional(std::string dest, std::string help) {
  Arg a;
  a.Dest = std::move(dest);
  a.Help = std::move(help);
  return a;
}

// Serves Option and Flag alike. flags must not be empty, as usagePart() takes the first one for
// the synopsis.
inline Arg option(Kind kind, std::vector<std::string> flags, std::string dest, std::string help) {
  Arg a;
  a.kind = kind;
  a.Flags = std::move(flags);
  a.Dest = std::move(dest);
  a.Help = std::move(help);
  return a;
}

inline Arg tenant() {
  return option(Option, {"--tenant"}, "tenant",
                "the tenant, from gorva tenant ls. You need it when you have more than one tenant. In a Gorva VM, "
                "the default is the tenant of the VM");
}

// Splits at commas; every piece must name an agent.
inline std::expected<std::vector<std::string>, std::string> checkAgents(const std::string& raw) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = raw.find(',', start);
    // After a trailing comma start equals raw.size(), which substr accepts; the empty piece then
    // names no agent and the whole value is refused.
    std::string piece = raw.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (piece != "claude" && piece != "codex")
      return std::unexpected("unknown agent " + common::Repr(piece) + ". The agents are claude, codex");
    out.push_back(piece);
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// Splits at commas and drops empty pieces, so "," stores nothing.
inline std::expected<std::vector<std::string>, std::string> checkTags(const std::string& raw) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= raw.size()) {
    std::size_t comma = raw.find(',', start);
    // The last piece ends at raw.size(), so start becomes raw.size() + 1 below and the loop ends.
    // "a,,b" gives "a", an empty piece that is skipped, and "b".
    if (comma == std::string::npos) comma = raw.size();
    if (comma > start) out.push_back(raw.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// The tree builder's checkInt lives above this package, so the tests carry a small one.
inline std::expected<std::vector<std::string>, std::string> checkInt(const std::string& raw) {
  std::string_view trimmed = common::TrimSpace(raw);
  if (!common::ParseInt64(trimmed)) return std::unexpected("invalid int value: " + common::Repr(raw));
  // The parsed number serves only as the check; what is stored is the trimmed text.
  return std::vector<std::string>{std::string(trimmed)};
}

inline Command command(std::string name, std::string help, std::vector<Arg> args = {}) {
  Command c;
  c.Name = std::move(name);
  c.Help = std::move(help);
  c.Args = std::move(args);
  return c;
}

inline std::unique_ptr<Command> Tree() {
  Arg image = positional("image", "the image to start from (default: the newest)");
  image.Optional = true;
  Arg size = option(Option, {"--size"}, "size", "the VM's size");
  size.Choices = {"small", "medium", "large"};
  size.Default = "small";
  Arg region = option(Option, {"--region"}, "region", "the region, for example eu1");
  region.Required = true;
  Arg agent = option(Option, {"--agent"}, "agent", "AI agents to install, separated by commas: claude, codex");
  agent.Repeat = true;
  agent.Check = checkAgents;
  Arg debug = option(Flag, {"--debug"}, "debug", "");
  // Hidden keeps it out of the synopsis and the option list, though it still takes index 6 in
  // create's Args.
  debug.Hidden = true;
  Command create = command("create", "create a VM and wait until it runs",
                           {positional("name", "the VM's name: a-z, 0-9 and single hyphens"), image, size, region,
                            agent, option(Flag, {"--no-wait"}, "no_wait", "return at once"), debug, tenant()});
  // Set before vm.Subs is filled, since the braces there copy create.
  create.Description =
      "make a new VM from an image and start it. The command waits until the VM runs, for at most five minutes."
      "\n\n  gorva vm create web1 --region eu1\n  gorva vm create db --size large --region us2"
      "\n\nThe VM sleeps when idle.";

  Arg tag = option(Option, {"--tag"}, "tag", "only the VMs with these tags, separated by commas");
  tag.Repeat = true;
  tag.Check = checkTags;
  Arg lines = option(Option, {"-n", "--lines"}, "lines", "how many lines, from the end");
  lines.Check = checkInt;
  lines.Default = "100";
  Arg names = positional("names", "the VMs to delete");
  // Shown in place of the plural Dest: the synopsis part reads "name ...".
  names.Metavar = "name";
  names.Repeat = true;

  Command vm = command("vm", "your VMs: create, rename, list, sleep, wake, restart, resize, delete");
  vm.SubMetavar = "<verb>";
  vm.Subs = {
      create,
      command("ls", "list your VMs", {tag, tenant()}),
      command("logs", "a VM's console log", {positional("name", "the VM's name"), lines, tenant()}),
      command("rm", "delete a VM",
              {names, option(Flag, {"--yes"}, "yes", "delete without asking"),
               option(Flag, {"--yes-really"}, "yes_really", "also delete its backups"), tenant()}),
      command("cp", "", {positional("source", ""), positional("name", "")}),
  };

  Arg headless = option(Flag, {"--headless"}, "headless", "");
  headless.Hidden = true;
  Command login = command(
      "login", "log in this device: approve it in the workspace, then set up ssh to your VMs",
      {option(Flag, {"--no-browser"}, "no_browser", "only print the link (open it on this computer)"),
       option(Option, {"--name"}, "name",
              "the name of this device's key (default: asked on the terminal, the host name is the default answer)"),
       headless});
  login.Description =
      "Sign up first at https://workspace.gorva.cloud. gorva login opens the workspace in this computer's browser; "
      "approve there, and this device's SSH key joins your user.";

  // Without a help text it is left out of the root's list, but it stays at index 2.
  Command device = command("device", "");
  device.SubMetavar = "<verb>";
  device.Subs = {command("rm", "", {positional("name", "the device's name")})};

  auto root = std::make_unique<Command>(command("gorva", ""));
  root->SubMetavar = "<command>";
  root->Description =
      "Gorva Cloud: small VMs that sleep when idle. A command is a noun and a verb, for example: gorva vm create "
      "web1";
  root->Subs = {vm, login, device, command("version", "the CLI's version")};
  // Comes last, when each command lies in its final place: the copies into Subs are done, and the
  // root on the heap keeps its address when the pointer is returned.
  Link(*root);
  return root;
}

}  // namespace gorva::argv::testing
