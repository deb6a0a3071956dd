// gorva-sim: the stand-in Gorva Cloud service for tests, demos and offline use.
//
//   gorva-sim --listen 127.0.0.1:0 --state DIR [--tls-listen ADDR --tls-cert F --tls-key F]
//             [--gateway SOCKETPATH]
//
// Prints one line per listener (http://..., https://..., unix:...) once all are bound.

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"
#include "cut.hpp"
#include "gateway.hpp"
#include "service.hpp"
#include "signals.hpp"
#include "workspace.hpp"

namespace {

using gorva::sim::HTTPAnswer;
using gorva::sim::Service;

// An empty string means the flag was not given; parseOptions keeps that true by refusing empty
// values.
struct Options {
  std::string listen, state, tlsListen, tlsCert, tlsKey, gateway;
};

struct Address {
  std::string host;  // without brackets, for binding
  int port = 0;
  std::string shown;  // host as written in a URL
};

// Splits at the last colon, so an IPv6 host keeps its own: "[::1]:8080" gives host "::1" for
// binding, shown "[::1]" for URLs, and port 8080. An empty host, as in ":8080", is refused. Port 0
// is allowed and lets the system choose.
std::optional<Address> parseAddress(const std::string& s) {
  auto colon = s.rfind(':');
  if (colon == s.npos || colon == 0) return std::nullopt;
  std::string host = s.substr(0, colon);
  auto port = gorva::common::ParseInt64(s.substr(colon + 1));
  if (!port || *port < 0 || *port > 65535) return std::nullopt;
  Address a{host, static_cast<int>(*port), host};
  if (host.front() == '[' && host.back() == ']') a.host = host.substr(1, host.size() - 2);
  return a;
}

[[noreturn]] void usage(const std::string& msg) {
  std::fprintf(stderr,
               "gorva-sim: %s\nusage: gorva-sim --listen HOST:PORT --state DIR [--tls-listen HOST:PORT --tls-cert FILE "
               "--tls-key FILE] [--gateway SOCKETPATH]\n",
               msg.c_str());
  std::exit(2);
}

// Each flag takes the next word as its value, whatever that word looks like, and a repeated flag
// overrides the earlier one. A certificate or key without --tls-listen is accepted and has no
// effect.
Options parseOptions(int argc, char** argv) {
  Options o;
  std::vector<std::pair<const char*, std::string*>> flags = {
      {"--listen", &o.listen},       {"--state", &o.state},       {"--tls-listen", &o.tlsListen},
      {"--tls-cert", &o.tlsCert},    {"--tls-key", &o.tlsKey},    {"--gateway", &o.gateway}};
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    auto f = std::find_if(flags.begin(), flags.end(), [&](const auto& p) { return word == p.first; });
    if (f == flags.end()) usage("unknown argument: " + word);
    if (i + 1 == argc || std::string(argv[i + 1]).empty()) usage(word + " needs a value");
    *f->second = argv[++i];
  }
  if (o.listen.empty() || o.state.empty()) usage("--listen and --state are required");
  if (!o.tlsListen.empty() && (o.tlsCert.empty() || o.tlsKey.empty())) usage("--tls-listen needs --tls-cert and --tls-key");
  return o;
}

void send(const httplib::Request& req, httplib::Response& res, const HTTPAnswer& a) {
  // A cut answer sets no status or body. The two port numbers are what CutConnection gets to find
  // the connection by.
  if (a.cut) {
    gorva::sim::CutConnection(req.local_port, req.remote_port);
    return;
  }
  res.status = a.status;
  for (const auto& [name, value] : a.headers) res.set_header(name, value);
  res.set_content(a.body, a.contentType);
}

void route(httplib::Server& s, Service& svc, std::string transport) {
  // Calls stall in delays for as long as a test asks; a larger pool keeps the others answered.
  s.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // Short keep-alive, so a stop does not wait long for idle connections.
  s.set_keep_alive_timeout(1);
  // 8 << 20 is 8388608 bytes, or 8 MiB; httplib refuses a larger body before the handler sees it.
  s.set_payload_max_length(8 << 20);
  // transport is copied into the handler because the parameter is gone once route returns. svc is
  // held by reference, so it must outlive the server.
  s.Post("/v1/call", [&svc, transport](const httplib::Request& req, httplib::Response& res) {
    send(req, res, svc.Call(req.body, req.get_header_value("Authorization"), transport));
  });
  s.Post("/_sim/seed", [&svc](const httplib::Request& req, httplib::Response& res) { send(req, res, svc.Seed(req.body)); });
  s.Post("/_sim/fault", [&svc](const httplib::Request& req, httplib::Response& res) { send(req, res, svc.Fault(req.body)); });
  s.Post("/_sim/reset", [&svc](const httplib::Request& req, httplib::Response& res) { send(req, res, svc.Reset()); });
  s.Get("/_sim/calls", [&svc](const httplib::Request& req, httplib::Response& res) { send(req, res, svc.Calls()); });
}

