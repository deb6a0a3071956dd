// A stand-in for OpenSSH's ssh-keygen in the Windows tests under Wine, where a Linux ssh-keygen
// cannot be run from a Windows program: it records its words and its standard input in the file
// named by FAKE_SSH_KEYGEN_LOG and prints a fixed signature, with the CRLF line ends that
// Windows' own OpenSSH writes.

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  std::string input;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, stdin)) input.append(buf, n);

  wchar_t log[1024];
  DWORD n = GetEnvironmentVariableW(L"FAKE_SSH_KEYGEN_LOG", log, 1024);
  if (n > 0 && n < 1024) {
    if (FILE* f = _wfopen(log, L"ab")) {
      std::fputs("args:", f);
      for (int i = 1; i < argc; ++i) std::fprintf(f, " %ls", argv[i]);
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
