/*
 * Implements the file helpers on POSIX calls and turns errno into the system's text where a call
 * fails. Reading and writing hold their descriptor in an Fd, so an early return still closes it. A
 * write first finds its real target, then fills a temporary file beside it and renames that over
 * the target as the last step, so whoever opens the path gets the old bytes or the new ones, not a
 * mixture. Splitting and joining paths is text work alone and touches no file.
 */
#include "fs.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

namespace gorva::common {

namespace {

std::string sysMessage(int err) { return std::strerror(err); }

struct Fd {
  // -1 means nothing to close; code that closes by hand must set it back, or the number is closed
  // twice.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The path that a write should replace: the final target of a symbolic link, else the path.
std::string writeTarget(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and S_ISLNK could not be true.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf)) return buf;
  }
  return path;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> ReadFile(const std::string& path, std::size_t maxBytes) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    // Only ENOENT counts as missing. A folder opens here without error and fails at the first read
    // instead.
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(sysMessage(errno));
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sysMessage(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after each block, so a file of exactly maxBytes passes and memory use exceeds the
    // limit by at most one buffer.
    if (out.size() > maxBytes) return std::unexpected(sysMessage(EFBIG));
  }
  return std::optional<std::string>(std::move(out));
}

std::expected<void, std::string> WriteFileAtomic(const std::string& path, const std::string& bytes, unsigned mode) {
  std::string target = writeTarget(path);
  std::string dir = Dir(target);
  // Without a slash, npos + 1 wraps to 0 and the whole target is the name.
  std::string base = target.substr(target.find_last_of('/') + 1);
  std::random_device rd;
  std::string tmp;
  Fd f;
  for (int attempt = 0; attempt < 16 && f.fd < 0; ++attempt) {
    // "/home/me/cli.json" gives "/home/me/.cli.json.tmp" and a number. It must be the same folder
    // because rename does not work across file systems.
    tmp = JoinPath(dir, "." + base + ".tmp" + std::to_string(rd()));
    // O_EXCL refuses a name that is taken, which leads to another number, up to 16 tries; other
    // errors end the write at once.
    f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (f.fd < 0 && errno != EEXIST) return std::unexpected(sysMessage(errno));
  }
  if (f.fd < 0) return std::unexpected(sysMessage(EEXIST));
  // The error comes in as an argument, so errno is read before unlink can change it.
  auto failed = [&](int err) {
    ::unlink(tmp.c_str());
    return std::unexpected(sysMessage(err));
  };
  // The umask may have taken bits away; the file gets exactly its mode before any byte is in it.
  if (::fchmod(f.fd, mode) != 0) return failed(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(f.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data reaches the disk before the rename, so that a crash does not leave the final name on
  // a file whose bytes were never stored.
  if (::fsync(f.fd) != 0) return failed(errno);
  if (::close(f.fd) != 0) {
    f.fd = -1;
    return failed(errno);
  }
  f.fd = -1;
  if (::rename(tmp.c_str(), target.c_str()) != 0) return failed(errno);
  return {};
}

std::expected<void, std::string> MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return {};
  std::string partial;
  std::size_t i = 0;
  // For "/a/b" the prefixes are "" (skipped), "/a" and "/a/b"; then i is 5, past the size of 4,
  // and the loop ends.
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string::npos) slash = path.size();
    partial = path.substr(0, slash);
    i = slash + 1;
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), mode) != 0) {
      int err = errno;
      struct stat st {};
      // Creating first and looking afterwards also accepts a folder that another process made in
      // between.
      if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      // EEXIST here means that something other than a folder has the name, which ENOTDIR says more
      // clearly.
      return std::unexpected(sysMessage(err == EEXIST ? ENOTDIR : err));
    }
  }
  return {};
}

std::optional<bool> Exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::nullopt;
}

bool IsPathSeparator(char c) { return c == '/'; }

std::string Dir(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

bool OwnedRegularFile(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link is refused even when it leads to a file of
  // this user.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

std::optional<unsigned> Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<unsigned>(st.st_mode & 0777);
}

std::expected<bool, std::string> RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(sysMessage(errno));
}

std::expected<void, std::string> Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(sysMessage(errno));
  return {};
}

std::expected<std::string, std::string> ExecutablePath() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  // With no buffer this call only stores the needed size, which the second call then fills.
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::unexpected(sysMessage(ENAMETOOLONG));
  char resolved[PATH_MAX];
  if (!::realpath(buf.c_str(), resolved)) return std::unexpected(sysMessage(errno));
  return std::string(resolved);
#else
  // The kernel's link already names the final file.
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return std::unexpected(sysMessage(errno));
  // readlink cuts a long path without an error, so a completely filled buffer may hold only part
  // of it.
  if (static_cast<std::size_t>(n) == buf.size()) return std::unexpected(sysMessage(ENAMETOOLONG));
  buf.resize(static_cast<std::size_t>(n));
  return buf;
#endif
}

}  // namespace gorva::common
