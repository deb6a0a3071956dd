// The program's entry on Windows: the words come as UTF-16 and go on as UTF-8, and a console gets
// its text as UTF-16, whatever its code page. Pipes and files get the same bytes as elsewhere.

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/main.hpp"
#include "common/win32.hpp"

namespace {

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode);
}

void writeConsole(HANDLE h, std::string_view text) {
  std::wstring w = gorva::common::Widen(text);
  std::wstring_view rest = w;
  while (!rest.empty()) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 8192));
    if (!WriteConsoleW(h, rest.data(), chunk, &n, nullptr) || n == 0) return;
    rest.remove_prefix(n);
  }
}

// Typed lines as UTF-8 with "\n" endings, as a terminal gives them elsewhere; Ctrl-Z at the start
// of a line is the end of the input.
gorva::app::Reader consoleReader(HANDLE h) {
  struct State {
    std::string pending;
    std::wstring high;  // half of a surrogate pair, waiting for its other half
    bool ended = false;
  };
  auto st = std::make_shared<State>();
  return [h, st](char* buf, std::size_t n) -> std::size_t {
    std::fflush(stdout);
    while (st->pending.empty() && !st->ended) {
      wchar_t w[4096];
      DWORD got = 0;
      if (!ReadConsoleW(h, w, 4096, &got, nullptr) || got == 0) {
        st->ended = true;
        break;
      }
      std::wstring text = st->high + std::wstring(w, got);
      st->high.clear();
      if (text.front() == L'\x1a') {
        st->ended = true;
        break;
      }
      if (text.back() >= 0xD800 && text.back() <= 0xDBFF) {
        st->high = text.back();
        text.pop_back();
      }
      for (std::size_t i = 0; (i = text.find(L"\r\n", i)) != std::wstring::npos;) text.erase(i, 1);
      st->pending = gorva::common::Narrow(text);
    }
    std::size_t k = std::min(n, st->pending.size());
    st->pending.copy(buf, k);
    st->pending.erase(0, k);
    return k;
  };
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // The bytes as they are: the C runtime would otherwise turn "\n" into "\r\n" and stop at ^Z.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);

  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) words.push_back(gorva::common::Narrow(argv[i]));

  gorva::app::IO io;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (isConsole(out)) io.Stdout = [out](std::string_view t) { writeConsole(out, t); };
  if (isConsole(err))
    io.Stderr = [err](std::string_view t) {
      std::fflush(stdout);
      writeConsole(err, t);
    };
  if (isConsole(in)) io.Stdin = consoleReader(in);

  int code = gorva::app::Main(words, io);
  if (code == 130) {
    // The command's thread was abandoned mid-run (maybe inside WinHTTP): the process ends at
    // once with the code, without the clean-up that exit would run under that thread.
    std::fflush(stdout);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  }
  return code;
}
