// The app tests on Windows: a fake ssh-keygen.exe (tests/windows) comes first on PATH, as the
// tests make keys and signatures through ssh-keygen and Wine cannot run OpenSSH's Linux one.

#include <gtest/gtest.h>

#include <filesystem>

#include "common/env.hpp"

namespace {

class FakeOpenSSH : public ::testing::Environment {
 public:
  void SetUp() override {
    // Absolute before any test changes the current folder (the build folder is on Wine's Z:).
    std::string bin = std::filesystem::absolute(GORVA_FAKEBIN).make_preferred().string();
    gorva::common::Setenv("PATH", bin + ";" + gorva::common::GetenvOr("PATH"));
  }
};

[[maybe_unused]] const auto* registered = ::testing::AddGlobalTestEnvironment(new FakeOpenSSH);

}  // namespace
