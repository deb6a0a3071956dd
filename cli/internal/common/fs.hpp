#pragma once
// Files as the client uses them: read where "missing" is not an error, and replace by writing a
// temporary file in the same folder and renaming it over the old one.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace gorva::common {

// The file's bytes; nullopt when it does not exist. Any other failure (permissions, a folder in
// the way, more than maxBytes) is an error with the system's message.
std::expected<std::optional<std::string>, std::string> ReadFile(const std::string& path,
                                                                std::size_t maxBytes = SIZE_MAX);

// Replaces the file: the bytes go to a new temporary file in the same folder, created with the
// mode from the first byte, flushed to disk, then renamed over the path. A path that is a
// symbolic link is replaced at the link's target, so the link stays. Error: the system's message.
std::expected<void, std::string> WriteFileAtomic(const std::string& path, const std::string& bytes, unsigned mode);

// Creates the folder and its parents with the mode (folders that exist are left as they are).
std::expected<void, std::string> MakeDirs(const std::string& path, unsigned mode);

// Whether the path exists; nullopt when that cannot be told.
std::optional<bool> Exists(const std::string& path);

// A separator of the system's paths ("/"; on Windows also "\\").
bool IsPathSeparator(char c);

// The folder part and the joining of paths with the system's separator.
std::string Dir(const std::string& path);
std::string JoinPath(const std::string& a, const std::string& b);

// Whether the file exists, is a regular file and belongs to this user (not to someone else who
// could have planted it).
bool OwnedRegularFile(const std::string& path);

// The permission bits of the file (links followed); nullopt when it cannot be examined.
std::optional<unsigned> Mode(const std::string& path);

// Deletes the file: true when deleted, false when it did not exist; else the system's message.
std::expected<bool, std::string> RemoveFile(const std::string& path);

// Renames the file, replacing the target when it exists (also on Windows). Error: the system's
// message.
std::expected<void, std::string> Rename(const std::string& from, const std::string& to);

// The path of the running executable with links resolved, or the system's message.
std::expected<std::string, std::string> ExecutablePath();

}  // namespace gorva::common
