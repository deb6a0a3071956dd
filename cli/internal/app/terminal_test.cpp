#include "terminal.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "testkit.hpp"

namespace gorva::app {
namespace {

#ifdef _WIN32
constexpr const char* nullDevice = "NUL";
#else
constexpr const char* nullDevice = "/dev/null";
#endif

// A terminal is a character device other than the null device: the null device and a plain file
// are not (a console or a tty is, which no test here has).
TEST(Terminal, NullDeviceAndFilesAreNotTerminals) {
  std::FILE* null = std::fopen(nullDevice, "r");
  ASSERT_NE(null, nullptr);
  EXPECT_FALSE(isTerminalFile(fileno(null)));
  std::fclose(null);

  testkit::TempDir dir;
  std::ofstream(dir.path() / "plain") << "x";
  std::FILE* plain = std::fopen((dir.path() / "plain").string().c_str(), "r");
  ASSERT_NE(plain, nullptr);
  EXPECT_FALSE(isTerminalFile(fileno(plain)));
  std::fclose(plain);

  EXPECT_FALSE(isTerminalFile(-1));
}

}  // namespace
}  // namespace gorva::app
