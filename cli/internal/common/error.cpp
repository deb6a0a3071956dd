/*
 * Picks a Failure's text by visiting whichever alternative it holds, and its code only from an
 * Error.
 */
#include "error.hpp"

namespace gorva::common {

std::string Text(const Failure& f) {
  // A new alternative in Failure needs an overload here, or std::visit does not compile.
  struct {
    const std::string& operator()(const CliError& e) const { return e.Text; }
    const std::string& operator()(const Error& e) const { return e.Message; }
    const std::string& operator()(const SysError& e) const { return e.Text; }
    const std::string& operator()(const Exit& e) const { return e.Text; }
  } text;
  return std::visit(text, f);
}

std::string CodeOf(const Failure& f) {
  if (const auto* e = std::get_if<Error>(&f)) return e->Code;
  return "";
}

}  // namespace gorva::common
