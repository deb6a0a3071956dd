#pragma once
// The sim's VMs: their records, the states they move through on the VM clock, and the lookups
// that the ops of other nouns (exec, logs, snapshots, ...) share.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/value.hpp"

namespace gorva::sim {

struct Model;
struct OpCall;

struct VMEvent {
  std::int64_t atMs = 0;
  std::string kind;
  std::optional<std::int64_t> ms;  // how long it took, when that is known
  std::string detail;
};

struct VMCron {
  std::string source;
  std::string schedule;
  std::optional<std::int64_t> nextAtMs;
};

struct VM {
  std::string name;
  std::string tenant;
  std::string email;  // the account that made it
  std::string state;  // creating, booting, awake, asleep, failed
  std::int64_t stateSinceMs = 0;
  // The state it moves to next on the VM clock, and when; empty when it stays.
  std::string next;
  std::int64_t nextAtMs = 0;

  int vcpus = 1;
  int memMiB = 2048;
  int diskGB = 10;
  std::string image;
  std::string role = "contributor";
  std::vector<std::string> tags;
  std::vector<std::string> agents;
  bool desktop = false;
  std::string fromSnapshot;
  std::string privateAddress;

  std::string sleepPolicy = "auto";
  int idleMinutes = 15;
  bool wakeOnCron = true;
  bool wakeOnChat = true;
  bool backup = true;
  std::string afterDelete = "keep-7d";
  std::optional<std::int64_t> deleteAtMs;

  std::int64_t lastActiveMs = 0;
  std::string lastActiveReason;
  std::string snapshot;  // the memory image of its last sleep
  std::int64_t snapAtMs = 0;
  std::string wokeBy;
  std::int64_t wakeMs = 0;
  double awakeHours = 0;
  std::string lastError;

  std::vector<VMEvent> events;
  std::vector<VMCron> crons;
  std::vector<std::int64_t> backupsMs;  // when each backup was taken, newest first
};

// How states move: at once (stepMs 0), or stepMs per state. The clock runs on the system clock
// plus offsetMs, which tests push forward; failNext makes the next creation fail with that text.
struct VMClock {
  std::int64_t stepMs = 0;
  std::int64_t offsetMs = 0;
  std::string failNext;
};

std::int64_t VMNowMs(const Model& m);

// Moves every VM whose next state is due.
void Settle(Model& m);

// The VM of a tenant, or nullptr.
VM* FindVM(Model& m, std::string_view tenant, std::string_view name);

// The tenant a call acts in (its --tenant, else the caller's default), refused when the caller
// is not in it.
std::expected<std::string, common::Error> CallTenant(OpCall& c);

// The VM named by the call's "name" argument in the call's tenant, settled; "not_found" when
// there is none.
std::expected<VM*, common::Error> CallVM(OpCall& c);

// The record the ops answer with; the listing leaves out what only the details show.
common::Value VMRecord(const Model& m, const VM& vm, bool details);

// Adds the "vms" entries and applies the "vm_clock" of a seed document:
//   "vm_clock": {"step_ms": 300, "advance_ms": 0, "fail_next": "no room on any box"}
//   "vms": [{"name": "web", "tenant": "acme", "count": 1000, "state": "awake", "vcpus": 1,
//            "mem_mib": 2048, "disk_gb": 10, "tags": [...], "agents": [...], "role": "none",
//            "sleep_policy": "auto", "after_delete": "erase", "backups": 2, "last_error": "...",
//            "crons": [{"source": "cron", "schedule": "...", "next_at": SECONDS}], "email": "..."}]
// Only name and tenant are required. With count N an entry makes <name>-1 .. <name>-N, so one
// small request seeds a benchmark's 100,000 VMs. A VM seeded as creating or booting comes up
// from then on like a new one.
std::expected<void, std::string> SeedVMs(Model& m, const common::Value& doc);

}  // namespace gorva::sim
