// whoami and the tenant ops.

#include <algorithm>

#include <fmt/format.h>

#include "names.hpp"
#include "ops.hpp"

namespace gorva::sim {

using common::Error;
using common::List;
using common::Map;
using common::Value;

namespace {

// The tenants a credential sees: a bound one (API key, VM) sees only its own tenant.
List tenantEntries(const Model& m, const Principal& who) {
  // May be empty, when the caller has no tenant at all; then no entry is marked as default.
  std::string def = m.defaultTenant(who);
  List out;
  for (const Tenant& t : m.tenants) {
    if (!who.tenant.empty() && t.name != who.tenant) continue;
    const Member* mem = memberOf(t, who.email);
    if (!mem && who.tenant.empty()) continue;
    // A bound credential gets its tenant listed even when its email is not a member there, and
    // then shows as contributor. When the email is a member, the member's own role is shown.
    out.push_back(Map{{"default", t.name == def}, {"name", t.name}, {"role", mem ? mem->role : "contributor"}});
  }
  return out;
}

// A tenant the caller belongs to; one it does not belong to is "not found", so names of other
// people's tenants are not given away.
std::expected<Tenant*, Error> ownTenant(OpCall& c, const std::string& name) {
  // Three cases share one error: no such tenant, a tenant without the caller's email, and a
  // credential bound to another tenant. The pointer goes into the model's tenants, so it must not
  // be used after that list grows or shrinks.
  Tenant* t = c.model.tenant(name);
  if (!t || !memberOf(*t, c.who.email) || (!c.who.tenant.empty() && c.who.tenant != name))
    return std::unexpected(Error{"not_found", fmt::format("no tenant {}", name)});
  return t;
}

// Adds the owner role to what ownTenant checks. A VM's key is refused before the lookup, so it
// gets "forbidden" whether or not the tenant exists.
std::expected<Tenant*, Error> ownedTenant(OpCall& c, const std::string& name) {
  if (c.who.kind == "vm") return std::unexpected(Error{"forbidden", "a VM's key cannot change tenants"});
  auto t = ownTenant(c, name);
  if (!t) return t;
  // memberOf cannot return null here, since ownTenant has just found this email among the members.
  if (memberOf(**t, c.who.email)->role != "owner")
    return std::unexpected(Error{"forbidden", fmt::format("only an owner of {} can do that", name)});
  return t;
}

Reply whoami(OpCall& c) {
  std::string def = c.model.defaultTenant(c.who);
  // Without a tenant, the reply carries a null tenant and the default sizes. The same happens if a
  // bound credential names a tenant the model lacks, because defaultTenant returns a bound name
  // unchecked.
  const Tenant* t = def.empty() ? nullptr : c.model.tenant(def);
  auto keys = std::count_if(c.model.keys.begin(), c.model.keys.end(), [&](const Key& k) { return k.email == c.who.email; });
  return Map{{"apps_domain", c.model.service.appsDomain},
             {"domain", c.model.service.domain},
             {"email", c.who.email},
             {"keys", static_cast<std::int64_t>(keys)},
             {"principal", Map{{"kind", c.who.kind}, {"name", c.who.name}}},
             {"sizes", t ? t->sizes : DefaultSizes()},
             {"ssh_gateway", c.model.service.sshGateway},
             {"tenant", t ? Value(t->name) : Value()},
             {"tenants", tenantEntries(c.model, c.who)},
             // The model holds no VMs yet.
             {"vms", std::int64_t{0}},
             {"workspace", c.model.service.workspace}};
}

Reply tenants(OpCall& c) { return tenantEntries(c.model, c.who); }

// The checks run from the argument to the model: name present, caller allowed, name well formed,
// name free. Nothing is changed until they pass, and the caller's email becomes the sole member,
// as owner.
Reply tenantCreate(OpCall& c) {
  auto name = ArgText(c.args, "name");
  if (!name) return std::unexpected(name.error());
  if (c.who.kind == "vm") return std::unexpected(Error{"forbidden", "a VM's key cannot change tenants"});
  if (!ValidTenantName(*name))
    return std::unexpected(Error::invalid(fmt::format(
        "a tenant name is a-z, 0-9 and single hyphens, at most 20 characters, not {}", *name)));
  if (c.model.tenant(*name)) return std::unexpected(Error{"conflict", fmt::format("the tenant name {} is taken", *name)});
  c.model.tenants.push_back({*name, {{c.who.email, "owner"}}, {}, DefaultSizes()});
  return Map{{"name", *name}};
}

Reply tenantRm(OpCall& c) {
  auto name = ArgText(c.args, "name");
  if (!name) return std::unexpected(name.error());
  auto t = ownedTenant(c, *name);
  if (!t) return std::unexpected(t.error());
  // An owner got this far, so one member means the caller alone. A pending invite blocks removal
  // just as a second member does.
  if ((*t)->members.size() > 1 || !(*t)->invites.empty())
    return std::unexpected(Error{"conflict", fmt::format("{} has other members or invites: remove them first", *name)});
  // Keys bound to the tenant go with it; otherwise they would still name it and would apply to a
  // later tenant of the same name. The tenant is erased last, and t dangles from then on.
  std::erase_if(c.model.apiKeys, [&](const APIKey& k) { return k.tenant == *name; });
  std::erase_if(c.model.vmKeys, [&](const VMKey& k) { return k.tenant == *name; });
  std::erase_if(c.model.tenants, [&](const Tenant& x) { return x.name == *name; });
  return Map{};
}

// Returns the normalized address, the form that stored members and invites are compared with. The
// error quotes the address as the caller wrote it.
std::expected<std::string, Error> emailArg(OpCall& c) {
  auto email = ArgText(c.args, "email");
  if (!email) return email;
  std::string e = NormalEmail(*email);
  if (!ValidEmail(e)) return std::unexpected(Error::invalid(fmt::format("not an email: {}", *email)));
  return e;
}

Reply tenantShare(OpCall& c) {
  auto name = ArgText(c.args, "name");
  if (!name) return std::unexpected(name.error());
  auto email = emailArg(c);
  if (!email) return std::unexpected(email.error());
  auto t = ownedTenant(c, *name);
  if (!t) return std::unexpected(t.error());
  if (memberOf(**t, *email)) return std::unexpected(Error{"conflict", fmt::format("{} is already a member of {}", *email, *name)});
  auto& inv = (*t)->invites;
  // Sharing only records an invite and adds no member. Repeating it succeeds without a second
  // entry, so one removal is enough to withdraw it.
  if (std::find(inv.begin(), inv.end(), *email) == inv.end()) inv.push_back(*email);
  return Map{{"email", *email}};
}

Reply tenantUnshare(OpCall& c) {
  auto name = ArgText(c.args, "name");
  if (!name) return std::unexpected(name.error());
  auto email = emailArg(c);
  if (!email) return std::unexpected(email.error());
  auto t = ownedTenant(c, *name);
  if (!t) return std::unexpected(t.error());
  auto& members = (*t)->members;
  const Member* mem = memberOf(**t, *email);
  // The count keeps a tenant from losing its last owner: with two owners either can be removed,
  // with one the call is a conflict. An address that is only invited has no member record and
  // skips this test.
  auto owners = std::count_if(members.begin(), members.end(), [](const Member& m) { return m.role == "owner"; });
  if (mem && mem->role == "owner" && owners == 1)
    return std::unexpected(Error{"conflict", fmt::format("{} is the last owner of {}", *email, *name)});
  // Both lists are cleaned in one go, so the same call removes a member or withdraws an invite. A
  // sum of 0 means the address was in neither. mem must not be used after this line.
  auto removed = std::erase_if(members, [&](const Member& m) { return m.email == *email; }) +
                 std::erase((*t)->invites, *email);
  if (removed == 0) return std::unexpected(Error{"not_found", fmt::format("{} is not a member of {}", *email, *name)});
  // The VMs the account made in the tenant lose their access; the model holds no VMs yet.
  return Map{{"email", *email}, {"revoked", List{}}};
}

// Needs membership only, not ownership, so contributors can list too. Accounts come first, then
// API keys, then VM keys, each in model order; API keys bound to no tenant do not appear.
Reply tenantMembers(OpCall& c) {
  auto name = ArgText(c.args, "name");
  if (!name) return std::unexpected(name.error());
  auto t = ownTenant(c, *name);
  if (!t) return std::unexpected(t.error());
  List out;
  for (const Member& m : (*t)->members)
    out.push_back(Map{{"email", m.email}, {"kind", "account"}, {"name", m.email}, {"role", m.role}});
  for (const APIKey& k : c.model.apiKeys) {
    if (k.tenant == *name)
      out.push_back(Map{{"email", k.email}, {"kind", "api_key"}, {"name", k.name}, {"role", "contributor"}});
  }
  for (const VMKey& k : c.model.vmKeys) {
    if (k.tenant == *name) out.push_back(Map{{"email", k.email}, {"kind", "vm"}, {"name", k.vm}, {"role", "contributor"}});
  }
  return out;
}

}  // namespace

// The handlers above have internal linkage, so other code reaches them through this table, under
// these names.
void AddIdentityOps(OpTable& t) {
  t["whoami"] = whoami;
  t["tenants"] = tenants;
  t["tenant-create"] = tenantCreate;
  t["tenant-rm"] = tenantRm;
  t["tenant-share"] = tenantShare;
  t["tenant-unshare"] = tenantUnshare;
  t["tenant-members"] = tenantMembers;
}

}  // namespace gorva::sim
