/*
 * Answers calls that arrive over HTTP or the gateway socket, and the control requests that seed,
 * inspect and reset what they run on. A call is decoded, logged, put through an armed fault, tied
 * to a principal and then dispatched to its op; the resulting envelope completes its log record
 * and becomes the answer. mu_ covers the model, logMu_ the log and stopMu_ the stop flag. The
 * methods here take them one after another, not nested, and none is recursive, so a helper that
 * locks must not be called with its own mutex held.
 */
#include "service.hpp"

#include <chrono>
#include <map>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "ops.hpp"
#include "sshkeygen.hpp"

namespace gorva::sim {

using common::Error;
using common::List;
using common::Map;
using common::Value;

namespace {

std::string envelope(const Value& result) { return common::Encode(Map{{"ok", true}, {"result", result}}); }

Value failure(const Error& e) { return Map{{"code", e.Code}, {"error", e.Message}, {"ok", false}}; }

// A code missing from the table falls back to 400; the body still carries the code, so the client
// can tell such failures apart.
int statusFor(const std::string& code) {
  static const std::map<std::string, int, std::less<>> statuses = {
      {"unauthorized", 401}, {"forbidden", 403}, {"not_found", 404}, {"conflict", 409}, {"rate_limited", 429}};
  auto it = statuses.find(code);
  return it == statuses.end() ? 400 : it->second;
}

HTTPAnswer answerOf(const Value& env) {
  if (env["ok"] == Value(true)) return {200, common::Encode(env)};
  return {statusFor(env["code"].text()), common::Encode(env)};
}

HTTPAnswer control(const std::expected<Value, std::string>& r) {
  if (r) return {200, envelope(*r)};
  return {400, common::Encode(failure(Error::invalid(r.error())))};
}

std::int64_t unixNow() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The keys of a call, each of its own type; anything else is refused so that a client that
// sends more or other keys is caught.
std::optional<Error> callShape(const Value& req, std::initializer_list<std::string_view> keys) {
  if (!req.isMap()) return Error::invalid("the call is not a JSON object");
  for (const auto& [k, v] : req.map()) {
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) return Error::invalid(fmt::format("unknown key in the call: {}", k));
  }
  if (!req["op"].isText() || req["op"].text().empty()) return Error::invalid("the call has no op");
  if (!req["args"].isMap()) return Error::invalid("the call's args are not an object");
  // tenant may be left out, but when present it must hold text; op and args are required.
  if (req.map().contains("tenant") && (!req["tenant"].isText() || req["tenant"].text().empty()))
    return Error::invalid("the call's tenant is not a non-empty text");
  return std::nullopt;
}

}  // namespace

Service::Service(std::string stateDir)
    : stateDir_(std::move(stateDir)),
      signersPath_(common::JoinPath(stateDir_, "allowed_signers")),
      tokens_(stateDir_, signersPath_) {}

std::expected<void, std::string> Service::Init() {
  // The folder has to exist before the signers file can be written into it; 0700 keeps it to the
  // owner.
  if (auto r = common::MakeDirs(stateDir_, 0700); !r) return std::unexpected(fmt::format("{}: {}", stateDir_, r.error()));
  std::lock_guard lock(mu_);
  return writeSigners();
}

void Service::SetWorkspace(std::string url) {
  std::lock_guard lock(mu_);
  // Kept outside the model as well, because Reset replaces the whole model and restores the
  // address from here.
  workspace_ = std::move(url);
  model_.service.workspace = workspace_;
}

// The caller holds mu_, since this reads the model. Signature checks run without that lock, hence
// the atomic write.
std::expected<void, std::string> Service::writeSigners() {
  auto r = common::WriteFileAtomic(signersPath_, model_.allowedSigners(), 0600);
  if (!r) return std::unexpected(fmt::format("{}: {}", signersPath_, r.error()));
  return {};
}

