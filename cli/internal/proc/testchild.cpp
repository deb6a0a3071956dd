// A child for the tests of proc and update, the same on every system. Its words are actions done
// in order:
//   args WORD...      prints each following word as [WORD] on a line of its own, then ends
//   out TEXT          writes TEXT to standard output; err TEXT to standard error
//   cat               copies standard input to standard output
//   zeros-err N       writes N zero bytes to standard error
//   touch PATH        creates the file
//   sleep MS          sleeps
//   exit N            ends with status N
// Without any word it creates "testchild-ran" in the current folder: proof that it was run.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>
#endif

namespace {

// The words as UTF-8, however the system hands them over.
std::vector<std::string> words(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  int n = 0;
  wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) {
    int len = WideCharToMultiByte(CP_UTF8, 0, w[i], -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(len), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w[i], -1, s.data(), len, nullptr, nullptr);
    s.pop_back();
    out.push_back(s);
  }
  LocalFree(w);
  return out;
#else
  return std::vector<std::string>(argv + 1, argv + argc);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> w = words(argc, argv);
  if (w.empty()) {
    std::ofstream("testchild-ran") << "ran\n";
    return 0;
  }
  for (std::size_t i = 0; i < w.size(); ++i) {
    const std::string& a = w[i];
    auto next = [&]() -> std::string { return i + 1 < w.size() ? w[++i] : std::string(); };
    if (a == "args") {
      for (++i; i < w.size(); ++i) std::printf("[%s]\n", w[i].c_str());
      return 0;
    } else if (a == "out") {
      std::string t = next();
      std::fwrite(t.data(), 1, t.size(), stdout);
      std::fflush(stdout);
    } else if (a == "err") {
      std::string t = next();
      std::fwrite(t.data(), 1, t.size(), stderr);
      std::fflush(stderr);
    } else if (a == "cat") {
      char buf[65536];
      while (std::size_t n = std::fread(buf, 1, sizeof buf, stdin)) std::fwrite(buf, 1, n, stdout);
      std::fflush(stdout);
    } else if (a == "zeros-err") {
      std::string zeros(std::stoul(next()), '\0');
      std::fwrite(zeros.data(), 1, zeros.size(), stderr);
      std::fflush(stderr);
    } else if (a == "touch") {
      std::ofstream(next()) << "x";
    } else if (a == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoul(next())));
    } else if (a == "exit") {
      std::fflush(stdout);
      return std::stoi(next());
    } else {
      std::fprintf(stderr, "testchild: unknown action %s\n", a.c_str());
      return 100;
    }
  }
  return 0;
}
