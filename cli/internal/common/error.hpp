#pragma once
// The errors that reach the user. Only the entry turns them into text and an exit code.

#include <string>
#include <variant>

namespace gorva::common {

// From the service, or made locally with the code "error" or "invalid". Only Message is shown.
struct Error {
  std::string Code;
  std::string Message;

  static Error error(std::string message) { return {"error", std::move(message)}; }
  static Error invalid(std::string message) { return {"invalid", std::move(message)}; }
  bool operator==(const Error&) const = default;
};

// A refusal or explanation of the client's own.
struct CliError {
  std::string Text;
  bool operator==(const CliError&) const = default;
};

// A failure of the system (a file, a child process) printed with its own text.
struct SysError {
  std::string Text;
  bool operator==(const SysError&) const = default;
};

// The end of a parse: help (code 0) or a usage error (code 2), with the whole text to print.
struct Exit {
  int Code = 0;
  std::string Text;
  bool operator==(const Exit&) const = default;
};

using Failure = std::variant<CliError, Error, SysError, Exit>;

// The error text that the entry prints after "gorva: ".
std::string Text(const Failure& f);

// The service's code of a failure, or empty when it is not an Error.
std::string CodeOf(const Failure& f);

}  // namespace gorva::common
