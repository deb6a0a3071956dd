// Keeping the managed SSH settings in step with the user's tenants and VMs.
#include <algorithm>
#include <map>

#include <fmt/printf.h>

#include "common/render.hpp"
#include "runner.hpp"
#include "sshconfig/sshconfig.hpp"

namespace gorva::app {

using common::Str;

namespace {

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A name from the service goes into gorva.conf only when it is a plain host name; any other is
// left out and named on standard error.
bool hostName(const runner& r, const std::string& name) {
  if (sshconfig::ValidName(name)) return true;
  r.err(fmt::sprintf("gorva: skipped a name from the service that is not a valid host name: %s\n", common::Repr(name)));
  return false;
}

}  // namespace

std::vector<std::string> tenantNames(const Value& whoami) {
  std::vector<std::string> out;
  auto add = [&out](const Value& name) {
    if (name.isText() && !name.text().empty()) out.push_back(name.text());
  };
  if (!whoami["tenants"].isNull()) {
    for (const Value& t : whoami["tenants"].list()) add(t["name"]);
  } else {
    add(whoami["tenant"]);
  }
  return out;
}

std::expected<std::string, Failure> runner::writeBlocks(const Value* whoami, bool forced) {
  std::vector<std::string> accounts = sshconfig::Accounts("");
  // A device where no login wrote a block, or a logout removed them, gets none.
  if (!forced && accounts.empty()) return std::string();
  Value asked;
  if (!whoami) {
    auto answer = Call("whoami", {});
    if (!answer) return std::unexpected(answer.error());
    asked = std::move(*answer);
    whoami = &asked;
  }
  std::vector<std::string> todo;
  for (const std::string& name : tenantNames(*whoami))
    if (forced || !contains(accounts, name)) todo.push_back(name);
  if (todo.empty()) return std::string();
  std::string domain = Str((*whoami)["domain"]);
  std::string gateway = Str((*whoami)["ssh_gateway"]);
  bool domainOK = hostName(*this, domain);
  if (!hostName(*this, gateway) || !domainOK) return std::string();
  std::string last;
  for (const std::string& name : todo) {
    if (!hostName(*this, name)) continue;
    auto written = sshconfig::Write(name, domain, gateway, KeyPath, "");
    if (!written) return std::unexpected(common::SysError{written.error()});
    last = *written;
  }
  return last;
}

void runner::nameVMs(const List* vms) {
  std::vector<std::string> accounts = sshconfig::Accounts("");
  if (accounts.empty()) return;
  List asked;
  if (!vms) {
    auto answer = Call("ls", {});
    if (!answer) return;
    asked = answer->list();
    vms = &asked;
  }
  std::map<std::string, std::vector<std::string>> groups;
  for (const Value& vm : *vms) groups[Str(vm["tenant"])].push_back(Str(vm["name"]));

  std::vector<std::string> complete;
  if (std::string tenant = Parsed.Str("tenant"); !tenant.empty()) {
    complete = {tenant};
  } else if (std::any_of(accounts.begin(), accounts.end(), [&](const std::string& a) { return !groups.contains(a); })) {
    auto who = Call("whoami", {});
    if (!who) return;
    complete = tenantNames(*who);
  }
  // A tenant with no VMs left loses the names in its block.
  for (const std::string& tenant : complete)
    if (!tenant.empty()) groups.try_emplace(tenant);

  for (const auto& [tenant, names] : groups) {
    // Only a tenant with a block has names to keep.
    if (!contains(accounts, tenant) || !hostName(*this, tenant)) continue;
    std::vector<std::string> valid;
    for (const std::string& name : names)
      if (hostName(*this, name)) valid.push_back(name);
    sshconfig::NameVMs(tenant, valid, "");
  }
}

}  // namespace gorva::app
