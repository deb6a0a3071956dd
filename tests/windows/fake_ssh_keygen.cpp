// A stand-in for OpenSSH's ssh-keygen in the Windows tests under Wine, where a Linux ssh-keygen
// cannot be run from a Windows program. Two of its uses:
//   -Y sign ...         records its words and its standard input in the file named by
//                       FAKE_SSH_KEYGEN_LOG and prints a fixed signature, with the CRLF line
//                       ends that Windows' own OpenSSH writes;
//   -t T -C C -f PATH   makes a key pair: PATH (not a usable private key) and PATH.pub, an
//                       ed25519 public key line of random key bytes with the comment C.

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

std::string utf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  s.pop_back();
  return s;
}

std::string base64(const std::string& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += i + 1 < in.size() ? abc[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? abc[v & 63] : '=';
  }
  return out;
}

int makeKey(const std::wstring& path, const std::string& comment) {
  std::random_device rd;
  std::string blob = std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19);
  for (int i = 0; i < 32; ++i) blob += static_cast<char>(rd() & 0xff);
  FILE* priv = _wfopen(path.c_str(), L"wbx");
  FILE* pub = _wfopen((path + L".pub").c_str(), L"wbx");
  if (!priv || !pub) {
    std::fprintf(stderr, "Saving key failed: cannot create the files\n");
    return 1;
  }
  std::fputs("-----BEGIN OPENSSH PRIVATE KEY-----\nnot a usable key\n-----END OPENSSH PRIVATE KEY-----\n", priv);
  std::fprintf(pub, "ssh-ed25519 %s %s\n", base64(blob).c_str(), comment.c_str());
  std::fclose(priv);
  std::fclose(pub);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  std::vector<std::wstring> args(argv + 1, argv + argc);
  std::wstring file;
  std::string comment;
  bool sign = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == L"-Y") sign = true;
    if (args[i] == L"-f" && i + 1 < args.size()) file = args[i + 1];
    if (args[i] == L"-C" && i + 1 < args.size()) comment = utf8(args[i + 1].c_str());
  }
  if (!sign) return file.empty() ? 1 : makeKey(file, comment);

  std::string input;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, stdin)) input.append(buf, n);
  wchar_t log[1024];
  DWORD n = GetEnvironmentVariableW(L"FAKE_SSH_KEYGEN_LOG", log, 1024);
  if (n > 0 && n < 1024) {
    if (FILE* f = _wfopen(log, L"ab")) {
      std::fputs("args:", f);
      for (const auto& a : args) std::fprintf(f, " %s", utf8(a.c_str()).c_str());
      std::fprintf(f, "\nstdin: %s\n", input.c_str());
      std::fclose(f);
    }
  }
  std::fputs("-----BEGIN SSH SIGNATURE-----\r\n"
             "U1NIU0lHAAAAAQAAADMAAAALc3NoLWVkMjU1MTkAAAAgZmFrZWZha2VmYWtlZmFrZWZha2VmYWtl\r\n"
             "ZmFrZWZhAAAADnYwQGdvcnZhLmNsb3VkAAAAAAAAAAZzaGE1MTIAAABTAAAAC3NzaC1lZDI1NTE5\r\n"
             "-----END SSH SIGNATURE-----\r\n",
             stdout);
  return 0;
}
