#include <gtest/gtest.h>

#include "harness.hpp"

namespace gorva::e2e {
namespace {

TEST(SimStart, AnnouncesAndStops) {
  Sim sim;
  EXPECT_FALSE(sim.url().empty());
}

}  // namespace
}  // namespace gorva::e2e
