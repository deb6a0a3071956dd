#pragma once
// The call transport: the signed HTTPS post on the user's computer, the gateway's socket inside a
// VM, their shared answer envelope, and the choice between them.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "backend.hpp"
#include "config.hpp"
#include "http.hpp"
#include "proc/proc.hpp"

namespace gorva::app {

using TokenFunc = std::function<std::expected<std::string, Failure>()>;
using HttpCarrier = std::function<std::expected<HttpResponse, std::string>(const HttpRequest&)>;

struct Https : LoginBackend {
  std::string API;
  TokenFunc Token;
  HttpCarrier Carrier;  // the libcurl carrier unless a test gives another

  Https(std::string api, TokenFunc token, HttpCarrier carrier = Post)
      : API(std::move(api)), Token(std::move(token)), Carrier(std::move(carrier)) {}

  std::expected<Value, Failure> Call(std::string_view op, const Map& args, const std::string& tenant) override;
  std::expected<Value, Failure> Login(const std::string& code, const std::string& verifier, const std::string& key,
                                      const std::string& name) override;
  // Posts the map as JSON to the path under the API address and unwraps the answer.
  std::expected<Value, Failure> post(std::string_view path, const Map& body) const;
};

struct GwSocket : Backend {
  std::string Fingerprint;
  std::string Socket;

  GwSocket(std::string fingerprint, std::string socket)
      : Fingerprint(std::move(fingerprint)), Socket(std::move(socket)) {}

  std::expected<Value, Failure> Call(std::string_view op, const Map& args, const std::string& tenant) override;
};

// The short text of a transport failure, without the address that the HTTP layer put first.
std::string unwrapURLError(const std::string& err);

// The result of an answer envelope, or its Error; a body that is not a JSON object gives noJSON.
std::expected<Value, Failure> answer(std::string_view body, const std::string& status, const std::string& noJSON);

// The backend of this run: the gateway inside a VM, else HTTPS with an API key, a signed token,
// or, on a logged-out computer, a token that always fails. run starts the signer's ssh-keygen.
std::shared_ptr<Backend> FromEnvironment(const Config& c, proc::Runner run = proc::Run);

}  // namespace gorva::app
