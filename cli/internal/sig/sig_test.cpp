#include "sig/sig.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace gorva::sig {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Opened once; waits are bounded so that no test thread outlives its test for long.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(Hold, Counts) {
  EXPECT_FALSE(Held());
  Hold();
  Hold();
  Release();
  EXPECT_TRUE(Held());
  Release();
  EXPECT_FALSE(Held());
}

TEST(RunInterruptible, ReturnsTheWorksCode) {
  EXPECT_EQ(RunInterruptible([] { return 7; }), 7);
  EXPECT_EQ(RunInterruptible([] {
              std::this_thread::sleep_for(50ms);
              return 0;
            }),
            0);
}

TEST(RunInterruptible, InterruptEndsAtOnceWithoutTheWork) {
  auto release = std::make_shared<Gate>();
  auto finished = std::make_shared<Gate>();
  auto start = Clock::now();
  int code = RunInterruptible([release, finished] {
    raise(SIGINT);
    release->wait(5s);
    finished->open();
    return 0;
  });
  EXPECT_EQ(code, 130);
  EXPECT_LT(Clock::now() - start, 1s);
  release->open();
  EXPECT_TRUE(finished->wait(5s));
}

TEST(RunInterruptible, HeldInterruptsAreIgnored) {
  Hold();
  int code = RunInterruptible([] {
    raise(SIGINT);
    std::this_thread::sleep_for(100ms);
    raise(SIGINT);
    std::this_thread::sleep_for(100ms);
    return 5;
  });
  Release();
  EXPECT_EQ(code, 5);
}

TEST(RunInterruptible, FirstInterruptAfterTheHoldEnds) {
  auto release = std::make_shared<Gate>();
  auto finished = std::make_shared<Gate>();
  Hold();
  int code = RunInterruptible([release, finished] {
    raise(SIGINT);
    std::this_thread::sleep_for(100ms);
    Release();
    raise(SIGINT);
    release->wait(5s);
    finished->open();
    return 0;
  });
  EXPECT_EQ(code, 130);
  EXPECT_FALSE(Held());
  release->open();
  EXPECT_TRUE(finished->wait(5s));
}

void customHandler(int) {}

// The mask of ignored signals that a child of this process starts with.
unsigned long childIgnored() {
  FILE* f = popen("grep SigIgn /proc/self/status", "r");
  if (!f) return ~0UL;
  char line[128] = {};
  if (!fgets(line, sizeof line, f)) line[0] = 0;
  pclose(f);
  return std::stoul(std::string(line).substr(std::string("SigIgn:").size()), nullptr, 16);
}

TEST(RunInterruptible, DispositionComesBack) {
  using Handler = void (*)(int);
  for (Handler before : {SIG_IGN, &customHandler, SIG_DFL}) {
    SCOPED_TRACE(before == SIG_IGN ? "ignored" : before == SIG_DFL ? "default" : "handler");
    struct sigaction sa {};
    sa.sa_handler = before;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &sa, nullptr), 0);

    unsigned long ignored = ~0UL;
    EXPECT_EQ(RunInterruptible([&] {
                ignored = childIgnored();
                return 0;
              }),
              0);
    // Even when this process ignored it, a child started meanwhile stops on Ctrl-C.
    EXPECT_EQ(ignored & (1UL << (SIGINT - 1)), 0UL);

    struct sigaction now {};
    ASSERT_EQ(sigaction(SIGINT, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, before);
  }
}

}  // namespace
}  // namespace gorva::sig
