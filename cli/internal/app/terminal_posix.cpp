#include "terminal.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace gorva::app {

bool isTerminalFile(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  struct stat null {};
  if (stat("/dev/null", &null) != 0) return true;
  return !(st.st_dev == null.st_dev && st.st_ino == null.st_ino);
}

bool stdinIsTerminal() { return isTerminalFile(STDIN_FILENO); }

std::optional<std::string> noEcho(const proc::Runner& run, bool off) {
  proc::Spec spec;
  spec.program = "stty";
  spec.args = {off ? "-echo" : "echo"};
  spec.collect = false;
  proc::Outcome o = run(spec);
  if (o.startError) return *o.startError;
  if (!o.ok()) return "stty failed";
  return std::nullopt;
}

}  // namespace gorva::app
