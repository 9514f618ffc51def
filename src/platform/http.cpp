/*
 * Runs one blocking GET through a libcurl easy handle, appending the body to the response and
 * polling the request's Cancelled callback from curl's progress callback. When the user named DNS
 * servers, PinnedAddress looks up the URL's host at them first and gives curl the result as a
 * CURLOPT_RESOLVE entry, so curl never asks the system's resolver for that host. A bad URL, a
 * failed lookup or a failed transfer throws HttpError.
 */
#include "platform/http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>

#include "platform/dns.h"

namespace quillet::platform {

namespace {

std::once_flag curl_once;

// Returning size * count tells curl every byte was taken; any other count would make curl abort
// the transfer.
std::size_t Collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// A nonzero return makes curl abort the transfer, which HttpGet then throws as an HttpError; an
// empty Cancelled never cancels.
int Progress(void* request, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* r = static_cast<const HttpRequest*>(request);
  return r->Cancelled && r->Cancelled() ? 1 : 0;
}

// "host:port:address,..." for CURLOPT_RESOLVE when the user named DNS servers: curl's own
// resolver (not built with c-ares here) would ask the system's. None when curl may resolve.
std::optional<std::string> PinnedAddress(const std::string& url) {
  const std::vector<DnsServer> servers = NamedDnsServers();
  if (servers.empty()) return std::nullopt;
  std::unique_ptr<CURLU, void (*)(CURLU*)> parsed(curl_url(), curl_url_cleanup);
  char* host = nullptr;
  char* port = nullptr;
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) {
    curl_free(host);
    throw HttpError("bad URL: " + url);
  }
  std::string name = host;
  std::string port_text = port;
  curl_free(host);
  curl_free(port);
  // A bracketed IPv6 host or a literal address needs no lookup.
  if (name.starts_with('[') || IsAddress(name)) return std::nullopt;
  HostLookup found = ResolveHost(name, servers);
  if (found.status != HostLookup::Status::kOk) throw HttpError(found.error);
  std::string entry = name + ":" + port_text + ":";
  for (size_t i = 0; i < found.addresses.size(); ++i) {
    const std::string& a = found.addresses[i];
    entry += (i ? "," : "") + (a.find(':') != std::string::npos ? "[" + a + "]" : a);
  }
  return entry;
}

}  // namespace

HttpResponse HttpGet(const HttpRequest& request) {
  // curl_global_init is not thread-safe, so concurrent first requests share one initialization.
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw HttpError("cannot start an HTTP request");
  curl_slist* raw_headers = nullptr;
  for (const auto& h : request.Headers) raw_headers = curl_slist_append(raw_headers, h.c_str());
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(raw_headers, curl_slist_free_all);

  std::unique_ptr<curl_slist, void (*)(curl_slist*)> resolve(nullptr, curl_slist_free_all);
  if (auto pinned = PinnedAddress(request.Url)) {
    resolve.reset(curl_slist_append(nullptr, pinned->c_str()));
  }

  HttpResponse response;
  CURL* c = curl.get();
  if (resolve) {
    curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
    // A proxy from the environment would be looked up by the system's resolver.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  }
  curl_easy_setopt(c, CURLOPT_URL, request.Url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // worker threads: no SIGALRM tricks
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.Timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (!request.UserAgent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, request.UserAgent.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.Body);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &request);
  // Without this, curl never calls the progress callback and Cancelled is never polled.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK)
    throw HttpError(std::string("HTTP request failed: ") + curl_easy_strerror(rc));
  // Reached only after a completed transfer, so an HTTP error status such as 404 is returned
  // rather than thrown.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.Status);
  return response;
}

}  // namespace quillet::platform