// A credential starting with "grv0." is a signed token; any other is looked up as an API key. For
// tokens the signature is checked last, after form, expiry and key approval.
std::expected<Principal, Error> Service::authenticate(std::string_view authorization) {
  auto refuse = [](std::string msg) { return std::unexpected(Error{"unauthorized", std::move(msg)}); };
  // "Bearer " is 7 characters long, so a header of exactly that size carries no credential.
  if (!common::HasPrefix(authorization, "Bearer ") || authorization.size() == 7)
    return refuse("no bearer token: log in with gorva login");
  std::string_view token = authorization.substr(7);
  if (!common::HasPrefix(token, "grv0.")) {
    std::lock_guard lock(mu_);
    const APIKey* k = model_.apiKey(token);
    if (!k) return refuse("unknown API key");
    return Principal{"api_key", k->name, k->email, k->tenant, k->name};
  }
  auto claims = ParseToken(token);
  if (!claims) return refuse("the request token is malformed: " + claims.error());
  std::int64_t now = unixNow();
  if (auto r = CheckExpiry(*claims, now); !r) return refuse(r.error());
  std::string email;
  {
    std::lock_guard lock(mu_);
    const Key* k = model_.keyByFingerprint(claims->fp);
    if (!k) return refuse(fmt::format("the key {} is not approved: log in with gorva login", claims->fp));
    // Copied out because k points into the model, which a seed or reset may replace once the lock
    // is released.
    email = k->email;
  }
  if (auto r = tokens_.Verify(token, *claims, now); !r)
    return refuse("the request token's signature does not verify: " + r.error());
  return Principal{"account", email, email, "", claims->fp};
}

Value Service::dispatch(const Principal& who, const std::string& op, const Map& args, const std::string& tenant) {
  const OpTable& ops = Ops();
  auto it = ops.find(op);
  if (it == ops.end()) return failure(Error::invalid(fmt::format("unknown op: {}", op)));
  // Held while the op runs, so ops see and change the model one at a time.
  std::lock_guard lock(mu_);
  OpCall call{model_, who, args, tenant};
  Reply r = it->second(call);
  if (!r) return failure(r.error());
  return Map{{"ok", true}, {"result", *r}};
}

Service::LogRef Service::logCall(Map record) {
  std::lock_guard lock(logMu_);
  calls_.push_back(std::move(record));
  // An index stays valid when the vector grows, where a pointer might not. The third call since
  // the start gets generation 0, index 2.
  return {generation_, calls_.size() - 1};
}

void Service::logSet(LogRef r, const char* key, Value v) {
  std::lock_guard lock(logMu_);
  // The generation is compared first: after a reset the index may lie past the end or belong to
  // another call.
  if (r.generation == generation_) calls_[r.index][key] = std::move(v);
}

void Service::logOutcome(LogRef r, const Value& env) {
  logSet(r, "ok", env["ok"]);
  if (env["ok"] != Value(true)) logSet(r, "code", env["code"]);
}

// "cut" and "answer" end the call here; any other kind is treated as a delay, after which the call
// goes on as usual.
std::optional<HTTPAnswer> Service::applyFault(LogRef r, std::string_view op) {
  auto f = faults_.Take(op);
  if (!f) return std::nullopt;
  logSet(r, "fault", f->kind);
  if (f->kind == "cut") return HTTPAnswer{0, "", "", true};
  if (f->kind == "answer") return HTTPAnswer{f->status, f->body, f->contentType, false, f->headers};
  std::unique_lock lock(stopMu_);
  // The wait releases stopMu_, so other delays and Stop can proceed. The predicate ends it at once
  // if Stop has already run, and ignores spurious wakeups.
  stopCv_.wait_for(lock, std::chrono::milliseconds(f->ms), [&] { return stopping_; });
  return std::nullopt;
}

HTTPAnswer Service::Call(std::string_view body, std::string_view authorization, std::string_view transport) {
  auto req = common::Decode(body);
  // A body that does not decode becomes an empty value, so the call is still logged and can still
  // meet a fault; callShape refuses it later.
  Value call = req ? *req : Value();
  std::string op = call["op"].text();
  Map record{{"args", call["args"]}, {"body", std::string(body)}, {"op", op}, {"transport", std::string(transport)}};
  if (call["tenant"].isText()) record["tenant"] = call["tenant"];
  LogRef i = logCall(std::move(record));
  // Faults come before authentication, so they also hit calls with bad credentials. A call ended
  // here has no "ok" or "auth" in its record.
  if (auto f = applyFault(i, op)) return *f;

  Value env;
  auto who = authenticate(authorization);
  if (!who) {
    env = failure(who.error());
  } else {
    logSet(i, "auth", who->kind == "account" ? "token" : "api-key");
    logSet(i, "credential", who->credential);
    // Checked after authentication, so a caller with a bad credential gets "unauthorized" even
    // when the call is malformed too.
    if (auto bad = callShape(call, {"args", "op", "tenant"}))
      env = failure(*bad);
    else
      env = dispatch(*who, op, call["args"].map(), call["tenant"].text());
  }
  logOutcome(i, env);
  return answerOf(env);
}

