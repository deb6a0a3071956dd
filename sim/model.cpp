/*
 * Holds the lookups over the in-memory accounts, tenants and keys, and fills them from a seed
 * document. Seed checks the top-level keys, then runs one step per section in an order that lets
 * later entries refer to earlier ones: users, then tenants with their members, then the
 * credentials. Each step adds to what the model already holds and refuses duplicates, and the
 * first error ends the run with a message. Emails are normalized before they are stored or
 * compared, and the lookups match exactly, so callers must pass the normalized form.
 */
#include "model.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/text.hpp"
#include "names.hpp"

namespace gorva::sim {

using common::List;
using common::Map;
using common::Number;
using common::Value;

namespace {

using Status = std::expected<void, std::string>;

// A seed entry names only the keys it knows, so a typo fails instead of being ignored.
Status onlyKeys(const Value& entry, std::string_view what, std::initializer_list<std::string_view> allowed) {
  // The type test comes first because the loop below needs a map; what only names the entry in the
  // message.
  if (!entry.isMap()) return std::unexpected(fmt::format("{}: expected an object", what));
  for (const auto& [k, v] : entry.map()) {
    if (std::find(allowed.begin(), allowed.end(), k) == allowed.end())
      return std::unexpected(fmt::format("{}: unknown key {}", what, k));
  }
  return {};
}

std::expected<std::string, std::string> text(const Value& entry, std::string_view what, std::string_view key,
                                             bool required = true) {
  // A required key must hold non-empty text. An optional one gives "" for null and may also be "",
  // but a number or list there is still an error, so a wrong type is not taken for a missing
  // value.
  const Value& v = entry[key];
  if (v.isNull() && !required) return std::string();
  if (!v.isText() || (required && v.text().empty()))
    return std::unexpected(fmt::format("{}: {} must be a non-empty text", what, key));
  return v.text();
}

const List& listOf(const Value& doc, std::string_view key) { return doc[key].list(); }

// All five parameters have the same type, so the compiler will not notice a swap: awake comes
// before asleep here, while the map lists them the other way round. The figures stay text on their
// way into Number, without passing through a double.
Value sizeRecord(const char* vcpus, const char* memMiB, const char* diskGB, const char* awake, const char* asleep) {
  return Map{{"asleep_per_hour", Number{asleep}},
             {"awake_per_hour", Number{awake}},
             {"disk_gb", Number{diskGB}},
             {"mem_mib", Number{memMiB}},
             {"vcpus", Number{vcpus}}};
}

Status seedService(Model& m, const Value& doc) {
  const Value& s = doc["service"];
  if (s.isNull()) return {};
  if (auto r = onlyKeys(s, "service", {"apps_domain", "domain", "ssh_gateway", "workspace"}); !r) return r;
  for (auto [key, field] : {std::pair{"domain", &m.service.domain}, {"apps_domain", &m.service.appsDomain},
                            {"ssh_gateway", &m.service.sshGateway}, {"workspace", &m.service.workspace}}) {
    auto v = text(s, "service", key, false);
    if (!v) return std::unexpected(v.error());
    // An empty or absent setting leaves the current value in place, so a seed can change one field
    // and keep the others.
    if (!v->empty()) *field = *v;
  }
  return {};
}

Status seedUsers(Model& m, const Value& doc) {
  for (const Value& u : listOf(doc, "users")) {
    if (auto r = onlyKeys(u, "user", {"default_tenant", "email"}); !r) return r;
    auto email = text(u, "user", "email");
    if (!email) return std::unexpected(email.error());
    // Only the type is checked here. The tenants are not loaded yet, so seedTenants checks that
    // the name is one of the user's own.
    auto def = text(u, "user", "default_tenant", false);
    if (!def) return std::unexpected(def.error());
    std::string e = NormalEmail(*email);
    if (!ValidEmail(e)) return std::unexpected(fmt::format("user: not an email: {}", *email));
    // Tested on the normalized address, so two spellings that normalize alike count as one user.
    // Users from an earlier seed count as well.
    if (m.user(e)) return std::unexpected(fmt::format("user {} exists", e));
    m.users.push_back({e, *def});
  }
  return {};
}

Status seedTenants(Model& m, const Value& doc) {
  for (const Value& t : listOf(doc, "tenants")) {
    if (auto r = onlyKeys(t, "tenant", {"members", "name", "sizes"}); !r) return r;
    auto name = text(t, "tenant", "name");
    if (!name) return std::unexpected(name.error());
    if (!ValidTenantName(*name)) return std::unexpected(fmt::format("tenant: not a tenant name: {}", *name));
    if (m.tenant(*name)) return std::unexpected(fmt::format("tenant {} exists", *name));
    // Built apart and added only after its members pass, so a bad member does not leave a
    // half-filled tenant behind. Seeded tenants start without invites, and a given sizes value is
    // stored as it stands.
    Tenant tenant{*name, {}, {}, t["sizes"].isNull() ? DefaultSizes() : t["sizes"]};
    for (const Value& mem : t["members"].list()) {
      if (auto r = onlyKeys(mem, "member", {"email", "role"}); !r) return r;
      auto email = text(mem, "member", "email");
      if (!email) return std::unexpected(email.error());
      auto role = text(mem, "member", "role");
      if (!role) return std::unexpected(role.error());
      std::string e = NormalEmail(*email);
      if (!m.user(e)) return std::unexpected(fmt::format("member {} of {} is not a user", e, *name));
      if (*role != "owner" && *role != "contributor")
        return std::unexpected(fmt::format("member {}: the role is owner or contributor", e));
      // Checks the local tenant, which is not in the model yet, so it catches an address listed
      // twice in this one entry.
      if (memberOf(tenant, e)) return std::unexpected(fmt::format("member {} of {} twice", e, *name));
      tenant.members.push_back({e, *role});
    }
    m.tenants.push_back(std::move(tenant));
  }
  // Runs after the last tenant is added, since a default may name any of them. It goes over all
  // users in the model, not just those of this document. A user with default "acme" passes only if
  // acme exists and lists them as a member.
  for (const User& u : m.users) {
    if (u.defaultTenant.empty()) continue;
    const Tenant* t = m.tenant(u.defaultTenant);
    if (!t || !memberOf(*t, u.email))
      return std::unexpected(fmt::format("user {}: default tenant {} is not one of theirs", u.email, u.defaultTenant));
  }
  return {};
}

Status seedKeys(Model& m, const Value& doc, const FingerprintOf& fingerprint) {
  for (const Value& k : listOf(doc, "keys")) {
    if (auto r = onlyKeys(k, "key", {"email", "name", "public_key"}); !r) return r;
    auto email = text(k, "key", "email");
    if (!email) return std::unexpected(email.error());
    auto name = text(k, "key", "name", false);
    if (!name) return std::unexpected(name.error());
    auto line = text(k, "key", "public_key");
    if (!line) return std::unexpected(line.error());
    std::string e = NormalEmail(*email);
    if (!m.user(e)) return std::unexpected(fmt::format("key: {} is not a user", e));
    auto keyText = PublicKeyText(*line);
    if (!keyText) return std::unexpected(fmt::format("key: {}", keyText.error()));
    // The caller supplies the fingerprint function, so the model does not compute fingerprints
    // itself. It gets the whole line, while the model stores only what PublicKeyText returned.
    auto fp = fingerprint(*line);
    if (!fp) return std::unexpected(fmt::format("key: {}", fp.error()));
    // Keys are unique by fingerprint across users, because a lookup by fingerprint must lead to
    // one account.
    if (m.keyByFingerprint(*fp)) return std::unexpected(fmt::format("key {} exists", *fp));
    m.keys.push_back({e, *name, *keyText, *fp});
  }
  return {};
}

Status seedAPIKeys(Model& m, const Value& doc) {
  for (const Value& k : listOf(doc, "api_keys")) {
    if (auto r = onlyKeys(k, "api key", {"email", "name", "tenant", "token"}); !r) return r;
    auto email = text(k, "api key", "email");
    if (!email) return std::unexpected(email.error());
    auto name = text(k, "api key", "name");
    if (!name) return std::unexpected(name.error());
    auto token = text(k, "api key", "token");
    if (!token) return std::unexpected(token.error());
    auto tenant = text(k, "api key", "tenant", false);
    if (!tenant) return std::unexpected(tenant.error());
    std::string e = NormalEmail(*email);
    if (!m.user(e)) return std::unexpected(fmt::format("api key {}: {} is not a user", *name, e));
    // A request token is told apart by its prefix, so an API key must not look like one.
    if (common::HasPrefix(*token, "grv0.")) return std::unexpected(fmt::format("api key {}: token looks like a request token", *name));
    // The token alone identifies the key in Model::apiKey, so a second key with the same token
    // could never be found.
    if (m.apiKey(*token)) return std::unexpected(fmt::format("api key {}: token exists", *name));
    // An empty tenant leaves the key unbound, so it acts in whichever tenants its account belongs
    // to. A bound key needs an existing tenant that has the account as a member.
    if (!tenant->empty()) {
      const Tenant* t = m.tenant(*tenant);
      if (!t || !memberOf(*t, e)) return std::unexpected(fmt::format("api key {}: {} is not a tenant of {}", *name, *tenant, e));
    }
    m.apiKeys.push_back({*token, *name, e, *tenant});
  }
  return {};
}

Status seedVMKeys(Model& m, const Value& doc) {
  for (const Value& k : listOf(doc, "vm_keys")) {
    if (auto r = onlyKeys(k, "vm key", {"email", "fingerprint", "tenant", "vm"}); !r) return r;
    auto fp = text(k, "vm key", "fingerprint");
    if (!fp) return std::unexpected(fp.error());
    auto vm = text(k, "vm key", "vm");
    if (!vm) return std::unexpected(vm.error());
    auto tenant = text(k, "vm key", "tenant");
    if (!tenant) return std::unexpected(tenant.error());
    auto email = text(k, "vm key", "email");
    if (!email) return std::unexpected(email.error());
    std::string e = NormalEmail(*email);
    if (!m.user(e)) return std::unexpected(fmt::format("vm key {}: {} is not a user", *vm, e));
    // The tenant must exist, but the account need not be a member of it, unlike for an API key.
    // tenantEntries in identity.cpp covers that case by showing the role contributor.
    if (!m.tenant(*tenant)) return std::unexpected(fmt::format("vm key {}: no tenant {}", *vm, *tenant));
    if (m.vmKey(*fp)) return std::unexpected(fmt::format("vm key {} exists", *fp));
    m.vmKeys.push_back({*fp, *vm, *tenant, e});
  }
  return {};
}

}  // namespace

// Linear search with an exact match, null when nothing fits. The pointer goes into the vector, so
// adding or removing users can invalidate it; the same holds for the other lookups and their
// lists.
User* Model::user(std::string_view email) {
  auto it = std::find_if(users.begin(), users.end(), [&](const User& u) { return u.email == email; });
  return it == users.end() ? nullptr : &*it;
}

Tenant* Model::tenant(std::string_view name) {
  auto it = std::find_if(tenants.begin(), tenants.end(), [&](const Tenant& t) { return t.name == name; });
  return it == tenants.end() ? nullptr : &*it;
}

const Key* Model::keyByFingerprint(std::string_view fp) const {
  auto it = std::find_if(keys.begin(), keys.end(), [&](const Key& k) { return k.fingerprint == fp; });
  return it == keys.end() ? nullptr : &*it;
}

const APIKey* Model::apiKey(std::string_view token) const {
  auto it = std::find_if(apiKeys.begin(), apiKeys.end(), [&](const APIKey& k) { return k.token == token; });
  return it == apiKeys.end() ? nullptr : &*it;
}

const VMKey* Model::vmKey(std::string_view fp) const {
  auto it = std::find_if(vmKeys.begin(), vmKeys.end(), [&](const VMKey& k) { return k.fingerprint == fp; });
  return it == vmKeys.end() ? nullptr : &*it;
}

// Picks the tenant in three steps: the one the credential is bound to, then the account's chosen
// default, then the first tenant in model order that has the email as a member. Empty means none
// was found.
std::string Model::defaultTenant(const Principal& who) const {
  if (!who.tenant.empty()) return who.tenant;
  auto u = std::find_if(users.begin(), users.end(), [&](const User& x) { return x.email == who.email; });
  if (u != users.end() && !u->defaultTenant.empty()) {
    // The chosen default may have been removed, or the user taken out of it, since it was set. It
    // is therefore checked again, and a stale one falls through to the search below.
    auto t = std::find_if(tenants.begin(), tenants.end(), [&](const Tenant& x) { return x.name == u->defaultTenant; });
    if (t != tenants.end() && memberOf(*t, who.email)) return t->name;
  }
  for (const Tenant& t : tenants) {
    if (memberOf(t, who.email)) return t.name;
  }
  return "";
}

// One line per key in the allowed signers format of ssh-keygen. The principal is the key's
// fingerprint, not the email, so a verified signature points to one key even when an account has
// several. The namespace option limits the keys to signatures made for that use.
std::string Model::allowedSigners() const {
  std::string out;
  for (const Key& k : keys) out += fmt::format("{} namespaces=\"{}\" {}\n", k.fingerprint, SignatureNamespace, k.publicKey);
  return out;
}

const Member* memberOf(const Tenant& t, std::string_view email) {
  auto it = std::find_if(t.members.begin(), t.members.end(), [&](const Member& m) { return m.email == email; });
  return it == t.members.end() ? nullptr : &*it;
}

// The value of "default" must be one of the names under "sizes". The rates are set per size, not
// derived: large costs twice mid when awake, 0.048 against 0.024, but xl is 0.09 with the same 4
// vcpus as large.
Value DefaultSizes() {
  return Map{{"default", "small"},
             {"sizes", Map{{"small", sizeRecord("1", "2048", "10", "0.012", "0.002")},
                           {"mid", sizeRecord("2", "4096", "20", "0.024", "0.004")},
                           {"large", sizeRecord("4", "8192", "40", "0.048", "0.008")},
                           {"xl", sizeRecord("4", "16384", "80", "0.09", "0.016")}}}};
}

std::expected<void, std::string> Seed(Model& m, const Value& doc, const FingerprintOf& fingerprint) {
  // A new section must be added to this list, or seeds that use it are refused as having an
  // unknown key.
  if (auto r = onlyKeys(doc, "seed", {"api_keys", "keys", "service", "tenants", "users", "vm_clock", "vm_keys", "vms",
                                      "snapshot_uploads", "snapshots", "vm_data"}); !r)
    return r;
  // These are the sections read through listOf, so a wrong type is reported here by name. Null
  // passes, since each section is optional.
  for (auto key : {"api_keys", "keys", "tenants", "users", "vm_keys"}) {
    if (!doc[key].isNull() && !doc[key].isList()) return std::unexpected(fmt::format("seed: {} must be a list", key));
  }
  // The order matters: tenant members must be known users, and API and VM keys refer to both users
  // and tenants. There is no rollback, so after an error m keeps the entries added before it.
  if (auto r = seedService(m, doc); !r) return r;
  if (auto r = seedUsers(m, doc); !r) return r;
  if (auto r = seedTenants(m, doc); !r) return r;
  if (auto r = seedKeys(m, doc, fingerprint); !r) return r;
  if (auto r = seedAPIKeys(m, doc); !r) return r;
  if (auto r = seedVMKeys(m, doc); !r) return r;
  if (auto r = SeedVMs(m, doc); !r) return r;
  if (auto r = SeedVMData(m, doc); !r) return r;
  return SeedSnapshots(m, doc);
}

// Gathers the public key lines in document order without touching a model. Entries whose
// public_key is not text are passed over here, since seedKeys is where they are reported.
std::vector<std::string> SeedKeyLines(const Value& doc) {
  std::vector<std::string> lines;
  for (const Value& k : listOf(doc, "keys")) {
    if (k["public_key"].isText()) lines.push_back(k["public_key"].text());
  }
  return lines;
}

}  // namespace gorva::sim
