/*
 * Both entry points derive the path from the running executable, so a swap and a later cleanup
 * agree on the ".old" name without storing anything.
 */
#include "update/swap.hpp"

#include "common/fs.hpp"
#include "update/platform.hpp"

namespace gorva::update {

std::expected<void, std::string> swap(const std::string& newPath, const std::string& installed, bool aside) {
  if (!aside) return common::Rename(newPath, installed);
  std::string old = installed + ".old";
  (void)common::RemoveFile(old);
  // If this first rename fails, the installed file still has its name, so there is nothing to
  // undo.
  if (auto moved = common::Rename(installed, old); !moved) return moved;
  auto placed = common::Rename(newPath, installed);
  if (!placed) (void)common::Rename(old, installed);
  return placed;
}

std::expected<void, std::string> SwapRunning(const std::string& newPath) {
  auto installed = common::ExecutablePath();
  if (!installed) return std::unexpected(installed.error());
  return swap(newPath, *installed, renameAside);
}

void CleanOld() {
  if (auto installed = common::ExecutablePath()) (void)common::RemoveFile(*installed + ".old");
}

}  // namespace gorva::update
