#pragma once
// The HTTP carrier of the transport: one POST and its answer. libcurl here, WinHTTP on Windows.

#include <chrono>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace gorva::app {

struct HttpRequest {
  std::string url;
  // When not empty, every connection goes to this Unix-domain socket, whatever the URL names.
  std::string unixSocket;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The whole exchange, from connecting to the last byte of the answer.
  std::chrono::milliseconds timeout{std::chrono::seconds(900)};
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

// Sends one POST and reads the whole answer. Redirects are not followed and TLS is always
// verified; the system's trust store, or SSL_CERT_FILE / SSL_CERT_DIR when they are set. The
// error is the transport failure's short text (no address in it).
std::expected<HttpResponse, std::string> Post(const HttpRequest& req);

}  // namespace gorva::app
