#include "HttpClient.h"

#include "AgentSettings.h"
#include "Config.h"

#include "platform/settings_file.h"

namespace orv {

std::size_t appendToString(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* out = static_cast<std::string*>(userdata);
  const std::size_t bytes = size * count;
  // Returning less than given makes libcurl end the transfer with an error.
  if (bytes > settings::kMaxResponseBytes - out->size()) return 0;
  out->append(data, bytes);
  return bytes;
}

std::string serverCredential() {
  // A longer one would not fit the engine server's request head; the engine
  // refuses it from the same file and takes the default too.
  std::string credential =
      Config::instance().getString({"server", "credential"}, settings::kDefaultServerCredential);
  if (credential.size() > settings_file::kMaxCredentialBytes)
    return settings::kDefaultServerCredential;
  return credential;
}

std::shared_ptr<HttpResponse> httpPost(const char* name, const char* url,
                                       const char* const* headers, unsigned headerCount,
                                       const char* body, long postSize) {
  auto response = std::make_shared<HttpResponse>();
  if (name) response->name = name;

  curl_slist* list = nullptr;
  for (unsigned i = 0; i < headerCount; ++i) list = curl_slist_append(list, headers[i]);

  const std::string credential = serverCredential();
  CurlEasy curl;
  curl.set(CURLOPT_URL, url)
      .set(CURLOPT_POSTFIELDS, body, body != nullptr)
      .set(CURLOPT_POSTFIELDSIZE, postSize, postSize != 0)
      .set(CURLOPT_CUSTOMREQUEST, "POST")
      .set(CURLOPT_HTTPHEADER, list)
      .set(CURLOPT_NOPROGRESS, 1L)
      .set(CURLOPT_USERPWD, credential.c_str())
      .set(CURLOPT_USERAGENT, curl_version())
      .set(CURLOPT_MAXREDIRS, 50L)
      .set(CURLOPT_TCP_KEEPALIVE, 1L)
      // Bounded: the caller is the GUI thread. No signals with timeouts in a
      // threaded program.
      .set(CURLOPT_CONNECTTIMEOUT_MS, settings::kHttpConnectTimeoutMs)
      .set(CURLOPT_TIMEOUT_MS, settings::kHttpTotalTimeoutMs)
      .set(CURLOPT_NOSIGNAL, 1L)
      .set(CURLOPT_WRITEFUNCTION, &appendToString)
      .set(CURLOPT_WRITEDATA, static_cast<void*>(&response->body))
      .set(CURLOPT_HEADERDATA, static_cast<void*>(&response->headers));

  const CURLcode code = curl.perform();
  if (code != CURLE_OK) {
    response->error = curl_easy_strerror(code);
  } else {
    curl.info(CURLINFO_RESPONSE_CODE, &response->httpCode);
    curl.info(CURLINFO_TOTAL_TIME, &response->totalTime);
  }
  curl_slist_free_all(list);
  return response;
}

}  // namespace orv
