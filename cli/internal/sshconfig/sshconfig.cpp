/*
 * Keeps the account blocks of the managed OpenSSH file and the Include line that pulls it into the
 * user's config. The calls that change the managed file read it whole, find the blocks by their
 * marker lines, build the new text in memory and write it in one atomic step. Nothing is
 * remembered between calls: the blocks themselves are the record, and the key path, gateway and VM
 * names are parsed back out of them when a block is built again. The form that accountBlock writes
 * and the form that findBlocks, vmNames and again read must therefore change together.
 */
#include "sshconfig.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/fs.hpp"
#include "common/render.hpp"
#include "common/text.hpp"
#include "platform.hpp"

namespace gorva::sshconfig {

namespace {

// findBlocks, accountBlock and replaceBlock all match these exact texts, so a changed marker would
// leave the blocks in existing files unrecognised.
constexpr std::string_view startMarker = "# >>> gorva account ";
constexpr std::string_view endMarker = "# <<< gorva account ";
const std::string managedName = "gorva.conf";
const std::string knownHostsName = "gorva_known_hosts";
const std::string clipboardName = "gorva_clipboard.sock";
constexpr auto npos = std::string_view::npos;

// Goes left to right and never looks again at text it has put in, so turning "%" into "%%" comes
// to an end. The text to replace must not be empty: find would then match at the same place
// forever.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t i = 0;
  for (std::size_t j; (j = s.find(from, i)) != npos; i = j + from.size()) {
    out.append(s, i, j - i);
    out += to;
  }
  out.append(s, i);
  return out;
}

std::string folderOr(const std::string& folder) { return folder.empty() ? Dir() : folder; }

// The text cut after each LF; each piece keeps its LF.
std::vector<std::string_view> pieces(std::string_view text) {
  // The pieces are views into the caller's text, which must outlive them. Joined they give the
  // text back: "a\nb" gives "a\n" and "b", and empty text gives none.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    std::size_t n = lf == npos ? text.size() : lf + 1;
    out.push_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

std::string_view withoutLF(std::string_view piece) {
  if (piece.ends_with('\n')) piece.remove_suffix(1);
  return piece;
}

bool atLineStart(std::string_view text, std::size_t pos) { return pos == 0 || text[pos - 1] == '\n'; }

// The next occurrence of what at the start of a line, at or after pos.
std::size_t findLine(std::string_view text, std::string_view what, std::size_t pos) {
  while ((pos = text.find(what, pos)) != npos && !atLineStart(text, pos)) ++pos;
  return pos;
}

// One account block as findBlocks saw it. The offsets hold only for the text that was searched,
// while the strings are copies.
struct block {
  std::size_t start = 0;
  std::size_t end = 0;  // just past the end marker's LF
  std::string account;
  std::string domain;
  std::string names;  // the extra host names, each after one blank
  std::string body;   // the lines between the Host line and the end marker
};

// The file with its line ends made LF; nullopt when it does not exist.
std::expected<std::optional<std::string>, std::string> readText(const std::string& path) {
  auto r = common::ReadFile(path);
  // CRLF goes first; the other way round, each CRLF would become two LFs.
  if (r && *r) **r = replaceAll(replaceAll(**r, "\r\n", "\n"), "\r", "\n");
  return r;
}

// Markers count only at the start of a line, as replaceBlock sees them, so that text of the user
// that merely mentions a marker never swallows the block after it.
std::vector<block> findBlocks(std::string_view text) {
  std::vector<block> out;
  std::size_t pos = 0;
  while ((pos = findLine(text, startMarker, pos)) != npos) {
    std::size_t start = pos;
    // Set before the checks, so that each continue below resumes just past this marker's start and
    // a malformed block cannot hide a good one after it.
    pos = start + 1;
    std::size_t lf1 = text.find('\n', start);
    if (lf1 == npos) break;
    std::string_view first = text.substr(start + startMarker.size(), lf1 - start - startMarker.size());
    // The account ends at the colon. Write lets no blank into an account name, so a name with one
    // did not come from there and the line is passed over.
    std::size_t colon = first.find(':');
    if (colon == npos) continue;
    std::string account(first.substr(0, colon));
    if (account.empty() || account.find_first_of(" \t") != npos) continue;
    std::size_t lf2 = text.find('\n', lf1 + 1);
    if (lf2 == npos) break;
    std::string_view second = text.substr(lf1 + 1, lf2 - lf1 - 1);
    // For account acme, "Host *.acme.example.com web1.acme.example.com" gives the domain
    // example.com and the names " web1.acme.example.com", with the leading blank kept.
    std::string host = "Host *." + account + ".";
    if (!second.starts_with(host)) continue;
    std::string_view rest = second.substr(host.size());
    std::string_view domain = rest.substr(0, rest.find(' '));
    if (domain.empty()) continue;
    // The LF belongs to the searched text, so the end marker of acme2 does not close a block of
    // acme. An end marker on a last line without LF does not count.
    std::string endLine = std::string(endMarker) + account + "\n";
    std::size_t e = findLine(text, endLine, lf2 + 1);
    if (e == npos) continue;
    out.push_back({start, e + endLine.size(), account, std::string(domain), std::string(rest.substr(domain.size())),
                   std::string(text.substr(lf2 + 1, e - lf2 - 1))});
    // Goes on behind the block, so that marker lines inside its body are not taken for further
    // blocks.
    pos = out.back().end;
  }
  return out;
}

// Undoes what accountBlock appended: for acme and example.com, web1.acme.example.com gives web1.
// Words with another ending are dropped, and so are the empty ones that leading or doubled blanks
// produce.
std::vector<std::string> vmNames(const block& b) {
  std::string suffix = "." + b.account + "." + b.domain;
  std::vector<std::string> out;
  std::string_view names = b.names;
  while (!names.empty()) {
    std::size_t blank = names.find(' ');
    std::string_view word = names.substr(0, blank);
    names.remove_prefix(blank == npos ? names.size() : blank + 1);
    if (word.ends_with(suffix)) out.emplace_back(word.substr(0, word.size() - suffix.size()));
  }
  return out;
}

// std::unique drops only equal neighbours, hence the sort. The fixed order also gives the same
// block for the same names in any order, so that a rewrite that changes nothing compares equal.
std::vector<std::string> sortedUnique(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// OpenSSH reads a backslash inside quotes as an escape and gives up on the whole file at a stray
// double quote, so a path with either (or a line break) cannot go into a setting.
bool quotable(std::string_view path) {
  return std::none_of(path.begin(), path.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return c == '"' || c == '\\' || u < 0x20 || u == 0x7f;
  });
}

// OpenSSH expands percent tokens in these settings.
std::string quotedPath(std::string_view path) { return "\"" + replaceAll(path, "%", "%%") + "\""; }

// Builds a whole block from start marker to end marker, with a final LF. The result is nullopt
// when a path cannot be put in quotes; Write reports that, while again keeps the old block. The
// account, domain and gateway go in unquoted and are not checked here: Write checks them first,
// and again passes on what it parsed.
std::optional<std::string> accountBlock(const std::string& account, const std::string& domain,
                                        const std::string& gateway, std::string key, const std::string& folder,
                                        const std::vector<std::string>& names, bool windows) {
  std::string known = common::JoinPath(folder, knownHostsName);
  if (windows) {
    // Must come before the quotable check, which refuses backslashes: C:\keys\id becomes
    // C:/keys/id and passes.
    key = replaceAll(key, "\\", "/");
    known = replaceAll(known, "\\", "/");
  }
  std::string clipboard = common::JoinPath(folder, clipboardName);
  // The clipboard path counts only off Windows, since only there is it written into the block.
  if (!quotable(key) || !quotable(known) || (!windows && !quotable(clipboard))) return std::nullopt;
  // The wildcard already matches each VM of the account. The full names after it match nothing
  // more, but they are where vmNames finds the list again on the next rewrite.
  std::string host = "Host *." + account + "." + domain;
  for (const std::string& n : sortedUnique(names)) host += " " + n + "." + account + "." + domain;
  // again looks up the IdentityFile and HostKeyAlias lines by their exact indent and keyword, so
  // those two cannot change form on their own.
  std::vector<std::string> lines = {
      fmt::format("{}{}: gorva login writes this block again", startMarker, account),
      host,
      "    User gorva",
      "    IdentityFile " + quotedPath(key),
      "    IdentitiesOnly yes",
      "    UserKnownHostsFile " + quotedPath(known),
      "    HostKeyAlias " + gateway,
      "    StrictHostKeyChecking accept-new",
      "    ServerAliveInterval 30",
      "    ProxyCommand " + ProxyCommand(key, gateway, known, windows),
  };
  if (!windows) {
    // Connections to the socket on the VM are carried back to the local one in the SSH folder.
    lines.push_back("    RemoteForward /tmp/gorva-clipboard.sock " + quotedPath(clipboard));
    // OpenSSH runs a LocalCommand only when this is set.
    lines.push_back("    PermitLocalCommand yes");
    lines.push_back("    LocalCommand gorva clipboard serve 2>/dev/null");
  }
  lines.push_back(std::string(endMarker) + account);
  return common::Join(lines, "\n") + "\n";
}

// Drops the account's old block (or an unmatched start marker line of it) and puts the new block
// at the end, one empty line after the rest.
std::string replaceBlock(std::string_view text, const std::string& account, const std::string& newBlock) {
  // The colon closes the name, so that acme does not match the start marker of acme2.
  std::string start = std::string(startMarker) + account + ":";
  std::string end = std::string(endMarker) + account;
  std::vector<std::string_view> ps = pieces(text);
  // The last end marker tells whether a start marker still has a partner below it. Without one
  // only the marker line itself is dropped; skipping on would lose the rest of the file, which may
  // be the user's text.
  std::size_t lastEnd = npos;
  for (std::size_t i = 0; i < ps.size(); ++i)
    if (withoutLF(ps[i]) == end) lastEnd = i;
  std::string kept;
  bool skipping = false;
  for (std::size_t i = 0; i < ps.size(); ++i) {
    std::string_view p = ps[i];
    if (skipping) {
      if (withoutLF(p) == end) skipping = false;
      continue;
    }
    if (p.starts_with(start)) {
      skipping = lastEnd != npos && lastEnd > i;
      continue;
    }
    kept += p;
  }
  while (kept.ends_with('\n')) kept.pop_back();
  // The rest has lost its trailing LFs by now, so repeated calls do not pile up empty lines.
  return kept.empty() ? newBlock : kept + "\n\n" + newBlock;
}

// The prefix includes the indent, and the first line that has it wins. The value is a view into
// the body.
std::optional<std::string_view> lineValue(std::string_view body, std::string_view prefix) {
  for (std::string_view line : pieces(body)) {
    line = withoutLF(line);
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
  return std::nullopt;
}

// The block in the current form; its own text when it was edited out of shape.
std::string again(std::string_view text, const block& b, const std::string& folder,
                  const std::optional<std::vector<std::string>>& names, bool windows) {
  std::string_view own = text.substr(b.start, b.end - b.start);
  auto identity = lineValue(b.body, "    IdentityFile ");
  auto alias = lineValue(b.body, "    HostKeyAlias ");
  // The size check keeps a lone double quote from passing as both the opening and the closing one.
  if (!identity || !alias || identity->size() < 2 || !identity->starts_with('"') || !identity->ends_with('"') ||
      alias->find_first_of(" \t") != npos)
    return std::string(own);
  // Undoes quotedPath, so "/keys/50%%" becomes /keys/50% again. Without this, accountBlock would
  // double the percent signs once more at each rewrite.
  std::string key = replaceAll(identity->substr(1, identity->size() - 2), "%%", "%");
  auto fresh = accountBlock(b.account, b.domain, std::string(*alias), key, folder, names ? *names : vmNames(b),
                            windows);
  return fresh ? *fresh : std::string(own);
}

// For each block, the names it gets; nullopt keeps its own.
using chooser = std::function<std::optional<std::vector<std::string>>(const block&)>;

// Puts each block back where it stood and copies the text between blocks unchanged. Without blocks
// the result equals the input, which lets Refresh and NameVMs skip the write.
std::string rewrite(std::string_view text, const std::string& folder, const chooser& choose, bool windows) {
  std::string out;
  std::size_t pos = 0;
  for (const block& b : findBlocks(text)) {
    out += text.substr(pos, b.start - pos);
    out += again(text, b, folder, choose(b), windows);
    pos = b.end;
  }
  out += text.substr(pos);
  return out;
}

// Keeps the mode of the file it replaces; a new file is private.
std::expected<void, std::string> writePrivate(const std::string& path, const std::string& text) {
  return common::WriteFileAtomic(path, text, common::Mode(path).value_or(0600));
}

// Shortens a path below the home folder: with home /home/a, /home/a/.ssh/gorva.conf becomes
// ~/.ssh/gorva.conf. A separator must follow the home part, so /home/ab/x stays as it is, and so
// does the home folder itself.
std::string homeRelative(const std::string& path, bool windows) {
  auto sep = [windows](char c) { return c == '/' || (windows && c == '\\'); };
  std::string home = common::HomeDir();
  while (!home.empty() && sep(home.back())) home.pop_back();
  // A home of separators only, such as "/", has been trimmed to nothing by now and counts as no
  // home.
  if (home.empty() || path.size() <= home.size() || path.compare(0, home.size(), home) != 0 || !sep(path[home.size()]))
    return path;
  std::size_t i = home.size();
  while (i < path.size() && sep(path[i])) ++i;
  if (i == path.size()) return path;
  std::string rel = path.substr(i);
  if (windows) rel = replaceAll(rel, "\\", "/");
  return "~/" + rel;
}

// The two spellings of the Include line that count as gorva's. After trimming, the whole line must
// be equal to one of them, so an Include that also names other files is left alone.
struct includeForms {
  std::string relative;
  std::string full;
  bool matches(std::string_view line) const {
    line = common::TrimSpace(line);
    return line == relative || line == full;
  }
};

includeForms includeLines(const std::string& managed, bool windows) {
  std::string full = absolutePath(managed);
  return {"Include " + homeRelative(full, windows), "Include " + full};
}

// Does nothing when either spelling is already there, on whatever line, so repeated logins add no
// second one. A new line goes in front of everything else: OpenSSH takes the first value it finds
// for most settings, and an Include below a Host line would apply to that host only.
std::expected<void, std::string> ensureInclude(const std::string& configPath, const std::string& managed,
                                               bool windows) {
  // Read directly and not through readText, so that the line ends of the user's config stay as
  // they are.
  auto r = common::ReadFile(configPath);
  if (!r) return std::unexpected(r.error());
  std::string old = r->value_or("");
  includeForms forms = includeLines(managed, windows);
  for (std::string_view p : pieces(old))
    if (forms.matches(p)) return {};
  std::string text = forms.relative + "\n";
  if (!old.empty()) text += "\n" + old;
  return writePrivate(configPath, text);
}

// True when the line was there and the file has been written without it; false, with nothing
// written, when the file or the line is missing.
std::expected<bool, std::string> removeInclude(const std::string& configPath, const std::string& managed,
                                               bool windows) {
  auto r = common::ReadFile(configPath);
  if (!r) return std::unexpected(r.error());
  if (!*r) return false;
  includeForms forms = includeLines(managed, windows);
  std::vector<std::string_view> ps = pieces(**r);
  std::string kept;
  bool dropped = false;
  for (std::size_t i = 0; i < ps.size(); ++i) {
    if (forms.matches(ps[i])) {
      dropped = true;
      // The empty line that ensureInclude put after it.
      if (i == 0 && ps.size() > 1 && common::TrimSpace(ps[1]).empty()) ++i;
      continue;
    }
    kept += ps[i];
  }
  if (!dropped) return false;
  if (auto w = writePrivate(configPath, kept); !w) return std::unexpected(w.error());
  return true;
}

}  // namespace

std::string Dir() {
  std::string home = common::HomeDir();
  return common::JoinPath(home.empty() ? "." : home, ".ssh");
}

// No blank, line break, quote or percent sign gets through, which is what lets accountBlock write
// names without quotes.
bool ValidName(std::string_view name) {
  if (name.empty() || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

// The names are checked before anything on disk is touched. The Include line comes after the
// managed file, so a failed write there adds no Include for it; an error at the Include itself
// leaves the new block in place.
std::expected<std::string, std::string> Write(const std::string& account, const std::string& domain,
                                              const std::string& gateway, const std::string& keyPath,
                                              const std::string& folder, const Options& opts) {
  for (const std::string* name : {&account, &domain, &gateway})
    if (!ValidName(*name)) return std::unexpected(fmt::format("not a valid host name: {}", common::Repr(*name)));
  std::string dir = folderOr(folder);
  if (auto made = common::MakeDirs(dir, 0700); !made) return std::unexpected(made.error());
  std::string managed = common::JoinPath(dir, managedName);
  auto read = readText(managed);
  if (!read) return std::unexpected(read.error());
  std::string text = read->value_or("");
  std::vector<std::string> names;
  // Carries the VM names over from the account's old block, as the caller passes none. vmNames
  // cuts off the old domain and accountBlock appends the new one, so the names survive a change of
  // domain. With several blocks of one account the first gives the names, and replaceBlock then
  // drops them all.
  for (const block& b : findBlocks(text)) {
    if (b.account == account) {
      names = vmNames(b);
      break;
    }
  }
  // ssh must find the key from any folder.
  std::string key = resolvedPath(keyPath);
  auto fresh = accountBlock(account, domain, gateway, key, dir, names, opts.windows);
  if (!fresh)
    return std::unexpected(fmt::format(
        "OpenSSH cannot read the key path {} or the SSH folder {} in its settings: it holds a double quote, a "
        "backslash or a control character",
        common::Repr(key), common::Repr(dir)));
  if (auto w = writePrivate(managed, replaceBlock(text, account, *fresh)); !w) return std::unexpected(w.error());
  if (auto inc = ensureInclude(common::JoinPath(dir, "config"), managed, opts.windows); !inc)
    return std::unexpected(inc.error());
  return managed;
}

std::expected<void, std::string> Refresh(const std::string& folder, const Options& opts) {
  std::string dir = folderOr(folder);
  std::string managed = common::JoinPath(dir, managedName);
  auto read = readText(managed);
  if (!read) return std::unexpected(read.error());
  if (!*read) return {};
  std::string out = rewrite(**read, dir, [](const block&) { return std::nullopt; }, opts.windows);
  // Both sides have LF line ends, so a file that differs only in its CRs is not written.
  if (out == **read) return {};
  return writePrivate(managed, out);
}

std::vector<std::string> Accounts(const std::string& folder) {
  auto read = readText(common::JoinPath(folderOr(folder), managedName));
  std::vector<std::string> out;
  if (!read || !*read) return out;
  for (const block& b : findBlocks(**read)) out.push_back(b.account);
  return out;
}

// found tells whether the account has a block, even when the text was already right or the write
// failed. A missing file gives found = false and no error.
Named NameVMs(const std::string& account, const std::vector<std::string>& names, const std::string& folder,
              const Options& opts) {
  std::string dir = folderOr(folder);
  std::string managed = common::JoinPath(dir, managedName);
  auto read = readText(managed);
  if (!read) return {false, read.error()};
  if (!*read) return {};
  // An empty list is a valid request: the block then keeps only its wildcard.
  std::vector<std::string> valid;
  std::copy_if(names.begin(), names.end(), std::back_inserter(valid), [](const std::string& n) { return ValidName(n); });
  bool found = false;
  std::string out = rewrite(
      **read, dir,
      [&](const block& b) -> std::optional<std::vector<std::string>> {
        if (b.account != account) return std::nullopt;
        // Set from inside the chooser, which rewrite calls once for each block it finds.
        found = true;
        return valid;
      },
      opts.windows);
  if (out == **read) return {found, std::nullopt};
  auto w = writePrivate(managed, out);
  return {found, w ? std::nullopt : std::optional<std::string>(w.error())};
}

// Stops at the first error and returns it together with the paths already dealt with. The Include
// line goes first, so the config no longer points to the managed file when that is deleted.
Removed Remove(const std::string& folder, const Options& opts) {
  std::string dir = folderOr(folder);
  std::string config = common::JoinPath(dir, "config");
  std::string managed = common::JoinPath(dir, managedName);
  Removed out;
  auto inc = removeInclude(config, managed, opts.windows);
  if (!inc) return {{}, inc.error()};
  if (*inc) out.paths.push_back(config);

  // Only the blocks are gorva's: text of the user outside them stays, and the file goes only when
  // nothing else is left.
  auto read = readText(managed);
  if (!read) {
    out.err = read.error();
    return out;
  }
  if (*read) {
    const std::string& text = **read;
    std::vector<block> blocks = findBlocks(text);
    // Collects the text outside the blocks. If it is blank the file goes, even when it held no
    // block; if not, the file is written only when there was a block to cut.
    std::string rest;
    std::size_t pos = 0;
    for (const block& b : blocks) {
      rest += text.substr(pos, b.start - pos);
      pos = b.end;
    }
    rest += text.substr(pos);
    if (common::TrimSpace(rest).empty()) {
      auto gone = common::RemoveFile(managed);
      if (!gone) {
        out.err = gone.error();
        return out;
      }
      if (*gone) out.paths.push_back(managed);
    } else if (!blocks.empty()) {
      while (rest.ends_with('\n')) rest.pop_back();
      if (auto w = writePrivate(managed, rest + "\n"); !w) {
        out.err = w.error();
        return out;
      }
      out.paths.push_back(managed);
    }
  }

  std::string known = common::JoinPath(dir, knownHostsName);
  auto gone = common::RemoveFile(known);
  if (!gone) {
    out.err = gone.error();
    return out;
  }
  if (*gone) out.paths.push_back(known);
  return out;
}

// Gives the command that ssh runs to reach a VM: a second ssh that logs in to the gateway and runs
// connect there with the VM's host name.
std::string ProxyCommand(const std::string& keyPath, const std::string& gateway, const std::string& knownHosts,
                         bool windows) {
  // The double quotes inside the UserKnownHostsFile argument are for OpenSSH, which would
  // otherwise split the path at a blank. The quoting for the shell comes on top of them below.
  const std::string args[] = {"ssh",
                              "-i",
                              keyPath,
                              "-o",
                              "IdentitiesOnly=yes",
                              "-o",
                              "UserKnownHostsFile=\"" + knownHosts + "\"",
                              "-o",
                              "StrictHostKeyChecking=accept-new",
                              "-o",
                              "AddKeysToAgent=yes",
                              "-o",
                              "LogLevel=ERROR",
                              "gorva@" + gateway,
                              "connect"};
  std::string out;
  // The outer ssh expands percent tokens in the whole value, so those inside arguments are doubled
  // and come out single again. The final %h is added afterwards and stays a token, which ssh
  // replaces with the target host.
  for (const std::string& a : args) out += replaceAll(windows ? WindowsQuote(a) : ShellQuote(a), "%", "%%") + " ";
  return out + "%h";
}

// Inside single quotes the shell takes everything literally except a single quote, so each of
// those closes the quoting, stands in double quotes and opens it again: it's becomes 'it'"'"'s'.
std::string ShellQuote(std::string_view s) {
  // Without the quotes an empty argument would vanish from the command line.
  if (s.empty()) return "''";
  constexpr std::string_view safe = "@%+=:,./-_";
  bool plain = std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || safe.find(c) != npos;
  });
  if (plain) return std::string(s);
  return "'" + replaceAll(s, "'", "'\"'\"'") + "'";
}

// Follows the rules by which Windows C programs split their command line, where backslashes are
// literal unless a double quote comes after them.
std::string WindowsQuote(std::string_view s) {
  if (s.empty()) return "\"\"";
  if (s.find_first_of(" \t\"") == npos) return std::string(s);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : s) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are held back until the next character shows what they mean. One backslash
    // before a double quote becomes three: two for itself and one to escape the quote. Before
    // other characters the number stays the same.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    out += c;
    backslashes = 0;
  }
  // Trailing backslashes are doubled, so that the closing quote is not taken for an escaped one.
  out.append(2 * backslashes, '\\');
  return out + "\"";
}

}  // namespace gorva::sshconfig
