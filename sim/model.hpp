#pragma once
// The sim's picture of the service: accounts, their keys, tenants and the credentials that act
// in them. Plain data; whoever changes it holds Service's lock.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/build.hpp"
#include "common/value.hpp"
#include "snapshots.hpp"
#include "vmdata.hpp"
#include "vms.hpp"

namespace gorva::sim {

struct ServiceInfo {
  std::string domain{app::build::ServiceDomain};
  std::string appsDomain{app::build::AppsDomain};
  std::string sshGateway = "ssh." + domain;
  std::string workspace;  // the sim's own address unless seeded
};

struct User {
  std::string email;
  std::string defaultTenant;  // empty: the first tenant the account belongs to
};

// An SSH key of an account, approved for request tokens.
struct Key {
  std::string email;
  std::string name;
  std::string publicKey;  // "type base64", no comment
  std::string fingerprint;
};

struct APIKey {
  std::string token;
  std::string name;
  std::string email;   // the account that made it
  std::string tenant;  // the tenant it acts in
};

// The key a VM's gateway calls with.
struct VMKey {
  std::string fingerprint;
  std::string vm;
  std::string tenant;
  std::string email;  // the account that made the VM
};

struct Member {
  std::string email;
  std::string role;  // owner or contributor
};

struct Tenant {
  std::string name;
  std::vector<Member> members;
  std::vector<std::string> invites;  // emails invited and not yet accepted
  common::Value sizes;               // the whoami "sizes" value
};

// Who a call's credential belongs to.
struct Principal {
  std::string kind;  // account, api_key or vm
  std::string name;  // the email, the API key's name or the VM's name
  std::string email;
  std::string tenant;      // the tenant the credential is bound to; empty for an account
  std::string credential;  // the key fingerprint or the API key's name, for the call log
};

struct Model {
  ServiceInfo service;
  std::vector<User> users;
  std::vector<Tenant> tenants;
  std::vector<Key> keys;
  std::vector<APIKey> apiKeys;
  std::vector<VMKey> vmKeys;
  std::vector<VM> vms;
  VMClock vmClock;
  std::vector<Snapshot> snapshots;
  SnapshotUploads snapshotUploads;
  std::vector<VMData> vmData;

  User* user(std::string_view email);
  Tenant* tenant(std::string_view name);
  const Key* keyByFingerprint(std::string_view fp) const;
  const APIKey* apiKey(std::string_view token) const;
  const VMKey* vmKey(std::string_view fp) const;

  // The tenant a call without one acts in: the credential's own, else the account's default
  // while it is still a member, else its first tenant; empty when it has none.
  std::string defaultTenant(const Principal& who) const;

  // The lines of the allowed-signers file that ssh-keygen verifies tokens against.
  std::string allowedSigners() const;
};

const Member* memberOf(const Tenant& t, std::string_view email);

// The VM sizes a tenant offers unless seeded otherwise.
common::Value DefaultSizes();

// Adds what the seed document names to the model. The key fingerprints come from outside
// (ssh-keygen), so the caller can compute them without holding the lock.
using FingerprintOf = std::function<std::expected<std::string, std::string>(std::string_view keyLine)>;
std::expected<void, std::string> Seed(Model& m, const common::Value& doc, const FingerprintOf& fingerprint);

// The key lines of a seed document, for computing their fingerprints ahead of Seed.
std::vector<std::string> SeedKeyLines(const common::Value& doc);

}  // namespace gorva::sim
