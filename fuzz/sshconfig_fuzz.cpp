// Random tenant and VM names from "the service" and random existing gorva.conf and config texts.
// Input: fields split at NUL: gorva.conf, config, domain, gateway, tenants and VMs (each split at
// \x01), flags (bit 0: Windows). The result must parse back to the same blocks, and every line of
// the files must come from the old texts or from a block of valid names.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "common/text.hpp"
#include "sshconfig/sshconfig.hpp"

namespace {

namespace fs = std::filesystem;
namespace sc = gorva::sshconfig;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "sshconfig fuzz: %s\n", what);
    std::abort();
  }
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i)
    if (i == s.size() || s[i] == sep) {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

std::optional<std::string> slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::set<std::string> lines(std::string_view text) {
  std::vector<std::string> all = split(text, '\n');
  return {all.begin(), all.end()};
}

// The line ends as the managed file's reader makes them.
std::string lf(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i] == '\r' ? '\n' : text[i];
  }
  return out;
}

// The home folder of this process's runs, made by each run and removed at its end.
const fs::path& home() {
  static const fs::path dir = [] {
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path d = base / ("gorva-sshconfig-fuzz-" + std::to_string(::getpid()));
    ::setenv("HOME", d.c_str(), 1);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> f = split(std::string_view(reinterpret_cast<const char*>(data), size), '\0');
  f.resize(7);
  const std::string &managedText = f[0], &configText = f[1], &domain = f[2], &gateway = f[3];
  std::vector<std::string> tenants = split(f[4], '\x01'), vms = split(f[5], '\x01');
  if (tenants.size() > 6 || vms.size() > 8) return 0;
  sc::Options opts{.windows = !f[6].empty() && (f[6][0] & 1)};

  fs::path ssh = home() / ".ssh";
  fs::remove_all(ssh);
  fs::create_directories(ssh);
  fs::path managed = ssh / "gorva.conf", config = ssh / "config";
  if (!managedText.empty()) put(managed, managedText);
  if (!configText.empty()) put(config, configText);
  std::string key = (ssh / "id_ed25519").string();

  // Blocks of an older form are brought up to date first; what follows must not invent lines.
  check(bool(sc::Refresh("", opts)), "refresh of the old text failed");
  std::string before = slurp(managed).value_or("");

  std::string includeRel = "Include ~/.ssh/gorva.conf", includeFull = "Include " + managed.string();
  bool hadInclude = false;
  for (const std::string& line : split(configText, '\n'))
    if (gorva::common::TrimSpace(line) == includeRel || gorva::common::TrimSpace(line) == includeFull) hadInclude = true;

  std::vector<std::string> written;
  for (const std::string& t : tenants) {
    bool valid = sc::ValidName(t) && sc::ValidName(domain) && sc::ValidName(gateway);
    auto w = sc::Write(t, domain, gateway, key, "", opts);
    check(bool(w) == valid, "Write took an invalid name or refused a valid one");
    if (w) written.push_back(t);
  }
  for (const std::string& t : written) check(!sc::NameVMs(t, vms, "", opts).err, "NameVMs failed");

  std::string after = slurp(managed).value_or("");
  std::string configAfter = slurp(config).value_or("");
  if (written.empty()) {
    check(after == before, "gorva.conf changed without a valid name");
    check(configAfter == configText, "config changed without a valid name");
  } else if (!hadInclude) {
    check(configAfter == includeRel + "\n" + (configText.empty() ? "" : "\n" + configText), "Include line");
  } else {
    check(configAfter == configText, "a second Include line");
  }

  check(bool(sc::Refresh("", opts)) && slurp(managed).value_or("") == after, "blocks are not in the current form");
  std::vector<std::string> accounts = sc::Accounts("");
  for (const std::string& t : written)
    check(std::count(accounts.begin(), accounts.end(), t) == 1, "a written account has not exactly one block");

  sc::Removed removed = sc::Remove("", opts);
  check(!removed.err, "Remove failed");
  check(sc::Accounts("").empty(), "a block is left after Remove");
  if (!hadInclude) check(slurp(config).value_or("") == configText, "config not given back byte for byte");

  // Each written account's block must stand in the file exactly as a fresh write makes it.
  std::set<std::string> allowed = lines(lf(before));
  allowed.insert("");
  for (const std::string& t : written) {
    fs::remove(managed);
    check(sc::Write(t, domain, gateway, key, "", opts) && !sc::NameVMs(t, vms, "", opts).err, "fresh write");
    std::string fresh = slurp(managed).value_or("");
    std::size_t at = after.find(fresh);
    check(at != std::string::npos && (at == 0 || after[at - 1] == '\n'), "a block does not parse back");
    for (const std::string& line : lines(fresh)) allowed.insert(line);
  }
  for (const std::string& line : lines(lf(after)))
    if (!allowed.contains(line)) {
      std::fprintf(stderr, "line: %s\n", line.c_str());
      check(false, "a line from nowhere");
    }
  fs::remove_all(home());
  return 0;
}
