/*
 * Implements the file helpers on Win32 calls, with UTF-8 paths widened on the way in and narrowed
 * on the way out. Creating a file or folder goes through Access, which turns a Unix mode into
 * security attributes from the SIDs that tokenSids keeps for the whole process. A write resolves
 * links, fills a temporary file beside the target, closes it and moves it into place. The path
 * functions share volumeLength, so that a drive or a network share is treated as one unit that
 * cannot be split. Error codes are saved before further system calls, which may overwrite them.
 */
#include "fs.hpp"

#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "win32.hpp"

namespace gorva::common {

namespace {

struct Handle {
  // CreateFileW reports failure with this value and not with null, so it stands for "no handle".
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// ERROR_DIRECTORY_NOT_SUPPORTED, which mingw's headers lack.
constexpr DWORD errorDirectoryNotSupported = 336;

// Windows gives the second code when a folder on the way is missing, so both mean that the file is
// not there.
bool isMissing(DWORD err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

// The SID of the user this process runs as, and the default owner of what it creates (the
// Administrators group in an elevated process).
struct TokenSids {
  // Raw SID bytes; a vector stays empty when its query failed, and users must check for that
  // before passing it on.
  std::vector<unsigned char> user, owner;
};

const TokenSids& tokenSids() {
  // Built at the first call and kept; the language makes concurrent first calls wait for the one
  // that initialises it.
  static const TokenSids sids = [] {
    TokenSids t;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return t;
    auto query = [&](TOKEN_INFORMATION_CLASS cls, std::vector<unsigned char>& into) {
      DWORD n = 0;
      // This call is expected to fail: it only reports the needed size in n.
      GetTokenInformation(token, cls, nullptr, 0, &n);
      std::vector<unsigned char> buf(n);
      if (n == 0 || !GetTokenInformation(token, cls, buf.data(), n, &n)) return;
      PSID sid = cls == TokenUser ? reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid
                                  : reinterpret_cast<TOKEN_OWNER*>(buf.data())->Owner;
      // The SID lies inside buf, which ends with this call, so its bytes are copied out.
      into.assign(static_cast<unsigned char*>(sid), static_cast<unsigned char*>(sid) + GetLengthSid(sid));
    };
    query(TokenUser, t.user);
    query(TokenOwner, t.owner);
    CloseHandle(token);
    return t;
  }();
  return sids;
}

// What a mode without bits for group and others means here: a protected access list that lets
// only this user in, set when the file or folder is created. Other modes keep the inherited list.
class Access {
 public:
  explicit Access(unsigned mode) {
    // 0600 & 077 is 0 and goes on to build the list; 0644 & 077 is 044 and leaves the attributes
    // null.
    if ((mode & 077) != 0 || tokenSids().user.empty()) return;
    PSID user = const_cast<unsigned char*>(tokenSids().user.data());
    // SidStart in the ACE struct already covers the first 4 bytes of the SID, so this is 4 more
    // than needed: a SID of 28 bytes gives 8 + 12 + 28 = 48 where 44 would do.
    DWORD size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(user);
    acl_.resize(size);
    PACL acl = reinterpret_cast<PACL>(acl_.data());
    // Each step builds on the one before, and the first that fails ends the chain with its error
    // still set for the caller. The inherit flags hand the entry on to what is later created
    // inside a private folder; SE_DACL_PROTECTED keeps the entries of the parent folder out.
    if (!InitializeAcl(acl, size, ACL_REVISION) ||
        !AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, GENERIC_ALL, user) ||
        !InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&sd_, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      failed_ = true;
      return;
    }
    sa_ = {sizeof sa_, &sd_, FALSE};
    use_ = true;
  }
  // sa_ points to sd_, which points into acl_; the pointers in a copy would still lead into the
  // old object.
  Access(const Access&) = delete;
  Access& operator=(const Access&) = delete;
  // A private file is never created with the inherited list as a fallback.
  bool failed() const { return failed_; }
  // Null makes the create calls use the default, inherited security. The pointer is valid only
  // while this object lives.
  SECURITY_ATTRIBUTES* attributes() { return use_ ? &sa_ : nullptr; }

 private:
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR sd_{};
  SECURITY_ATTRIBUTES sa_{};
  bool use_ = false;
  bool failed_ = false;
};

// The path that a write should replace: the final target of a symbolic link, else the path.
std::string writeTarget(const std::string& path) {
  std::wstring w = Widen(path);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return path;
  // No access rights are needed to ask for the name. The open follows the link, and
  // FILE_FLAG_BACKUP_SEMANTICS lets it succeed when the target is a folder.
  Handle f{CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) return path;
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(f.h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    if (n == 0) return path;
    // On success n leaves out the final null and is below the size; otherwise it is the size
    // needed, null included, and the next round has room.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n);
  }
  // The answer is in the \\?\ form; \\?\UNC\host\share is \\host\share.
  std::wstring_view v = buf;
  // The prefix has 8 characters: "\\\\?\\UNC\\host\\share\\f" leaves "host\\share\\f", and two
  // backslashes go back in front.
  if (v.starts_with(L"\\\\?\\UNC\\")) return "\\\\" + Narrow(v.substr(8));
  if (v.starts_with(L"\\\\?\\")) return Narrow(v.substr(4));
  return Narrow(v);
}

std::size_t lastSeparator(const std::string& path) { return path.find_last_of("/\\"); }

// The length of the volume at the start of the path: "C:" or "\\host\share"; 0 when none.
std::size_t volumeLength(const std::string& path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
    return 2;
  // In "\\\\host\\share\\x" the host ends at 6 and the share at 12, so the result is 12. A host
  // without a share, such as "\\\\host", gives 0.
  if (path.size() >= 2 && IsPathSeparator(path[0]) && IsPathSeparator(path[1])) {
    std::size_t host = path.find_first_of("/\\", 2);
    if (host == std::string::npos || host == 2) return 0;
    std::size_t share = path.find_first_of("/\\", host + 1);
    return share == std::string::npos ? path.size() : share;
  }
  return 0;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> ReadFile(const std::string& path, std::size_t maxBytes) {
  // Others may go on writing, renaming or deleting the file while it is read.
  Handle f{CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (isMissing(err)) return std::optional<std::string>{};
    // A folder does not open as a file: say so rather than "access denied".
    DWORD attrs = GetFileAttributesW(Widen(path).c_str());
    if (err == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
      err = errorDirectoryNotSupported;
    return std::unexpected(SystemMessage(err));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    // The :: is needed, since the plain name would find this namespace's own ReadFile.
    if (!::ReadFile(f.h, buf, sizeof buf, &n, nullptr)) return std::unexpected(LastError());
    if (n == 0) break;
    out.append(buf, n);
    if (out.size() > maxBytes) return std::unexpected(SystemMessage(ERROR_FILE_TOO_LARGE));
  }
  return std::optional<std::string>(std::move(out));
}

std::expected<void, std::string> WriteFileAtomic(const std::string& path, const std::string& bytes, unsigned mode) {
  std::string target = writeTarget(path);
  std::string dir = Dir(target);
  std::size_t sep = lastSeparator(target);
  // "C:cli.json" has no separator, so the drive is cut off: the name is "cli.json", the folder
  // "C:", and the temporary file lands in the same folder of that drive.
  std::string base = sep == std::string::npos ? target.substr(volumeLength(target)) : target.substr(sep + 1);
  Access access(mode);
  if (access.failed()) return std::unexpected(LastError());
  std::random_device rd;
  std::wstring tmp;
  Handle f;
  for (int attempt = 0; attempt < 16 && f.h == INVALID_HANDLE_VALUE; ++attempt) {
    tmp = Widen(JoinPath(dir, "." + base + ".tmp" + std::to_string(rd())));
    // The access list is in place from the creation on, before any byte is written. Share mode 0
    // keeps others from opening the file until it is closed, and CREATE_NEW refuses a name that
    // exists.
    f.h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, access.attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f.h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS)
      return std::unexpected(LastError());
  }
  if (f.h == INVALID_HANDLE_VALUE) return std::unexpected(SystemMessage(ERROR_FILE_EXISTS));
  // The handle must be closed first, because a file opened without delete sharing cannot be
  // deleted. err is passed by value, so these calls cannot change it.
  auto failed = [&](DWORD err) {
    if (f.h != INVALID_HANDLE_VALUE) CloseHandle(f.h);
    f.h = INVALID_HANDLE_VALUE;
    DeleteFileW(tmp.c_str());
    return std::unexpected(SystemMessage(err));
  };
  for (std::size_t done = 0; done < bytes.size();) {
    // WriteFile takes a 32-bit count, so large contents go in pieces of at most 1 GiB; 2.5 GiB
    // takes three rounds.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(f.h, bytes.data() + done, chunk, &n, nullptr)) return failed(GetLastError());
    done += n;
  }
  if (!FlushFileBuffers(f.h)) return failed(GetLastError());
  // Giving up ownership first keeps failed and the destructor from closing the handle again. It
  // has to be closed before the move, which share mode 0 would block.
  HANDLE h = std::exchange(f.h, INVALID_HANDLE_VALUE);
  if (!CloseHandle(h)) return failed(GetLastError());
  // Replaces an existing file too, which a plain rename does not do here.
  if (!MoveFileExW(tmp.c_str(), Widen(target).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return failed(GetLastError());
  return {};
}

std::expected<void, std::string> MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return {};
  Access access(mode);
  if (access.failed()) return std::unexpected(LastError());
  // The volume ("C:", "\\host\share") and a root separator after it are there already.
  std::size_t i = volumeLength(path);
  while (i < path.size() && IsPathSeparator(path[i])) ++i;
  // For "C:\\a\\b" the walk starts at 3 and creates "C:\\a", then "C:\\a\\b"; the volume itself is
  // not created.
  while (i <= path.size()) {
    std::size_t sep = path.find_first_of("/\\", i);
    if (sep == std::string::npos) sep = path.size();
    std::string partial = path.substr(0, sep);
    i = sep + 1;
    // An empty part, from a doubled or trailing separator, names no new folder.
    if (sep == 0 || IsPathSeparator(path[sep - 1])) continue;
    std::wstring w = Widen(partial);
    if (!CreateDirectoryW(w.c_str(), access.attributes())) {
      DWORD err = GetLastError();
      DWORD attrs = GetFileAttributesW(w.c_str());
      // For a folder that exists Windows may answer "access denied" instead of "already exists",
      // so the attributes decide.
      if ((err == ERROR_ALREADY_EXISTS || err == ERROR_ACCESS_DENIED) && attrs != INVALID_FILE_ATTRIBUTES &&
          (attrs & FILE_ATTRIBUTE_DIRECTORY))
        continue;
      return std::unexpected(SystemMessage(err == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : err));
    }
  }
  return {};
}

std::optional<bool> Exists(const std::string& path) {
  if (GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  DWORD err = GetLastError();
  // ERROR_INVALID_NAME: a name with a character that no file can have, so there is none.
  if (isMissing(err) || err == ERROR_INVALID_NAME || err == ERROR_BAD_NETPATH) return false;
  return std::nullopt;
}

bool IsPathSeparator(char c) { return c == '/' || c == '\\'; }

std::string Dir(const std::string& path) {
  std::size_t vol = volumeLength(path);
  std::size_t sep = lastSeparator(path);
  // With no separator after the volume, the volume is the folder: "C:x" gives "C:", and a plain
  // "x" gives ".".
  if (sep == std::string::npos || sep < vol) return vol == 0 ? "." : path.substr(0, vol);
  // Separators at the start of the rest are the root, which stays.
  std::size_t end = sep;
  while (end > vol && IsPathSeparator(path[end - 1])) --end;
  // Only the root is left, so one separator stays: "C:\\x" has vol 2 and end 2 and gives "C:\\".
  if (end == vol) return path.substr(0, vol + 1);
  return path.substr(0, end);
}

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  // A bare drive gets no separator: "C:" and "x" give "C:x", relative to the drive's current
  // folder, while "C:\\x" would be in its root.
  if (IsPathSeparator(a.back()) || (a.size() == 2 && volumeLength(a) == 2)) return a + b;
  return a + "\\" + b;
}

bool OwnedRegularFile(const std::string& path) {
  std::wstring w = Widen(path);
  DWORD attrs = GetFileAttributesW(w.c_str());
  // The attributes are those of a link itself, so links are refused here just as folders are.
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
    return false;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                            &sd) != ERROR_SUCCESS)
    return false;
  // owner points into sd, so the descriptor has to live until the comparisons below are done.
  std::unique_ptr<void, decltype(&LocalFree)> free(sd, &LocalFree);
  const TokenSids& t = tokenSids();
  auto is = [&](const std::vector<unsigned char>& sid) {
    return !sid.empty() && EqualSid(owner, const_cast<unsigned char*>(sid.data()));
  };
  // Files made by an elevated process may belong to its default owner and not to the user, so
  // either one counts.
  return owner != nullptr && (is(t.user) || is(t.owner));
}

std::optional<unsigned> Mode(const std::string& path) {
  DWORD attrs = GetFileAttributesW(Widen(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  // Windows has no permission bits; the read-only attribute is all that maps onto them.
  unsigned mode = (attrs & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  // Folders get the execute bits too: 0777, or 0555 when read-only.
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) mode |= 0111;
  return mode;
}

std::expected<bool, std::string> RemoveFile(const std::string& path) {
  std::wstring w = Widen(path);
  if (DeleteFileW(w.c_str())) return true;
  DWORD err = GetLastError();
  if (isMissing(err)) return false;
  DWORD attrs = GetFileAttributesW(w.c_str());
  // Deleting a folder as a file gives "access denied"; the attributes tell that case from a real
  // lack of rights.
  if (err == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
    err = errorDirectoryNotSupported;
  return std::unexpected(SystemMessage(err));
}

std::expected<void, std::string> Rename(const std::string& from, const std::string& to) {
  if (!MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return std::unexpected(LastError());
  return {};
}

std::expected<std::string, std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::unexpected(LastError());
    // A result that fills the buffer was cut, and the call does not say how much it needs, so the
    // size doubles until the path fits.
    if (n < buf.size()) return writeTarget(Narrow(std::wstring_view(buf.data(), n)));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace gorva::common
