#pragma once
// The harness's platform part: children with an explicit environment, and sockets.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "harness.hpp"

namespace gorva::e2e::detail {

struct Started {
  int pid = -1;
  int out = -1;  // the read end of the child's standard output
};

// Starts the program with env plus PATH, standard input from /dev/null, standard output into a
// pipe and standard error shared with this process (so its complaints show in the test log).
Started startChild(const std::string& program, const std::vector<std::string>& args, const Env& env);

// Up to n lines that the child writes, within the timeout; fewer when it ends or the time is up.
std::vector<std::string> readLines(int fd, std::size_t n, std::chrono::milliseconds timeout);

// Sends the signal, waits up to grace for the exit, then kills the child's process group.
// The exit status, or -1 when a signal ended it.
int stopChild(int pid, int signal, std::chrono::milliseconds grace);

void closeFd(int fd);

std::string makeTempDir();

}  // namespace gorva::e2e::detail
