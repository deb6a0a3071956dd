#pragma once
// The command tree and its parser. The parser never prints: help and usage errors come back as an
// Exit carrying the code and the whole text to print.

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace gorva::argv {

using Exit = common::Exit;

enum Kind : int {
  Positional = 0,  // takes the next free positional word
  Flag = 1,        // no value; stores "true" when given
  Option = 2,      // one value: the next word, or the text after "=" (or after "-x")
};

// Checks one raw value; returns the values to store, or an error text for the message.
using CheckFunc = std::function<std::expected<std::vector<std::string>, std::string>(const std::string&)>;

struct Arg {
  Kind kind = Positional;
  std::string Dest;
  std::vector<std::string> Flags;
  std::string Metavar;
  std::string Help;
  bool Optional = false;
  bool Required = false;
  std::vector<std::string> Choices;
  std::string Default;
  bool Repeat = false;
  bool Hidden = false;
  CheckFunc Check;
};

struct Command {
  std::string Name;
  std::string Help;
  std::string Description;
  std::vector<Arg> Args;
  std::vector<Command> Subs;
  std::string SubMetavar;
  const Command* parent = nullptr;  // set by Link
  // Builds Subs when the parser enters the command, so that a run pays only for the noun it uses.
  std::function<std::vector<Command>()> LazySubs;
};

struct Result {
  std::vector<std::string> Path;
  std::map<std::string, std::vector<std::string>> Values;
  std::map<std::string, bool> Given;
  std::vector<std::string> unknown;

  // The first value stored under dest, or "".
  std::string Str(const std::string& dest) const;
  // Whether at least one value is stored under dest (a default counts).
  bool Has(const std::string& dest) const;
  bool WasGiven(const std::string& dest) const;
  // The chosen command's words, such as "vm create".
  std::string Command() const;
};

// The built-in -h/--help option shared by every command.
const Arg& helpArg();

// Sets parent of every command below cmd. The tree must not move afterwards.
void Link(Command& cmd);

// The command with its lazy subcommands built and linked below it; its parent stays.
std::unique_ptr<Command> Expanded(const Command& cmd);

// The names from the root down to cmd joined by blanks, such as "gorva vm create".
std::string Prog(const Command& cmd);

std::expected<Result, Exit> Parse(const Command& root, const std::vector<std::string>& words);

}  // namespace gorva::argv
