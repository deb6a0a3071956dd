/*
 * Builds the tree of commands that the parser walks for the gorva command line. Small constructors
 * fill in the Arg and Command records, and Tree puts them together in a fixed order. A noun holds
 * its verbs either as a ready list or as a function that makes them on demand, and withTenant
 * handles both forms. Linking comes last, once every command is in its final place.
 */
#include "tree.hpp"

#include <fmt/format.h>

#include "build.hpp"
#include "config.hpp"
#include "snapshot.hpp"
#include "tenant.hpp"
#include "vm.hpp"
#include "common/render.hpp"
#include "common/text.hpp"

namespace gorva::app {

using argv::Arg;
using argv::Command;

std::string dest(std::string_view flag) {
  while (!flag.empty() && flag.front() == '-') flag.remove_prefix(1);
  // Only the leading dashes are gone by now, so the others, even one at the end, become "_":
  // "---x-y-" gives "x_y_".
  std::string d(flag);
  for (char& c : d)
    if (c == '-') c = '_';
  return d;
}

// The name is used as given and does not pass through dest(), so the caller writes it in the form
// in which the value is looked up later.
Arg positional(const std::string& d, const std::string& help) {
  Arg a;
  a.kind = argv::Positional;
  a.Dest = d;
  a.Help = help;
  return a;
}

// The value is looked up under the name derived from the flag, so "--no-browser" is found as
// no_browser.
Arg flag(const std::string& f, const std::string& help) {
  Arg a;
  a.kind = argv::Flag;
  a.Dest = dest(f);
  a.Flags = {f};
  a.Help = help;
  return a;
}

// Differs from flag() only in its kind, which makes the parser take a value after it.
Arg option(const std::string& f, const std::string& help) {
  Arg a = flag(f, help);
  a.kind = argv::Option;
  return a;
}

Arg choice(const std::string& f, const std::string& help, std::vector<std::string> choices) {
  Arg a = option(f, help);
  a.Choices = std::move(choices);
  return a;
}

Command verb(const std::string& name, const std::string& help, std::vector<Arg> args) {
  Command c;
  c.Name = name;
  c.Help = help;
  c.Args = std::move(args);
  return c;
}

// An empty list of verbs is allowed; pending() relies on it.
Command noun(const std::string& name, const std::string& help, std::vector<Command> verbs) {
  Command c;
  c.Name = name;
  c.Help = help;
  c.SubMetavar = "<verb>";
  c.Subs = std::move(verbs);
  return c;
}

Command noun(const std::string& name, const std::string& help, VerbsFunc verbs) {
  // The vector type is written out to pick the overload above; bare braces could also mean an
  // empty VerbsFunc. Subs stays empty, and the verbs exist only once LazySubs is called.
  Command c = noun(name, help, std::vector<Command>{});
  c.LazySubs = std::move(verbs);
  return c;
}

// Checks the number but returns its text, as a list of one string: " 7 " gives "7", and "+5" keeps
// its sign.
std::expected<std::vector<std::string>, std::string> checkInt(const std::string& value) {
  std::string_view trimmed = common::TrimSpace(value);
  // The message quotes the value as typed, with its spaces, so the user sees what was refused.
  if (!common::ParseInt64(trimmed)) return std::unexpected(fmt::format("invalid int value: {}", common::Repr(value)));
  return std::vector<std::string>{std::string(trimmed)};
}

namespace {

Arg tenantOption() {
  return option("--tenant",
                "the tenant, from gorva tenant ls. You need it when you have more than one tenant. "
                "In a Gorva VM, the default is the tenant of the VM");
}

// Compares the destination, not the flag's spelling, so a verb that declares its own --tenant
// keeps its own help text.
bool hasTenant(const Command& c) {
  for (const Arg& a : c.Args)
    if (a.Dest == "tenant") return true;
  return false;
}

void addTenant(std::vector<Command>& verbs) {
  for (Command& v : verbs)
    if (!hasTenant(v)) v.Args.push_back(tenantOption());
}

}  // namespace

// Takes the noun by value and returns the changed one, so the caller's copy stays as it was unless
// it is moved in.
Command withTenant(Command n) {
  if (n.LazySubs) {
    // The old function is moved into the closure before the new one is assigned, so build is the
    // original and the closure does not call itself. The option is added each time the verbs are
    // built, which keeps the noun lazy.
    n.LazySubs = [build = std::move(n.LazySubs)] {
      std::vector<Command> verbs = build();
      addTenant(verbs);
      return verbs;
    };
  }
  // For a noun made with a VerbsFunc this list is empty, so the call changes nothing; for a ready
  // list it does the whole work.
  addTenant(n.Subs);
  return n;
}

// For a single command rather than a noun. It does not look for an existing --tenant, so it must
// not be used on a command that has one.
Command withTenantOne(Command c) {
  c.Args.push_back(tenantOption());
  return c;
}

namespace {

// A noun whose verbs are not built yet: the entry answers it with its not-a-command error.
Command pending(const std::string& name, const std::string& help) { return noun(name, help, std::vector<Command>{}); }

// The verbs are listed without --tenant; withTenant adds it to each of the three when the list is
// built.
Command llmProxyTree() {
  return withTenant(noun(
      "llm-proxy",
      "the proxy of the LLM requests from your VMs, which counts their tokens and cost (gorva vm metrics). "
      "It is on by default",
      VerbsFunc([] {
        return std::vector<Command>{
            verb("show", "show if the LLM proxy is on"),
            verb("on", "send each LLM request from your VMs to a listed provider through the box's proxy, which "
                       "counts it"),
            verb("off", "the LLM requests from your VMs go straight to the providers, and nothing counts them"),
        };
      })));
}

// The commands moved into a list; a braced list would copy each of them whole.
template <class... C>
std::vector<Command> moved(C&&... commands) {
  std::vector<Command> v;
  // Room for all commands at once, so none is moved again while the list grows. The fold below
  // then pushes from left to right, which makes the order of the arguments the order of the list.
  v.reserve(sizeof...(commands));
  (v.push_back(std::forward<C>(commands)), ...);
  return v;
}

// A command that stands directly under the root, such as gorva login, with no verb after it. It is
// built exactly like a verb.
Command leaf(const std::string& name, const std::string& help, std::vector<Arg> args = {}) {
  return verb(name, help, std::move(args));
}

}  // namespace

std::unique_ptr<Command> Tree() {
  auto root = std::make_unique<Command>();
  root->Name = "gorva";
  root->SubMetavar = "<command>";
  root->Description =
      "Gorva Cloud: small VMs that sleep when idle. A command is a noun and a verb, for example: gorva vm "
      "create web1";

  // device, clipboard, login and logout are built as locals and moved into the list below, so they
  // must not be used after that.
  Command device = noun("device", "", VerbsFunc([] {
                          return std::vector<Command>{verb("rm", "", {positional("name", "the device's name")})};
                        }));
  Command clipboard = noun("clipboard", "", VerbsFunc([] { return std::vector<Command>{verb("serve", "")}; }));

  Command login = leaf("login", "log in this device: approve it in the workspace, then set up ssh to your VMs",
                       {flag("--no-browser", "only print the link (open it on this computer)"),
                        option("--name",
                               "the name of this device's key (default: asked on the terminal, the host name is "
                               "the default answer)")});
  // Set apart from the short help because the text takes its address from the build settings.
  login.Description = fmt::format(
      "Sign up first at {}. gorva login opens the workspace in this computer's browser; approve there, and this "
      "device's SSH key joins your user.",
      build::WorkspaceURL);

  Command logout = leaf("logout",
                        "log out this device: remove its ssh settings for your VMs, and the key that gorva login "
                        "made. Your user keeps the key");
  logout.Description =
      "Only this device changes. A key that gorva login did not make stays: other programs can use it. The CLI "
      "does not sign with it until the next gorva login. Remove the key from your user on the Permissions page "
      "of the workspace.";

  // The position here is the position in the tree, and tree_test.cpp compares the whole list, so a
  // new command has to be added there too. withTenant around a pending noun adds nothing yet,
  // because there are no verbs to give the option to. vmTree, tenantTree and configTree are placed
  // as they come, without the wrapper.
  root->Subs = moved(
      vmTree(),
      withTenant(pending("tag",
                         "tags that group your VMs, for example web or db: list them, create one, delete one, attach "
                         "one to VMs, detach one. gorva vm ls --tag shows the VMs with a tag")),
      withTenant(pending("ci",
                         "your CIs: each one deploys a GitHub repository to target VMs at each push: the VMs with a "
                         "tag, or a list of VMs. Also the GitHub accounts that the CIs use")),
      withTenant(snapshotTree()),
      withTenant(pending("backup", "a VM's backups: list them, back up now, restore one, erase them")),
      withTenant(pending("port", "a VM's ports: list them, share one, stop sharing one")),
      std::move(device),
      pending("key", "your SSH keys: list them, add one, remove one"),
      pending("api-key", fmt::format("API keys for programs outside Gorva: the REST API at {}. Send the key as "
                                     "Authorization: Bearer {}..., or set GORVA_API_KEY for this CLI",
                                     build::RestAPIURL, build::APIKeyPrefix)),
      withTenant(pending("screen", "a VM's screen, which its agents use: watch it or take it over in a VNC viewer")),
      llmProxyTree(),
      withTenant(pending("agent-ops-policy",
                         "what each call of a Gorva MCP tool from an AI app (ChatGPT, Claude) does before it runs: "
                         "allow, ask or deny")),
      withTenant(pending("secret",
                         "your secrets, such as an API key or a GitHub token: your VMs use them, but cannot read "
                         "them. Set one, list them, remove one, list the templates")),
      withTenant(pending("credit", "your prepaid credit: what is left, and a top-up")),
      withTenant(pending("build", "T3 Code in a VM with agents: code with its agents in this computer's browser")),
      tenantTree(),
      withTenant(pending("access", "who has a role in your tenants: list the roles, give one, take one away")),
      withTenant(pending("issue",
                         "report a bug or a feature request to Gorva's developers, and read its state and their "
                         "replies")),
      std::move(login),
      std::move(logout),
      leaf("whoami", "your tenants, your role in each, and the VM sizes"),
      leaf("update",
           "replace this CLI with the newest build. In a Gorva VM (with sudo), also Gorva's own tools in the VM"),
      configTree(),
      leaf("version", "the CLI's version"),
      std::move(clipboard));
  // Linking stores pointers to the parent commands, so it has to follow the last change to
  // root->Subs: a list that grows or moves afterwards would leave them pointing at old memory.
  // Returning the unique_ptr moves only the pointer, not the root.
  argv::Link(*root);
  return root;
}

}  // namespace gorva::app
