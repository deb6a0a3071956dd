#pragma once
// The workspace side of the browser login: the approval page behind the CLI's link, its Approve
// and Deny buttons that send the browser back to the CLI's loopback callback, and the exchange of
// the one-time code at /v1/login (PKCE S256), which approves the device's key for its account.

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "service.hpp"

namespace gorva::sim {

// First values of a query or form.
using Params = std::map<std::string, std::string, std::less<>>;

class Workspace {
 public:
  explicit Workspace(Service& svc) : svc_(svc) {}

  // GET /cli/login?port=&state=&challenge=&fp=[&email=]: the approval page.
  HTTPAnswer Page(const Params& query);
  // POST /cli/login, the page's form: approve as the given account, or deny.
  HTTPAnswer Decide(const Params& form);
  // POST /v1/login {"code","key","name","verifier"}: the account, once, for the right verifier.
  HTTPAnswer Login(std::string_view body);

 private:
  struct pending {
    std::string challenge;
    std::string fingerprint;
    std::string email;
    std::chrono::steady_clock::time_point expires;
  };

  Service& svc_;
  std::mutex mu_;
  std::map<std::string, pending, std::less<>> codes_;
  std::map<std::string, std::string, std::less<>> approvedBy_;  // key fingerprint -> email
};

// Serves the workspace's routes on the listener.
void RouteWorkspace(httplib::Server& s, Workspace& w);

}  // namespace gorva::sim
