/*
 * Adapts the engine's HttpRequest and HttpReply to http_kit::Server. The constructor hands the kit
 * the bounds from limits() and two callbacks. The first may answer early and refuses chunked
 * messages with 501; returning nullopt lets the request go on. The second copies the message into
 * an HttpRequest and returns a deferred answer that passes handler_ a Reply wrapping the kit's
 * respond. Call start() before reading port().
 */
#include "http_server.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/beast/http/status.hpp>

namespace qxen {

namespace http_kit = orv::http_kit;

namespace {

http_kit::Answer answer(const HttpReply& reply) {
  auto response =
      http_kit::response(static_cast<unsigned>(reply.status), reply.contentType, reply.body);
  // Extra headers are inserted after the response is built, so they come after the ones it sets
  // itself.
  for (const auto& [name, value] : reply.headers) response.insert(name, value);
  return http_kit::Answer::reply(response);
}

http_kit::Limits limits() {
  http_kit::Limits l;
  l.headBytes = kMaxHeaderBytes;
  l.headFields = kMaxHeaderCount;
  l.bodyBytes = kMaxBodyBytes;
  l.headTime = kHeadTime;
  l.connectionTime = kConnectionTime;
  l.connections = kMaxConnections;
  return l;
}

}  // namespace

// Boost.Beast gives the standard reason phrase for the code, for example 404 gives "Not Found".
std::string statusText(int status) {
  return std::string(
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status)));
}

HttpServer::HttpServer(Handler handler)
    : handler_(std::move(handler)),
      server_(
          limits(),
          {[](const http_kit::Received& received) -> std::optional<http_kit::Answer> {
             // Bodies come with a length only.
             if (received.message.chunked())
               return answer({501, "text/plain", "Chunked bodies are not accepted\n", {}});
             return std::nullopt;
           },
           [this](const http_kit::Received& received) {
             const auto& message = received.message;
             HttpRequest request;
             request.method = std::string(message.method_string());
             request.target = std::string(message.target());
             // If a header name appears twice, the later value replaces the earlier one.
             for (const auto& field : message)
               request.headers[boost::algorithm::to_lower_copy(std::string(field.name_string()))] =
                   std::string(field.value());
             request.body = message.body();
             // The handler runs only when the kit invokes this callback. It may call its Reply
             // later, from another thread.
             return http_kit::Answer::later(
                 [this, request = std::move(request)](http_kit::Respond respond) {
                   handler_(request, [respond = std::move(respond)](HttpReply reply) {
                     respond(answer(reply));
                   });
                 });
           }}) {}

// The callbacks capture this, so the server is stopped before its members go away.
HttpServer::~HttpServer() { stop(); }

bool HttpServer::start(unsigned short port, std::string& error) {
  boost::system::error_code ec;
  server_.start({boost::asio::ip::tcp::v4(), port}, ec);
  if (ec) {
    error = ec.message();
    return false;
  }
  // When the requested port is 0, this reads the port actually bound.
  port_ = server_.endpoint().port();
  return true;
}

void HttpServer::stop() { server_.stop(); }

}  // namespace qxen
