/*
 * Declares the commands under gorva tenant and runs them together with gorva whoami. Each run
 * makes its call to the service, returns a failure at once if that fails, and otherwise prints the
 * answer. After whoami, tenant ls and tenant create, writeBlocks is called unforced to add SSH
 * blocks for tenants that lack one; its result does not change the command's outcome. The older
 * share, unshare and members verbs also print the access command to use in their place.
 */
#include "tenant.hpp"

#include <fmt/printf.h>

#include "common/render.hpp"
#include "common/text.hpp"
#include "runner.hpp"
#include "tree.hpp"

namespace gorva::app {

using common::Str;
using common::Truthy;

namespace {

// In this file the limit only goes into the help text of tenant create; the name itself is sent to
// the service as typed.
constexpr int tenantNameMax = 20;

// A key holding null counts as missing, the same as an absent key, while an empty text counts as
// present.
bool present(const Value& m, std::string_view key) {
  auto it = m.map().find(key);
  return it != m.map().end() && !it->second.isNull();
}

std::string identity(const Value& who) {
  std::string text = Truthy(who["email"]) ? Str(who["email"]) : "no email";
  const Value& principal = who["principal"];
  std::string kind = Str(principal["kind"]);
  const char* label = kind == "vm" ? "the VM" : kind == "api_key" ? "the API key" : nullptr;
  if (label) text = fmt::sprintf("%s %s, made by %s", label, Str(principal["name"]), text);
  return text;
}

}  // namespace

// The verbs are built by a function that may run after this one has returned, so it captures name
// and email by copy; a capture by reference would dangle. The last three verbs have an empty help
// text but still parse and run.
argv::Command tenantTree() {
  argv::Arg name = positional("name", "the tenant's name, from gorva tenant ls");
  argv::Arg email = positional("email", "the email of the account");
  return noun(
      "tenant", "your tenants: list them, create one, delete one",
      VerbsFunc([=] { return std::vector<argv::Command>{
          verb("ls", "list your tenants, your role in each (owner or contributor), and the default: the tenant of a "
                     "command with no --tenant"),
          verb("create",
               "create a tenant that you own. It has its own VMs, credit and invoices. Only the first tenant that you "
               "create gets the free credit, one time",
               {positional("name", fmt::sprintf("the new tenant's name: a-z, 0-9 and single hyphens, at most %d "
                                                "characters. It is in the SSH names and the URLs of its VMs",
                                                tenantNameMax))}),
          verb("rm",
               "delete a tenant that you own. It must have no VMs, and no other members or invites. Its credit, "
               "secrets and LLM proxy switch go",
               {name, flag("--yes", "confirm the delete. Without --yes, nothing is deleted")}),
          verb("share", "", {name, email}),
          verb("unshare", "", {name, email}),
          verb("members", "", {name}),
      }; }));
}

Outcome runner::whoami() {
  auto answer = Call("whoami", {});
  if (!answer) return fail(answer.error());
  const Value& who = *answer;
  // An account that has not chosen a tenant name yet has no SSH names or URLs to show, so the
  // command ends here, with success and without touching the SSH blocks.
  if (!present(who, "tenant")) {
    out(fmt::sprintf("%s: no name yet; choose one at %s\n", Str(who["email"]), Str(who["workspace"])));
    return {};
  }
  std::string id = identity(who);
  // A tenant counts only when its name is a non-empty text.
  std::vector<const Value*> tenants;
  for (const Value& t : who["tenants"].list())
    if (t["name"].isText() && !t["name"].text().empty()) tenants.push_back(&t);
  std::string placeholder;
  // With one tenant or none, its real name can stand in the example lines below. With several, no
  // single name would be right, so they show the word <tenant>, and the VM count is left out.
  if (tenants.size() <= 1) {
    out(fmt::sprintf("tenant %s (%s): %s VMs, %s keys\n", Str(who["tenant"]), id, Str(who["vms"]), Str(who["keys"])));
    placeholder = Str(who["tenant"]);
  } else {
    out(fmt::sprintf("%s: %d tenants, %s keys\n", id, tenants.size(), Str(who["keys"])));
    placeholder = "<tenant>";
  }
  // Tests for the key and not for the number of tenants, so an empty list still prints the line,
  // with nothing after the heading, while an answer without the key prints none.
  if (who.map().contains("tenants")) {
    std::vector<std::string> entries;
    for (const Value* t : tenants)
      entries.push_back(
          fmt::sprintf("%s (%s%s)", Str((*t)["name"]), Str((*t)["role"]), Truthy((*t)["default"]) ? ", default" : ""));
    out(fmt::sprintf("tenants    %s\n", common::Join(entries, ", ")));
  }
  out(fmt::sprintf("ssh names  <vm>.%s.%s\n", placeholder, Str(who["domain"])));
  out(fmt::sprintf("app URLs   https://<vm>-<port>--%s.%s\n", placeholder, Str(who["apps_domain"])));
  out("sizes:\n");
  printSizes(who["sizes"]);
  (void)writeBlocks(&who, false);
  return {};
}

// Expects at least one name in vms; the caller checks this, as the sentence makes no sense for an
// empty list.
void runner::printRevoked(const std::string& tenant, const std::vector<std::string>& vms) const {
  out(fmt::sprintf("its VMs in %s have the role none now: %s. The owner gives one access again: gorva access grant "
                   "vm <vm> --role contributor --tenant %s\n",
                   tenant, common::Join(vms, ", "), tenant));
}

// Runs the verb in the second word of the path. Each verb but members has its own branch that
// returns; members is what remains at the end, so a new verb needs a branch above that point or it
// would list members.
Outcome runner::tenant() {
  const std::string& verb = Parsed.Path[1];
  std::string name = Parsed.Str("name");
  std::string email = Parsed.Str("email");
  if (verb == "ls") {
    auto answer = Call("tenants", {});
    if (!answer) return fail(answer.error());
    std::vector<std::vector<std::string>> rows;
    for (const Value& t : answer->list())
      rows.push_back({Str(t["name"]), Str(t["role"]), Truthy(t["default"]) ? "*" : ""});
    printTable({"NAME", "ROLE", "DEFAULT"}, rows);
    (void)writeBlocks(nullptr, false);
    return {};
  }
  if (verb == "create") {
    // The message below uses the name as typed, so the content of the answer does not matter, only
    // that the call succeeded.
    auto answer = Call("tenant-create", {{"name", name}});
    if (!answer) return fail(answer.error());
    out(fmt::sprintf("created the tenant %s. You own it. Make a VM in it: gorva vm create <vm> --tenant %s\n", name,
                     name));
    (void)writeBlocks(nullptr, false);
    return {};
  }
  if (verb == "rm") {
    // Comes before the call, so without --yes nothing reaches the service.
    if (!Parsed.Has("yes"))
      return fail(CliError{fmt::sprintf(
          "this deletes the tenant %s, its credit, secrets and LLM proxy switch for good; repeat with --yes", name)});
    auto answer = Call("tenant-rm", {{"name", name}});
    if (!answer) return fail(answer.error());
    out(fmt::sprintf("deleted the tenant %s\n", name));
    return {};
  }
  if (verb == "share") {
    // The hint goes to standard error and ahead of the call: it shows even when the call fails,
    // and standard output holds the result alone.
    err(fmt::sprintf("use: gorva %s\n",
                     fmt::sprintf("access grant member %s --role contributor --tenant %s", email, name)));
    auto answer = Call("tenant-share", {{"email", email}, {"name", name}});
    if (!answer) return fail(answer.error());
    // The email is the one in the answer, which can differ in case from the typed one that the
    // hint repeats.
    out(fmt::sprintf("invited %s to %s: the invite email has a link to accept\n", Str((*answer)["email"]), name));
    return {};
  }
  if (verb == "unshare") {
    err(fmt::sprintf("use: gorva %s\n", fmt::sprintf("access revoke member %s --tenant %s", email, name)));
    auto answer = Call("tenant-unshare", {{"email", email}, {"name", name}});
    if (!answer) return fail(answer.error());
    out(fmt::sprintf("stopped sharing %s with %s (or its invite)\n", name, Str((*answer)["email"])));
    if (std::vector<std::string> revoked = strs((*answer)["revoked"]); !revoked.empty()) printRevoked(name, revoked);
    return {};
  }
  // members
  err(fmt::sprintf("use: gorva %s\n", "access ls --tenant " + name));
  auto answer = Call("tenant-members", {{"name", name}});
  if (!answer) return fail(answer.error());
  std::vector<std::vector<std::string>> rows;
  for (const Value& m : answer->list()) {
    // An entry without a kind is taken as an account and has no name to show, so its email goes in
    // the NAME column.
    if (!m.map().contains("kind")) {
      rows.push_back({"account", Str(m["email"]), Str(m["role"]), "-"});
      continue;
    }
    std::string kind = Str(m["kind"]);
    std::string shown = kind;
    for (char& c : shown)
      if (c == '_') c = '-';
    // Compares the raw kind, not the shown one, where api_key has become api-key. An account has
    // no maker, so its own email is not printed here; other kinds show the email, or a dash when
    // it is empty.
    std::string madeBy = kind == "account" ? "-" : Truthy(m["email"]) ? Str(m["email"]) : "-";
    rows.push_back({shown, Str(m["name"]), Str(m["role"]), madeBy});
  }
  printTable({"KIND", "NAME", "ROLE", "MADE BY"}, rows);
  return {};
}

}  // namespace gorva::app
