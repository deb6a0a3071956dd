/*
 * Checks that RunInterruptible returns its work's code, or 130 when an interrupt arrives that no
 * Hold keeps off. The interrupts are real ones, a raised SIGINT or a console event, sent from
 * inside the work. An interrupted call leaves its work running, so those tests share gates with it
 * and open one afterwards to let it finish. The last two tests check, each on its platform, that
 * the handling from before comes back.
 */
#include "sig/sig.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <atomic>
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
  // The flag changes under the lock, so a waiter cannot check it, miss the change and then sleep
  // through the notify.
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // True as soon as the gate is open, at once if it already was; false when the limit passes
  // first.
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A Ctrl-C for this process, as the keyboard would send it.
void sendInterrupt() {
#ifdef _WIN32
  // A console of our own, so that the event reaches nobody else (not the runner of the tests).
  static bool alone = [] {
    // A process has at most one console, so the inherited one must go before AllocConsole can
    // succeed.
    FreeConsole();
    bool ok = AllocConsole() != 0;
    // A null handler with FALSE clears the ignore-Ctrl-C state that a process can inherit from its
    // parent.
    SetConsoleCtrlHandler(nullptr, FALSE);
    return ok;
  }();
  ASSERT_TRUE(alone) << "no console for the test";
  // Group 0 means every process on this console, hence the private one.
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
#else
  raise(SIGINT);
#endif
}

TEST(Hold, Counts) {
  EXPECT_FALSE(Held());
  Hold();
  Hold();
  Release();
  // Two holds need two releases, so one Release still leaves it held.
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
  // The gates are captured by value because the work still uses them after the call has returned.
  int code = RunInterruptible([release, finished] {
    sendInterrupt();
    release->wait(5s);
    finished->open();
    return 0;
  });
  // 130 is the shell's convention for a stop by Ctrl-C: 128 plus SIGINT, which is 2.
  EXPECT_EQ(code, 130);
  // The work blocks on its gate for up to 5 s, so a return within 1 s shows that the call did not
  // wait for it.
  EXPECT_LT(Clock::now() - start, 1s);
  release->open();
  EXPECT_TRUE(finished->wait(5s));
}

TEST(RunInterruptible, HeldInterruptsAreIgnored) {
  Hold();
  int code = RunInterruptible([] {
    sendInterrupt();
    // Gives the interrupt time to be handled while the hold is still on.
    std::this_thread::sleep_for(100ms);
    sendInterrupt();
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
    sendInterrupt();
    std::this_thread::sleep_for(100ms);
    Release();
    sendInterrupt();
    release->wait(5s);
    finished->open();
    return 0;
  });
  EXPECT_EQ(code, 130);
  EXPECT_FALSE(Held());
  release->open();
  EXPECT_TRUE(finished->wait(5s));
}

#ifndef _WIN32
void customHandler(int) {}

// The mask of ignored signals that a child of this process starts with.
unsigned long childIgnored() {
  FILE* f = popen("grep SigIgn /proc/self/status", "r");
  if (!f) return ~0UL;
  char line[128] = {};
  if (!fgets(line, sizeof line, f)) line[0] = 0;
  pclose(f);
  // Signal n is bit n - 1 of the hex mask, so an ignored SIGINT shows as 0x2.
  return std::stoul(std::string(line).substr(std::string("SigIgn:").size()), nullptr, 16);
}
#endif

TEST(RunInterruptible, DispositionComesBack_LinuxOnly_Signals) {
#ifdef _WIN32
  GTEST_SKIP() << "signal dispositions and /proc; RunInterruptible.HandlerComesOff_WindowsOnly is the twin";
#else
  using Handler = void (*)(int);
  for (Handler before : {SIG_IGN, &customHandler, SIG_DFL}) {
    SCOPED_TRACE(before == SIG_IGN ? "ignored" : before == SIG_DFL ? "default" : "handler");
    struct sigaction sa {};
    sa.sa_handler = before;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &sa, nullptr), 0);

    // All bits set, so the check below fails if the work never fills it in.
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
#endif
}

TEST(RunInterruptible, HandlerComesOff_WindowsOnly) {
#ifndef _WIN32
  GTEST_SKIP() << "console control handlers are Windows' own";
#else
  static std::atomic<int> seen{0};
  PHANDLER_ROUTINE before = [](DWORD type) -> BOOL {
    if (type == CTRL_C_EVENT) seen.fetch_add(1);
    return TRUE;
  };
  // Handlers run newest first, so one left over from RunInterruptible would take the event before
  // this one.
  ASSERT_TRUE(SetConsoleCtrlHandler(before, TRUE));
  EXPECT_EQ(RunInterruptible([] { return 0; }), 0);
  sendInterrupt();
  // Ours is gone again: the Ctrl-C reaches the handler from before.
  for (int i = 0; i < 500 && seen.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(seen.load(), 1);
  SetConsoleCtrlHandler(before, FALSE);
#endif
}

}  // namespace
}  // namespace gorva::sig