std::optional<std::string> Service::Gateway(std::string_view line) {
  auto req = common::Decode(line);
  Value msg = req ? *req : Value();
  const Value& inner = msg["args"];
  std::string op = inner["op"].text();
  Map record{{"args", inner["args"]}, {"auth", "gateway"}, {"body", std::string(line)}, {"op", op},
             {"transport", "gateway"}};
  if (inner["tenant"].isText()) record["tenant"] = inner["tenant"];
  // Logged as the line claims it, before the key is looked up, so calls with unknown keys can be
  // traced as well.
  if (inner["fingerprint"].isText()) record["credential"] = inner["fingerprint"];
  LogRef i = logCall(std::move(record));
  if (auto f = applyFault(i, op)) {
    if (f->cut) return std::nullopt;
    // The socket carries one body and no HTTP framing, so the fault's status, content type and
    // headers are dropped.
    return f->body;
  }

  Value env;
  // Two keys, one of them op, leave room for one more. If that is not args, inner is not an object
  // and callShape refuses it.
  if (!msg.isMap() || msg.map().size() != 2 || msg["op"] != Value("call-as-key")) {
    env = failure(Error::invalid("the gateway takes {\"args\":{...},\"op\":\"call-as-key\"}"));
  } else if (auto bad = callShape(inner, {"args", "fingerprint", "op", "tenant"})) {
    env = failure(*bad);
  } else {
    std::optional<Principal> who;
    {
      // This scope must close before dispatch, which locks mu_ again; the principal is therefore
      // built while k is still valid.
      std::lock_guard lock(mu_);
      if (const VMKey* k = model_.vmKey(inner["fingerprint"].text()))
        who = Principal{"vm", k->vm, k->email, k->tenant, k->fingerprint};
    }
    env = who ? dispatch(*who, op, inner["args"].map(), inner["tenant"].text())
              : failure(Error{"unauthorized", "this VM's key is not known"});
  }
  logOutcome(i, env);
  return common::Encode(env);
}

HTTPAnswer Service::Seed(std::string_view body) {
  auto doc = common::Decode(body);
  if (!doc) return control(std::unexpected("the seed is not JSON: " + doc.error()));
  // ssh-keygen runs before the lock is taken; the seed then applies to a copy, so a bad
  // document leaves the model as it was.
  std::map<std::string, std::expected<std::string, std::string>, std::less<>> fps;
  for (const std::string& line : SeedKeyLines(*doc)) fps.emplace(line, KeyFingerprint(line));
  // Holds just the lines from SeedKeyLines, so sim::Seed must not ask for any other.
  auto lookup = [&](std::string_view line) { return fps.find(line)->second; };

  std::lock_guard lock(mu_);
  Model next = model_;
  if (auto r = sim::Seed(next, *doc, lookup); !r) return control(std::unexpected(r.error()));
  model_ = std::move(next);
  // Reads model_, so it has to follow the move above.
  if (auto r = writeSigners(); !r) return {500, common::Encode(failure(Error::error(r.error())))};
  List keys;
  // Walks the lines again because fps is sorted by line and would lose their order and repeats.
  for (const std::string& line : SeedKeyLines(*doc)) keys.push_back(*fps.find(line)->second);
  return control(Value(Map{{"fingerprints", keys}}));
}

HTTPAnswer Service::Fault(std::string_view body) {
  auto doc = common::Decode(body);
  if (!doc) return control(std::unexpected("the fault is not JSON: " + doc.error()));
  auto f = ParseFault(*doc);
  if (!f) return control(std::unexpected(f.error()));
  faults_.Add(std::move(*f));
  return control(Value(Map{}));
}

// Calls still running appear too, without their outcome.
HTTPAnswer Service::Calls() {
  std::lock_guard lock(logMu_);
  return control(Value(List(calls_.begin(), calls_.end())));
}

// A failed signers write ends the reset early, with tokens, faults and log untouched.
HTTPAnswer Service::Reset() {
  {
    std::lock_guard lock(mu_);
    model_ = Model{};
    model_.service.workspace = workspace_;
    if (auto r = writeSigners(); !r) return {500, common::Encode(failure(Error::error(r.error())))};
  }
  tokens_.Forget();
  faults_.Clear();
  {
    std::lock_guard lock(logMu_);
    calls_.clear();
    // Raised under the same lock as the clear, so logSet never sees an emptied log with the old
    // generation.
    ++generation_;
  }
  return control(Value(Map{}));
}

// The flag is set under stopMu_ so a delay about to wait cannot miss it. It stays set, so later
// delays end at once.
void Service::Stop() {
  std::lock_guard lock(stopMu_);
  stopping_ = true;
  stopCv_.notify_all();
}

}  // namespace gorva::sim
