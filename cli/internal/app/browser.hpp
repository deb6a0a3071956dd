#pragma once
// Opening a link in this computer's browser, in the background. Only web addresses are opened,
// and the address is one argument of the opener program, never a shell's text.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace gorva::app {

// Whether the URL may go to the system's opener: http:// or https:// in any case, something
// after it, and only characters that a URL may hold as they are: no blank, no control character,
// none of the characters that have to be percent-encoded (a double quote, <, >, \, ^, `, {, |, }),
// nothing outside ASCII.
bool Openable(std::string_view url);

// Starts a program in the background, its output discarded; never waits, never reports.
using Launcher = std::function<void(const std::string& program, const std::vector<std::string>& args)>;

// The system's opener for the URL: the program and its arguments, the URL the last one
// (browser_posix.cpp / browser_windows.cpp).
std::vector<std::string> openerCommand(const std::string& url);

// Starts the program found on PATH, detached from the terminal's interrupts, with its streams on
// the null device, and reaps it on a thread of its own.
void launchDetached(const std::string& program, const std::vector<std::string>& args);

// Hands an openable URL to the system's opener through launch; any other URL is dropped.
void openWith(const std::string& url, const Launcher& launch);

// The default of IO's OpenBrowser.
void OpenBrowser(const std::string& url);

}  // namespace gorva::app
