/*
 * Parsing walks the command tree one level at a time. Parse hands each level to parseOwn, which
 * sorts its words into options and positionals, then uses the word it stopped at to pick the
 * subcommand for the next round. All levels write into one shared Result, and the first failure or
 * help request returns an Exit that discards it. Error texts take their command name from parent
 * links, so Link or Expanded must have run on the tree before parsing.
 */
#include "argv.hpp"

#include <fmt/printf.h>

#include <optional>
#include <string_view>

#include "common/render.hpp"
#include "common/text.hpp"
#include "help.hpp"

namespace gorva::argv {

namespace {

using Words = std::vector<std::string>;
using Done = std::expected<void, Exit>;

// "-" then digits and dots only: a value such as -5 or -1.5, never an option.
bool isNegativeNumber(std::string_view w) {
  // A lone "-" is too short to be a number, and isOptionLike rejects it too, so it ends up as a
  // positional word.
  if (w.size() < 2 || w[0] != '-') return false;
  for (char c : w.substr(1))
    if ((c < '0' || c > '9') && c != '.') return false;
  return true;
}

// "--" counts as option-like; before a level's "--" mark every other word is positional.
bool isOptionLike(std::string_view w) {
  return w.size() >= 2 && w[0] == '-' && !isNegativeNumber(w);
}

std::string displayName(const Arg& a) {
  if (a.kind == Positional) return a.Metavar.empty() ? a.Dest : a.Metavar;
  return common::Join(a.Flags, "/");
}

Exit fail(const Command& cmd, const std::string& message) {
  return Exit{2, UsageText(cmd) + fmt::sprintf("%s: error: %s\n", Prog(cmd), message)};
}

Exit missing(const Command& cmd, const Words& names) {
  return fail(cmd, fmt::sprintf("the following arguments are required: %s", common::Join(names, ", ")));
}

Exit invalidChoice(const Command& cmd, const std::string& name, std::string_view value, const Words& choices) {
  return fail(cmd, fmt::sprintf("argument %s: invalid choice: %s (choose from %s)", name, common::Repr(value),
                                common::Join(choices, ", ")));
}

// Looks up with find, since operator[] would need a mutable map and would add an entry.
bool given(const Result& r, const std::string& dest) {
  auto it = r.Given.find(dest);
  return it != r.Given.end() && it->second;
}

// The argument that a name selects, or nullptr when none does.
std::expected<const Arg*, Exit> matchFlag(const Command& cmd, std::string_view name) {
  if (name == "-h" || name == "--help") return &helpArg();
  for (const Arg& a : cmd.Args)
    for (const std::string& f : a.Flags)
      if (f == name) return &a;
  // Only long names may be abbreviated: "-l" never reaches "--lines".
  if (name.size() <= 2 || !common::HasPrefix(name, "--")) return nullptr;

  const Arg* found = nullptr;
  // Collects matching flags, not arguments, so two long flags of one argument that share the
  // prefix also count as ambiguous.
  Words matches;
  auto look = [&](const Arg& a) {
    for (const std::string& f : a.Flags)
      if (common::HasPrefix(f, "--") && common::HasPrefix(f, name)) {
        matches.push_back(f);
        found = &a;
      }
  };
  look(helpArg());
  for (const Arg& a : cmd.Args) look(a);
  if (matches.size() > 1)
    return std::unexpected(
        fail(cmd, fmt::sprintf("ambiguous option: %s could match %s", name, common::Join(matches, ", "))));
  return found;
}

// Checks everything before touching the Result. Check may turn one word into several values or
// none, as "claude,codex" becomes two, and Choices is then tested on each of those values.
Done store(const Command& cmd, const Arg& a, const std::string& raw, Result& r) {
  Words values;
  if (a.Check) {
    auto checked = a.Check(raw);
    if (!checked) return std::unexpected(fail(cmd, fmt::sprintf("argument %s: %s", displayName(a), checked.error())));
    values = std::move(*checked);
  } else {
    values.push_back(raw);
  }
  if (!a.Choices.empty())
    for (const std::string& v : values) {
      bool allowed = false;
      for (const std::string& c : a.Choices) allowed = allowed || c == v;
      if (!allowed) return std::unexpected(invalidChoice(cmd, displayName(a), v, a.Choices));
    }
  // The first use replaces whatever the slot holds; only later uses of a Repeat argument append.
  // Without Repeat the last use wins.
  bool& was = r.Given[a.Dest];
  Words& slot = r.Values[a.Dest];
  if (a.Repeat && was)
    slot.insert(slot.end(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
  else
    slot = std::move(values);
  was = true;
  return {};
}

// Deals words to positionals in declaration order. With name and an optional image, "web1 img
// extra" gives name=web1 and image=img, and "extra" goes to unknown.
Done assign(const Command& cmd, const std::vector<const std::string*>& words, Result& r) {
  std::size_t next = 0;
  Words absent;
  for (const Arg& a : cmd.Args) {
    if (a.kind != Positional) continue;
    if (next == words.size()) {
      if (!a.Optional) absent.push_back(displayName(a));
      continue;
    }
    // The check above guarantees one word, so the body may run before the condition; a Repeat
    // positional then takes all the rest.
    do {
      if (auto s = store(cmd, a, *words[next++], r); !s) return s;
    } while (a.Repeat && next < words.size());
  }
  if (!absent.empty()) return std::unexpected(missing(cmd, absent));
  for (; next < words.size(); ++next) r.unknown.push_back(*words[next]);
  return {};
}

// A default does not satisfy Required. It goes into Values without passing Check or Choices and
// leaves Given alone, so WasGiven stays false.
Done checkRequired(const Command& cmd, Result& r) {
  Words absent;
  for (const Arg& a : cmd.Args) {
    if (given(r, a.Dest)) continue;
    if (a.kind != Positional && a.Required) absent.push_back(common::Join(a.Flags, "/"));
    if (!a.Default.empty()) r.Values[a.Dest] = {a.Default};
  }
  if (!absent.empty()) return std::unexpected(missing(cmd, absent));
  return {};
}

// Parses one level from words[i]; gives the index of the first word handed to the next level, or
// words.size() when the level took them all.
std::expected<std::size_t, Exit> parseOwn(const Command& cmd, const Words& words, std::size_t i, Result& r) {
  // Positionals wait until the level ends, so options may stand between them, as in "a --yes b c".
  // The pointers refer into words, which must stay unchanged meanwhile.
  std::vector<const std::string*> positionals;
  bool mark = false;
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (mark || !isOptionLike(w)) {
      // At a level with subcommands the first positional word ends the level, and its index goes
      // back to Parse.
      if (!cmd.Subs.empty()) {
        if (auto s = assign(cmd, positionals, r); !s) return std::unexpected(s.error());
        return i;
      }
      positionals.push_back(&w);
      continue;
    }
    if (w == "--") {
      mark = true;
      continue;
    }

    std::string_view name = w;
    // Keeps "--region=", an explicit empty value, apart from "--region", which takes the next
    // word.
    std::optional<std::string_view> explicitValue;
    if (w[1] == '-') {
      if (auto eq = name.find('='); eq != std::string_view::npos) {
        explicitValue = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
    } else if (w.size() > 2) {
      // The word has over two characters, so rest is not empty: "-n7" gives 7 and "-n=8" gives 8.
      std::string_view rest = name.substr(2);
      if (rest.front() == '=') rest.remove_prefix(1);
      explicitValue = rest;
      name = name.substr(0, 2);
    }

    auto found = matchFlag(cmd, name);
    if (!found) return std::unexpected(found.error());
    const Arg* a = *found;
    // Compared by address, and ahead of the Flag branch, so "--help=x" still shows help. Later
    // words are not looked at, but an earlier error wins.
    if (a == &helpArg()) return std::unexpected(Exit{0, HelpText(cmd)});
    if (a == nullptr) {
      // Only this word is set aside. In "--tenant acme" with --tenant unknown, "acme" is then
      // handled as a positional word.
      r.unknown.push_back(w);
      continue;
    }
    if (a->kind == Flag) {
      if (explicitValue)
        return std::unexpected(fail(cmd, fmt::sprintf("argument %s: ignored explicit argument %s",
                                                      common::Join(a->Flags, "/"), common::Repr(*explicitValue))));
      r.Values[a->Dest] = {"true"};
      r.Given[a->Dest] = true;
      continue;
    }
    std::string value;
    if (explicitValue) {
      value = *explicitValue;
    } else {
      // "-5" and "-" pass as values, while "--" or "-x" counts as a missing value.
      if (i + 1 == words.size() || isOptionLike(words[i + 1]))
        return std::unexpected(
            fail(cmd, fmt::sprintf("argument %s: expected one argument", common::Join(a->Flags, "/"))));
      value = words[++i];
    }
    if (auto s = store(cmd, *a, value, r); !s) return std::unexpected(s.error());
  }
  // Runs before checkRequired, so missing positionals are reported ahead of missing options.
  if (auto s = assign(cmd, positionals, r); !s) return std::unexpected(s.error());
  if (auto s = checkRequired(cmd, r); !s) return std::unexpected(s.error());
  return words.size();
}

}  // namespace

// An empty string can mean no entry, an empty list or a stored empty value; Has tells the last
// from the others.
std::string Result::Str(const std::string& dest) const {
  auto it = Values.find(dest);
  return it == Values.end() || it->second.empty() ? std::string() : it->second.front();
}

bool Result::Has(const std::string& dest) const {
  auto it = Values.find(dest);
  return it != Values.end() && !it->second.empty();
}

bool Result::WasGiven(const std::string& dest) const { return given(*this, dest); }

std::string Result::Command() const { return common::Join(Path, " "); }

// One static instance, because parseOwn recognises help by its address.
const Arg& helpArg() {
  static const Arg help = [] {
    Arg a;
    a.kind = Flag;
    a.Dest = "help";
    a.Flags = {"-h", "--help"};
    a.Help = "show this help message and exit";
    return a;
  }();
  return help;
}

void Link(Command& cmd) {
  for (Command& sub : cmd.Subs) {
    sub.parent = &cmd;
    Link(sub);
  }
}

// The copied children still point to their old parent until Link runs. The heap allocation keeps
// those new links valid when the unique_ptr itself is moved.
std::unique_ptr<Command> Expanded(const Command& cmd) {
  auto full = std::make_unique<Command>(cmd);
  if (full->LazySubs) {
    full->Subs = full->LazySubs();
    full->LazySubs = nullptr;
  }
  Link(*full);
  return full;
}

std::string Prog(const Command& cmd) {
  std::string out = cmd.Name;
  for (const Command* p = cmd.parent; p != nullptr; p = p->parent) out = p->Name + " " + out;
  return out;
}

std::expected<Result, Exit> Parse(const Command& root, const std::vector<std::string>& words) {
  Result r;
  const Command* cur = &root;
  // Owns what cur points to; growth moves the pointers, not the commands. The Result holds copied
  // strings, so it outlives them.
  std::vector<std::unique_ptr<Command>> entered;  // lazy commands built on the way down
  std::size_t i = 0;
  for (;;) {
    auto next = parseOwn(*cur, words, i, r);
    if (!next) return std::unexpected(next.error());
    if (cur->Subs.empty()) break;
    // Words ran out before a subcommand was named.
    if (*next == words.size()) return std::unexpected(missing(*cur, {cur->SubMetavar}));
    const std::string& word = words[*next];
    const Command* sub = nullptr;
    for (const Command& s : cur->Subs)
      if (s.Name == word) {
        sub = &s;
        break;
      }
    if (sub == nullptr) {
      Words names;
      for (const Command& s : cur->Subs) names.push_back(s.Name);
      return std::unexpected(invalidChoice(*cur, cur->SubMetavar, word, names));
    }
    r.Path.push_back(word);
    // Only a chosen subcommand is expanded here, so the root must arrive with its Subs already
    // built.
    if (sub->LazySubs) {
      entered.push_back(Expanded(*sub));
      sub = entered.back().get();
    }
    cur = sub;
    i = *next + 1;
  }
  // Checked after the last level, so any error found within a level is reported first.
  if (!r.unknown.empty())
    return std::unexpected(fail(root, fmt::sprintf("unrecognized arguments: %s", common::Join(r.unknown, " "))));
  return r;
}

}  // namespace gorva::argv
