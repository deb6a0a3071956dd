/*
 * Builds the usage line and the full help page of a command as plain text, measured in bytes.
 * UsageText and HelpText take the width from COLUMNS and lay out the synopsis through usage().
 * HelpText then adds the description, paragraph by paragraph, and two item lists that share one
 * help column. Small helpers decide how one Arg looks in the synopsis and in the lists, and wrap()
 * breaks running text.
 */
#include "help.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "common/env.hpp"
#include "common/text.hpp"

namespace gorva::argv {

namespace {

struct helpItem {
  std::string invocation;
  std::string help;
  int indent = 2;
};

// Lengths are compared as signed numbers: a narrow terminal gives a width of 0 or below.
long len(const std::string& s) { return static_cast<long>(s.size()); }

std::string usage(const Command& cmd, int width) {
  const std::string prog = Prog(cmd);
  std::vector<std::string> options{"[-h]"};
  std::vector<std::string> positionals;
  for (const Arg& a : cmd.Args) {
    if (a.Hidden) continue;
    (a.kind == Positional ? positionals : options).push_back(usagePart(a));
  }
  if (!cmd.Subs.empty()) positionals.push_back(cmd.SubMetavar + " ...");

  std::string line = "usage: " + prog;
  for (const auto* parts : {&options, &positionals})
    for (const std::string& p : *parts) line += " " + p;
  if (len(line) <= width) return line + "\n";

  // Continuation lines start right below "[-h]": 7 bytes for "usage: ", the program name and one
  // blank, so 23 blanks for "gorva vm create".
  const std::string indent(7 + prog.size() + 1, ' ');
  std::string out;
  line = "usage: " + prog + " " + options.front();
  auto add = [&](const std::string& part) {
    if (len(line) + 1 + len(part) <= width) {
      line += " " + part;
    } else {
      out += line + "\n";
      line = indent + part;
    }
  };
  // options[0], the help flag, already sits on the first line, so the program name is not left
  // alone there.
  for (std::size_t k = 1; k < options.size(); ++k) add(options[k]);
  out += line + "\n";
  // The positionals start their own line even when they would fit on the last option line.
  if (!positionals.empty()) {
    line = indent + positionals.front();
    for (std::size_t k = 1; k < positionals.size(); ++k) add(positionals[k]);
    out += line + "\n";
  }
  return out;
}

void formatItem(std::string& out, const helpItem& item, int column, int width) {
  const std::string head = std::string(item.indent, ' ') + item.invocation;
  if (item.help.empty()) {
    out += head + "\n";
    return;
  }
  // Help gets at least 11 bytes, even past the terminal's edge: width 18 and column 4 leave 14,
  // width -1 gives 11.
  const std::vector<std::string> lines = wrap(item.help, std::max(width - column, 11));
  const std::string pad(column, ' ');
  std::size_t k = 0;
  // Two blanks must fit between head and help. With column 24 a head of 22 bytes shares its line
  // and one of 23 stands alone. The check also keeps the padding count below from going negative.
  if (len(head) > column - 2) {
    out += head + "\n";
  } else {
    out += head + std::string(column - head.size(), ' ') + lines[k++] + "\n";
  }
  for (; k < lines.size(); ++k) out += pad + lines[k] + "\n";
}

}  // namespace

int width() {
  auto columns = common::Getenv("COLUMNS");
  if (!columns) return 78;
  auto n = common::ParseInt64(*columns);
  if (!n || *n < 1) return 78;
  // The cap comes before the cast, so 3000000000 becomes INT_MAX - 2 and not an out-of-range int.
  return static_cast<int>(std::min<std::int64_t>(*n, INT_MAX) - 2);
}

std::string metavar(const Arg& a) {
  if (!a.Metavar.empty()) return a.Metavar;
  if (!a.Choices.empty()) return "{" + common::Join(a.Choices, ",") + "}";
  if (a.kind == Positional) return a.Dest;
  std::string upper = a.Dest;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return upper;
}

std::string usagePart(const Arg& a) {
  switch (a.kind) {
    case Option: {
      std::string part = a.Flags.front() + " " + metavar(a);
      return a.Required ? part : "[" + part + "]";
    }
    case Flag:
      return "[" + a.Flags.front() + "]";
    case Positional:
      break;
  }
  // Optional is tested first, so a positional that is both optional and repeated shows no dots.
  if (a.Optional) return "[" + metavar(a) + "]";
  if (a.Repeat) return metavar(a) + " ...";
  return metavar(a);
}

std::string invocation(const Arg& a) {
  if (a.kind == Positional) return metavar(a);
  if (a.kind == Flag) return common::Join(a.Flags, ", ");
  // The value follows each spelling: -n and --lines give "-n LINES, --lines LINES".
  const std::string value = " " + metavar(a);
  std::string out;
  for (const std::string& f : a.Flags) {
    if (!out.empty()) out += ", ";
    out += f + value;
  }
  return out;
}

std::vector<std::string> wrap(const std::string& text, int width) {
  std::vector<std::string> words = common::Fields(text);
  if (words.empty()) return {""};
  std::vector<std::string> lines;
  std::string line = std::move(words.front());
  for (std::size_t k = 1; k < words.size(); ++k) {
    // The 1 counts the joining blank: "one two" plus "three" needs 13 bytes, so it breaks at 12.
    if (len(line) + 1 + len(words[k]) <= width) {
      line += " " + words[k];
    } else {
      lines.push_back(std::move(line));
      line = std::move(words[k]);
    }
  }
  lines.push_back(std::move(line));
  return lines;
}

std::string UsageText(const Command& cmd) { return usage(cmd, width()); }

std::string HelpText(const Command& cmd) {
  const int w = width();
  std::string out = usage(cmd, w);

  std::string_view rest = cmd.Description;
  while (true) {
    const std::size_t end = rest.find("\n\n");
    const std::string paragraph(rest.substr(0, end));
    if (!paragraph.empty()) {
      out += "\n";
      // A leading blank marks preformatted text, kept as written; other paragraphs lose their own
      // line breaks in wrap().
      out += paragraph.front() == ' ' ? paragraph : common::Join(wrap(paragraph, w), "\n");
      out += "\n";
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }

  std::vector<helpItem> positionals;
  for (const Arg& a : cmd.Args)
    if (a.kind == Positional && !a.Hidden) positionals.push_back({invocation(a), a.Help, 2});
  if (!cmd.Subs.empty()) {
    positionals.push_back({cmd.SubMetavar, "", 2});
    for (const Command& sub : cmd.Subs)
      if (!sub.Help.empty()) positionals.push_back({sub.Name, sub.Help, 4});
  }
  std::vector<helpItem> options{{invocation(helpArg()), helpArg().Help, 2}};
  for (const Arg& a : cmd.Args)
    if (a.kind != Positional && !a.Hidden) options.push_back({invocation(a), a.Help, 2});

  long widest = 0;
  for (const auto* items : {&positionals, &options})
    for (const helpItem& item : *items) widest = std::max(widest, item.indent + len(item.invocation));
  // The widest item plus two blanks, but at most 24, and at most w - 20 with a floor of 4. A
  // widest item of 12 gives 14 at w 78 and 4 at w 18.
  const int column = static_cast<int>(std::min({24L, std::max(static_cast<long>(w) - 20, 4L), widest + 2}));

  if (!positionals.empty()) {
    out += "\npositional arguments:\n";
    for (const helpItem& item : positionals) formatItem(out, item, column, w);
  }
  out += "\noptions:\n";
  for (const helpItem& item : options) formatItem(out, item, column, w);
  return out;
}

}  // namespace gorva::argv