// Binds the listener; the port it got.
int bind(httplib::Server& s, const Address& a) {
  // Either way a failure comes back as -1: bind_to_any_port reports it so itself, while
  // bind_to_port only gives a bool.
  if (a.port == 0) return s.bind_to_any_port(a.host);
  return s.bind_to_port(a.host, a.port) ? a.port : -1;
}

[[noreturn]] void fail(const std::string& msg) {
  std::fprintf(stderr, "gorva-sim: %s\n", msg.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parseOptions(argc, argv);
  auto httpAddr = parseAddress(o.listen);
  if (!httpAddr) usage("--listen takes HOST:PORT, not " + o.listen);
  std::optional<Address> tlsAddr;
  if (!o.tlsListen.empty()) {
    tlsAddr = parseAddress(o.tlsListen);
    if (!tlsAddr) usage("--tls-listen takes HOST:PORT, not " + o.tlsListen);
  }
  if (!gorva::sim::CatchStopSignals()) fail("cannot catch signals");

  // The service and the workspace are declared before the servers and the gateway, whose handlers
  // refer to them, so they are destroyed after those.
  Service svc(o.state);
  if (auto r = svc.Init(); !r) fail(r.error());
  gorva::sim::Workspace workspace(svc);

  std::vector<std::string> lines;
  httplib::Server http;
  int port = bind(http, *httpAddr);
  if (port < 0) fail("cannot listen on " + o.listen);
  std::string httpURL = fmt::format("http://{}:{}", httpAddr->shown, port);
  lines.push_back(httpURL);
  svc.SetWorkspace(httpURL);
  route(http, svc, "http");
  gorva::sim::RouteWorkspace(http, workspace);

  std::unique_ptr<httplib::SSLServer> tls;
  if (tlsAddr) {
    tls = std::make_unique<httplib::SSLServer>(o.tlsCert.c_str(), o.tlsKey.c_str());
    // The constructor cannot report a bad certificate or key, so the result is checked before
    // binding.
    if (!tls->is_valid()) fail("cannot load the TLS certificate " + o.tlsCert + " and key " + o.tlsKey);
    int tlsPort = bind(*tls, *tlsAddr);
    if (tlsPort < 0) fail("cannot listen on " + o.tlsListen);
    lines.push_back(fmt::format("https://{}:{}", tlsAddr->shown, tlsPort));
    route(*tls, svc, "https");
    gorva::sim::RouteWorkspace(*tls, workspace);
  }

  std::unique_ptr<gorva::sim::GatewaySocket> gateway;
  if (!o.gateway.empty()) {
    gateway = std::make_unique<gorva::sim::GatewaySocket>(o.gateway, [&svc](std::string_view line) { return svc.Gateway(line); });
    // From here clients can already connect and wait in the socket's queue, although Serve starts
    // later.
    if (auto r = gateway->Bind(); !r) fail(r.error());
    lines.push_back("unix:" + o.gateway);
  }

  std::vector<std::thread> threads;
  threads.emplace_back([&] { http.listen_after_bind(); });
  if (tls) threads.emplace_back([&] { tls->listen_after_bind(); });
  if (gateway) threads.emplace_back([&] { gateway->Serve(); });

  // The addresses are announced only once the listeners run, and a stop then reaches them.
  for (int i = 0; i < 10000 && !(http.is_running() && (!tls || tls->is_running())); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The loop above gives up after 10000 sleeps of 1 ms, at least ten seconds, so this tells
  // success from a timeout. The gateway is left out because Bind already has it listening.
  if (!http.is_running() || (tls && !tls->is_running())) fail("the listeners did not start");
  // Output to a pipe is buffered, so without the flush after this loop a parent process waiting
  // for the addresses might not see them until exit.
  for (const std::string& l : lines) std::printf("%s\n", l.c_str());
  std::fflush(stdout);

  gorva::sim::WaitForStopSignal();
  // The service is stopped first, then the listeners, and the joins come last. They wait for calls
  // still inside a handler, so one that stays blocked would hold up the exit.
  svc.Stop();
  http.stop();
  if (tls) tls->stop();
  if (gateway) gateway->Stop();
  for (auto& t : threads) t.join();
  return 0;
}
