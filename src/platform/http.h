// Plain HTTP requests through libcurl, for the few places that fetch a document.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillet::platform {

class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct HttpResponse {
  long Status = 0;
  std::string Body;
};

struct HttpRequest {
  std::string Url;
  std::vector<std::string> Headers;  // "Name: value"
  std::string UserAgent;
  std::chrono::milliseconds Timeout{10000};
  // Polled while the request runs; true ends it with an HttpError.
  std::function<bool()> Cancelled;
};

// A GET; throws HttpError when no response arrives (the status is not judged here).
HttpResponse HttpGet(const HttpRequest& request);

}  // namespace quillet::platform
