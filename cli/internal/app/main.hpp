#pragma once
// The program's entry: one command from words to exit code.

#include <string>
#include <utility>
#include <vector>

#include "io.hpp"
#include "runner.hpp"

namespace gorva::app {

// Runs one command and returns the process's exit code. Empty fields of io get the real ones.
int Main(const std::vector<std::string>& words, IO io);

// One run: prints its error and returns the exit code.
int mainCode(const std::vector<std::string>& words, IO& io);

// One run without printing errors.
Outcome mainErr(const std::vector<std::string>& words, IO& io);

// "gorva-cli/" and the version stamp.
const std::string& UserAgent();

}  // namespace gorva::app
