// A small blocking HTTP/1.0 GET client for the maker's update server: the
// catalogue, plug-in files and device pictures.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>

namespace orv {

// Bounds of one request. A bound exceeded is a failed request.
struct HttpGetLimits {
  // Name resolution and connection together.
  std::chrono::milliseconds connect{5000};
  // Longest wait for the next bytes from the server.
  std::chrono::milliseconds idle{10000};
  // Largest body accepted.
  std::size_t maxBody = 4u << 20;
  // The whole request, however steadily the server sends; 0: no such bound
  // (downloads on their own thread).
  std::chrono::milliseconds total{0};
  // An end shared with other requests (the two pictures of one press); the
  // earlier of it and total holds.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// The bounds for each use; the catalogue and pictures, fetched on the GUI
// thread, have a total bound.
HttpGetLimits catalogueLimits();
HttpGetLimits pictureLimits();
HttpGetLimits pluginFileLimits();
HttpGetLimits signatureLimits();

// GET path from host ("name" or "name:port"; port 80 without one). True when
// the status is 200 and at least one body byte was written to out; nothing is
// written for any other status. A host or path that cannot stand in a
// request (RequestTarget.h), or a shared deadline already past, is refused
// with a log line and nothing is sent.
bool httpGet(const std::string& host, const std::string& path, std::ostream& out,
             const HttpGetLimits& limits = catalogueLimits());

}  // namespace orv
