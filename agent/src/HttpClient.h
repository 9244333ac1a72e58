// The agent's HTTP client towards the engine server: one POST per call over
// libcurl's easy interface, bounded in time so a silent server cannot hold
// the GUI thread for long.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <string>

namespace orv {

struct HttpResponse {
  std::string name;     // the name given to httpPost, empty when none
  std::string headers;  // header lines as received
  std::string body;
  std::string error;     // libcurl's text when the transfer failed
  long httpCode = 0;     // 0 when the transfer failed
  double totalTime = 0;  // seconds; 0 when the transfer failed
};

// Owns one easy handle. Setters apply an option only when the condition
// holds, ignore libcurl's answer and chain.
class CurlEasy {
 public:
  CurlEasy() : handle_(curl_easy_init()) {}
  ~CurlEasy() { curl_easy_cleanup(handle_); }
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;

  template <typename T>
  CurlEasy& set(CURLoption option, T value, bool condition = true) {
    if (condition) curl_easy_setopt(handle_, option, value);
    return *this;
  }
  template <typename T>
  CURLcode info(CURLINFO what, T* out) const {
    return curl_easy_getinfo(handle_, what, out);
  }
  CURLcode perform() { return curl_easy_perform(handle_); }
  CURL* handle() const { return handle_; }

 private:
  CURL* handle_;
};

// Write callback: appends size * count bytes to the std::string given as
// userdata. A reply that would pass kMaxResponseBytes ends the transfer.
std::size_t appendToString(char* data, std::size_t size, std::size_t count, void* userdata);

// POST of body (null: none) to url; postSize -1 is the body's length up to
// its NUL, 0 leaves the length to libcurl. Sends the engine server's
// credential. Never throws on a failed transfer: see error and httpCode.
std::shared_ptr<HttpResponse> httpPost(const char* name, const char* url,
                                       const char* const* headers, unsigned headerCount,
                                       const char* body, long postSize);

// The engine server's user and password ("server"/"credential" in the
// settings, else the built-in one). Never logged.
std::string serverCredential();

}  // namespace orv
