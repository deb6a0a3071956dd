#pragma once
// The platform half of the self-update: putting a new executable in the place of the running one,
// and removing what an earlier swap left behind.

#include <expected>
#include <string>

namespace gorva::update {

// Puts the file at newPath in the place of installed. With aside, the way on Windows, where a
// running executable cannot be replaced but can be renamed: any old ".old" file goes, installed
// becomes installed + ".old", then newPath becomes installed; when that second rename fails, the
// ".old" file goes back and the error is that of the second rename. Without aside, one rename
// replaces installed. Errors are the system's messages.
std::expected<void, std::string> swap(const std::string& newPath, const std::string& installed, bool aside);

// swap onto the running executable, the way this system needs it.
std::expected<void, std::string> SwapRunning(const std::string& newPath);

// Removes the ".old" file next to the running executable; every failure is ignored (none there,
// or still running in another process, which a later start removes).
void CleanOld();

}  // namespace gorva::update
