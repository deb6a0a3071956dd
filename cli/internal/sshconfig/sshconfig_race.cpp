// One of many processes that the test starts at once over the same home folder: it writes the
// block of its account, refreshes the file and names the account's VMs.
#include <cstdio>

#include "common/env.hpp"
#include "sshconfig.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: sshconfig_race HOME ACCOUNT KEY\n");
    return 2;
  }
  gorva::common::Setenv("HOME", argv[1]);
  namespace s = gorva::sshconfig;
  auto written = s::Write(argv[2], "gorva.cloud", "ssh.gorva.cloud", argv[3], "");
  if (!written) {
    std::fprintf(stderr, "write: %s\n", written.error().c_str());
    return 1;
  }
  if (auto r = s::Refresh(""); !r) {
    std::fprintf(stderr, "refresh: %s\n", r.error().c_str());
    return 1;
  }
  if (auto n = s::NameVMs(argv[2], {"web2", "web1"}, ""); n.err) {
    std::fprintf(stderr, "name: %s\n", n.err->c_str());
    return 1;
  }
  return 0;
}
