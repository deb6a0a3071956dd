/*
 * Posts one request through libcurl, which is loaded while the program runs. The first call to
 * Post makes curl() load the library and look up its functions; later calls share that one table.
 * Post then builds a transfer of its own, lets collect gather the answer's body and returns it
 * with the status. A load error is checked before any of the function pointers is used.
 */
#include "http.hpp"

#include <dlfcn.h>

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <fmt/format.h>

#include "common/env.hpp"

namespace gorva::app {

namespace {

// libcurl is loaded at the first call, not linked: a run that makes no call never pays for it and
// its dozens of libraries.
struct Curl {
  // Empty when the library is ready. Otherwise the pointers below may be null and must not be
  // called.
  std::string loadError;
  // decltype takes the types from curl.h without using the functions, so the linker needs no
  // libcurl for them.
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

template <typename F>
bool resolve(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  return fn != nullptr;
}

Curl load() {
  Curl c;
  // The handle is never closed, so the looked-up functions stay valid until the process ends.
  void* lib = ::dlopen("libcurl.so.4", RTLD_LAZY | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    c.loadError = fmt::format("cannot load libcurl.so.4: {}", why ? why : "not found");
    return c;
  }
  bool ok = resolve(lib, "curl_global_init", c.global_init) && resolve(lib, "curl_easy_init", c.easy_init) &&
            resolve(lib, "curl_easy_setopt", c.easy_setopt) && resolve(lib, "curl_easy_perform", c.easy_perform) &&
            resolve(lib, "curl_easy_getinfo", c.easy_getinfo) && resolve(lib, "curl_easy_cleanup", c.easy_cleanup) &&
            resolve(lib, "curl_easy_strerror", c.easy_strerror) && resolve(lib, "curl_slist_append", c.slist_append) &&
            resolve(lib, "curl_slist_free_all", c.slist_free_all);
  if (!ok) {
    c.loadError = "libcurl.so.4 lacks the functions gorva needs";
    return c;
  }
  // libcurl has to be started once before its first transfer; running it here ties it to the
  // single load.
  if (CURLcode rc = c.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    c.loadError = fmt::format("cannot start libcurl: {}", c.easy_strerror(rc));
  return c;
}

const Curl& curl() {
  // Initialized once, even when several threads arrive together. A failed load is kept as well, so
  // later calls report the same error without another try.
  static const Curl c = load();
  return c;
}

// libcurl hands over the body in pieces that have no closing zero byte. Returning a count other
// than size * n would make it abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

}  // namespace

std::expected<HttpResponse, std::string> Post(const HttpRequest& req) {
  const Curl& c = curl();
  if (!c.loadError.empty()) return std::unexpected(c.loadError);

  CURL* h = c.easy_init();
  if (!h) return std::unexpected("cannot start a libcurl transfer");
  curl_slist* headers = nullptr;
  // Frees the header list and the handle on every return below. The list is held by reference,
  // because its head is set only after this object is made.
  struct Cleanup {
    const Curl& c;
    CURL* h;
    curl_slist*& headers;
    ~Cleanup() {
      c.slist_free_all(headers);
      c.easy_cleanup(h);
    }
  } cleanup{c, h, headers};

  for (const auto& [name, value] : req.headers) {
    std::string line = name + ": " + value;
    curl_slist* grown = c.slist_append(headers, line.c_str());
    // A failed append leaves the old list as it was. Keeping the result apart from headers lets
    // the cleanup still free that list.
    if (!grown) return std::unexpected("out of memory");
    headers = grown;
  }
  // libcurl would otherwise wait for a "100 Continue" before sending a larger body.
  if (curl_slist* grown = c.slist_append(headers, "Expect:")) headers = grown;

  HttpResponse resp;
  // Starts out empty, so its first byte tells later whether libcurl wrote a message.
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string caFile = common::GetenvOr("SSL_CERT_FILE");
  std::string caDir = common::GetenvOr("SSL_CERT_DIR");

  c.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  c.easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Only web addresses; an address such as file:// is not one this client posts to.
  c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its time limits, which would affect the whole process.
  c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  c.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  c.easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl does not copy the body, so req must outlive the transfer. The size is given apart, so
  // zero bytes in the body are sent too.
  c.easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
  c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  c.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  c.easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  c.easy_setopt(h, CURLOPT_WRITEDATA, &resp.body);
  if (!req.unixSocket.empty()) c.easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, req.unixSocket.c_str());
  // libcurl ignores OpenSSL's variables; they are the usual way to name another trust store.
  if (!caFile.empty()) c.easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
  if (!caDir.empty()) c.easy_setopt(h, CURLOPT_CAPATH, caDir.c_str());

  // An HTTP status such as 404 or 500 is not a failure here; it reaches the caller in the
  // response.
  if (CURLcode rc = c.easy_perform(h); rc != CURLE_OK)
    return std::unexpected(errbuf[0] ? std::string(errbuf) : std::string(c.easy_strerror(rc)));
  // libcurl writes a long for this item, so the int in the response cannot be passed directly.
  long status = 0;
  c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  resp.status = static_cast<int>(status);
  return resp;
}

}  // namespace gorva::app
