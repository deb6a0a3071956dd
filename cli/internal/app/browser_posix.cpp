/*
 * Starts the opener with posix_spawn, its streams on the null device and its signals reset, and
 * leaves the waiting to a detached thread, so the caller goes on at once. Any failure just
 * returns, since the launcher reports nothing.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "browser.hpp"
#include "proc/proc.hpp"

extern char** environ;

namespace gorva::app {

std::vector<std::string> openerCommand(const std::string& url) {
#if defined(__APPLE__)
  return {"open", url};
#else
  return {"xdg-open", url};
#endif
}

void launchDetached(const std::string& program, const std::vector<std::string>& args) {
  auto path = proc::LookPath(program);
  if (!path) return;
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  // These pointers lead into words, which must stay unchanged until posix_spawn returns.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own: a Ctrl-C that ends the login must not close the browser it started.
  posix_spawnattr_setpgroup(&attr, 0);
  // Ignored signals and the signal mask pass on to a new program, so SIGINT and SIGPIPE go back to
  // their defaults and nothing stays blocked.
  sigset_t def, none;
  sigemptyset(&def);
  sigaddset(&def, SIGINT);
  sigaddset(&def, SIGPIPE);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setsigmask(&attr, &none);
  // Without its flag here, a group, default set or mask set above has no effect.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path->c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return;
  try {
    // The thread copies pid, as this function returns before the child ends.
    std::thread([pid] {
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to reap it: it stays a zombie until this short-lived process ends.
  }
}

}  // namespace gorva::app
