/*
 * Tells from a descriptor's device type whether it counts as a terminal, and switches echo by
 * running stty through the caller's runner.
 */
#include "terminal.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace gorva::app {

bool isTerminalFile(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  struct stat null {};
  if (stat("/dev/null", &null) != 0) return true;
  // Device and inode together identify a file, so a descriptor redirected from /dev/null is
  // recognised without its path.
  return !(st.st_dev == null.st_dev && st.st_ino == null.st_ino);
}

bool stdinIsTerminal() { return isTerminalFile(STDIN_FILENO); }

std::optional<std::string> noEcho(const proc::Runner& run, bool off) {
  proc::Command cmd;
  cmd.program = "stty";
  cmd.args = {off ? "-echo" : "echo"};
  cmd.collect = false;
  proc::Outcome o = run(cmd);
  if (o.startError) return *o.startError;
  if (!o.ok()) return "stty failed";
  return std::nullopt;
}

}  // namespace gorva::app
