#pragma once
// The sim's snapshots: stored copies of a VM's disk, and how long their uploads take.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace gorva::sim {

struct Model;

struct Snapshot {
  std::string tenant;
  std::string name;
  std::string vm;
  std::string parent;  // the snapshot the source VM was made from; empty for none
  int vcpus = 1;
  int memMiB = 2048;
  int diskGB = 10;
  std::int64_t bytes = 0;     // the data in storage, once stored
  std::int64_t uploaded = 0;  // the bytes the upload sent
  std::int64_t createdAtMs = 0;
  std::string state;  // uploading, ready, failed
  std::string note;
  std::string error;
  // Listings of the tenant left before an upload ends, and the error it ends with (empty: ready).
  int pollsLeft = 0;
  std::string failWith;
};

// How the uploads of the next snapshots go: stored after that many listings of their tenant (0:
// at once), failed with failWith when it is not empty. Tests set it through the seed.
struct SnapshotUploads {
  int polls = 1;
  std::string failWith;
};

// The snapshot of a tenant, or nullptr.
Snapshot* FindSnapshot(Model& m, std::string_view tenant, std::string_view name);

// The record the ops answer with.
common::Value SnapshotRecord(const Snapshot& s);

// Adds the "snapshots" entries and applies the "snapshot_uploads" of a seed document:
//   "snapshot_uploads": {"polls": 1, "fail_next": "disk read error"}
//   "snapshots": [{"tenant": "acme", "name": "base", "vm": "web1", "state": "ready", "parent": "...",
//                  "vcpus": 1, "mem_mib": 2048, "disk_gb": 10, "bytes": N, "uploaded": N,
//                  "created_at": SECONDS, "note": "...", "error": "..."}]
// Only tenant and name are required; a seeded upload ends like a new one.
std::expected<void, std::string> SeedSnapshots(Model& m, const common::Value& doc);

}  // namespace gorva::sim
