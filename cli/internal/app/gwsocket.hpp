#pragma once
// The local socket of the in-VM gateway: one line out, one line back, one connection per call.

#include <expected>
#include <string>
#include <string_view>

namespace gorva::app {

// Connects to the Unix-domain socket, writes the line and reads the answer up to and including
// the first newline. An error means the socket could not be reached or written; a read that
// fails or ends early gives the bytes received so far (possibly none).
std::expected<std::string, std::string> gwExchange(const std::string& socketPath, std::string_view line);

}  // namespace gorva::app
