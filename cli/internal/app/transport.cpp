/*
 * Carries a call to the service and turns the reply into a value or an error. The environment
 * picks the backend once per run; each backend wraps op, arguments and tenant in the same request
 * map, then sends it either as an HTTP post with a bearer token or as one JSON line over the
 * gateway's socket. Both replies end in the same envelope check, so callers see one error form
 * whichever way the call went. Failures to encode, sign or connect come back as errors too,
 * without an envelope.
 */
#include "transport.hpp"

#include <array>

#include <fmt/printf.h>

#include "common/env.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/render.hpp"
#include "common/text.hpp"
#include "gwsocket.hpp"
#include "signer.hpp"

namespace gorva::app {

using common::Error;

namespace {

constexpr std::string_view defaultGwSocket = "/run/gorva-gw/gorva-gw.sock";

// The size is written out: an extra entry does not compile until it is raised, while a size too
// large would leave empty entries that match an empty code.
constexpr std::array<std::string_view, 17> knownCodes = {
    "box_full",        "conflict",  "error",     "firecracker",  "forbidden",     "invalid",
    "invite_required", "no_credit", "no_tenant", "not_found",    "not_listening", "quota",
    "rate_limited",    "spend_cap", "system",    "unauthorized", "unreachable",
};

// A code outside the list, or one that is not text, becomes "error", so later code meets only
// listed codes.
std::string knownCode(const Value& code) {
  if (code.isText())
    for (std::string_view c : knownCodes)
      if (code.text() == c) return code.text();
  return "error";
}

// The envelope of a decoded answer: its result, or its Error with the fallback message.
std::expected<Value, Failure> unwrap(Value&& v, const std::string& noMessage) {
  // The value must be a map, or std::get below throws; both callers check isMap first. Success
  // without a "result" gives a null value, not an error.
  if (common::Truthy(v["ok"])) {
    // The result can be large (a listing of every VM): it is moved out, not copied.
    auto& envelope = std::get<Map>(v.storage());
    auto it = envelope.find("result");
    return it == envelope.end() ? Value() : std::move(it->second);
  }
  const Value& message = v["error"];
  return std::unexpected(Error{knownCode(v["code"]), message.isText() ? message.text() : noMessage});
}

Map callRequest(std::string_view op, const Map& args, const std::string& tenant) {
  Map m{{"args", args}, {"op", std::string(op)}};
  // An empty tenant is left out of the request instead of being sent as an empty string.
  if (!tenant.empty()) m["tenant"] = tenant;
  return m;
}

}  // namespace

std::string unwrapURLError(const std::string& err) {
  std::size_t sep = err.rfind(": ");
  if (!common::HasPrefix(err, "Post ") || sep == std::string::npos) return err;
  return err.substr(sep + 2);
}

std::expected<Value, Failure> answer(std::string_view body, const std::string& status, const std::string& noJSON) {
  auto v = common::Decode(body);
  // The HTTP status does not decide the outcome: any JSON object goes on to the envelope check,
  // and the status text serves only when an error has no message.
  if (!v || !v->isMap()) return std::unexpected(Error::error(noJSON));
  return unwrap(std::move(*v), status);
}

std::expected<Value, Failure> Https::Call(std::string_view op, const Map& args, const std::string& tenant) {
  return post("/v1/call", callRequest(op, args, tenant));
}

std::expected<Value, Failure> Https::Login(const std::string& code, const std::string& verifier, const std::string& key,
                                           const std::string& name) {
  return post("/v1/login", Map{{"code", code}, {"key", key}, {"name", name}, {"verifier", verifier}});
}

std::expected<Value, Failure> Https::post(std::string_view path, const Map& body) const {
  std::string json = common::Encode(body);
  // An empty encoding is the sign of a number JSON cannot hold. It is checked before the token is
  // asked for, so such a call does no signing.
  if (json.empty()) return std::unexpected(Error::error("cannot send a number that is not finite"));
  auto token = Token();
  if (!token) return std::unexpected(token.error());

  std::string base = API;
  while (!base.empty() && base.back() == '/') base.pop_back();
  HttpRequest req;
  std::string place;
  if (common::HasPrefix(base, "unix:")) {
    req.unixSocket = base.substr(5);
    // For "unix:/tmp/a.sock" the socket is "/tmp/a.sock". The URL still needs a host, but the
    // connection goes to the socket, so errors name the socket's path instead.
    req.url = "http://api" + std::string(path);
    place = req.unixSocket;
  } else {
    req.url = base + std::string(path);
    place = req.url;
  }
  req.headers = {{"Authorization", "Bearer " + *token}, {"Content-Type", "application/json"}};
  req.body = std::move(json);

  auto resp = Carrier(req);
  if (!resp)
    return std::unexpected(Error::error(fmt::sprintf("cannot reach %s: %s", place, unwrapURLError(resp.error()))));
  return answer(resp->body, fmt::sprintf("HTTP %d", resp->status),
                fmt::sprintf("Gorva answered HTTP %d with no JSON", resp->status));
}

std::expected<Value, Failure> GwSocket::Call(std::string_view op, const Map& args, const std::string& tenant) {
  // The usual request becomes the args of an outer "call-as-key" request, with the fingerprint
  // added beside op and tenant.
  Map inner = callRequest(op, args, tenant);
  inner["fingerprint"] = Fingerprint;
  std::string line = common::Encode(Map{{"args", std::move(inner)}, {"op", "call-as-key"}});
  if (line.empty()) return std::unexpected(Error::error("cannot send a number that is not finite"));
  line += '\n';

  auto got = gwExchange(Socket, line);
  if (!got) return std::unexpected(Error::error(fmt::sprintf("Gorva does not answer now: %s", got.error())));
  // A gateway that closed without a word answers nothing: an empty envelope, "no answer".
  std::string_view text = got->empty() ? std::string_view("{}") : std::string_view(*got);
  auto v = common::Decode(text);
  if (!v) return std::unexpected(Error::error(fmt::sprintf("Gorva does not answer now: %s", v.error())));
  if (!v->isMap()) return std::unexpected(Error::error("Gorva does not answer now: the answer is not a JSON object"));
  return unwrap(std::move(*v), "no answer");
}

std::shared_ptr<Backend> FromEnvironment(const Config& c, proc::Runner run) {
  // The order of these tests is the precedence: a gateway key wins over an API key, and both win
  // over signing. An empty variable counts as unset here.
  if (std::string fp = common::GetenvOr("GORVA_GW_KEY"); !fp.empty()) {
    std::string socket = common::GetenvOr("GORVA_GW_SOCKET");
    return std::make_shared<GwSocket>(fp, socket.empty() ? std::string(defaultGwSocket) : socket);
  }
  if (std::string key = common::GetenvOr("GORVA_API_KEY"); !key.empty())
    return std::make_shared<Https>(c.API, [key]() -> std::expected<std::string, Failure> { return key; });
  // GORVA_KEY selects signing even on a logged-out computer, and being set is enough, whatever its
  // value. If the check for the logged-out file itself fails, the computer counts as logged in.
  if (common::Getenv("GORVA_KEY") || !common::Exists(LoggedOutPath()).value_or(false)) {
    Signer s{c, TokenCachePath(), [] { return std::chrono::system_clock::now(); }, std::move(run)};
    // The closure owns the signer, so it lives as long as the backend that asks it for tokens.
    return std::make_shared<Https>(c.API, [s = std::move(s)] { return s.Token(); });
  }
  // Building this backend succeeds; the error appears when a call asks for the token, before
  // anything is sent.
  return std::make_shared<Https>(c.API, []() -> std::expected<std::string, Failure> {
    return std::unexpected(common::CliError{"this computer is logged out: log in with gorva login"});
  });
}

}  // namespace gorva::app
