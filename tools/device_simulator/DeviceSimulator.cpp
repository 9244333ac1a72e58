#include "DeviceSimulator.h"

#include "http_kit/server.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace devsim {

namespace http_kit = orv::http_kit;

std::optional<Fault> faultFromName(const std::string& name) {
  static const std::map<std::string, Fault> kNames{
      {"none", Fault::None},
      {"refuse", Fault::Refuse},
      {"hangup", Fault::Hangup},
      {"stall", Fault::Stall},
      {"404", Fault::NotFound},
      {"garbage", Fault::Garbage},
      {"endless", Fault::EndlessHeader},
  };
  const auto it = kNames.find(name);
  if (it == kNames.end()) return std::nullopt;
  return it->second;
}

namespace {

// The plug-in's requests are small; a whole /save.htm of parameter lines fits.
http_kit::Limits limits() {
  http_kit::Limits l;
  l.headBytes = 64 * 1024;
  l.headFields = 4096;
  // A stalled or endless answer outlives any client's own time bound.
  l.connectionTime = std::chrono::minutes(1);
  return l;
}

const char* const kWritePages[] = {"/save.htm", "/connect.htm", "/connectsap.htm"};
// Request lines of HTTP itself, never device parameters.
const char* const kTransportHeaders[] = {"Host", "Accept", "Content-Length", "Connection",
                                         "User-Agent"};

bool isWritePage(const std::string& page) {
  return std::find(std::begin(kWritePages), std::end(kWritePages), page) != std::end(kWritePages);
}

bool isTransportHeader(const std::string& name) {
  return std::find(std::begin(kTransportHeaders), std::end(kTransportHeaders), name) !=
         std::end(kTransportHeaders);
}

ReceivedRequest received(const http_kit::Received& r) {
  ReceivedRequest request;
  request.received = std::chrono::steady_clock::now();
  request.raw = r.head;
  request.requestLine = r.head.substr(0, r.head.find("\r\n"));
  request.method = std::string(r.message.method_string());
  const std::string target(r.message.target());
  request.page = target.substr(0, target.find('?'));
  for (const auto& field : r.message)
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return request;
}

std::vector<std::string> splitHash(const std::string& text) {
  std::vector<std::string> items;
  std::string::size_type start = 0;
  while (true) {
    const auto hash = text.find('#', start);
    items.push_back(text.substr(start, hash - start));
    if (hash == std::string::npos) return items;
    start = hash + 1;
  }
}

std::string joinHash(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) text += (i ? "#" : "") + items[i];
  return text;
}

long long leadingNumber(const std::string& text, long long fallback) {
  try {
    return std::stoll(text);
  } catch (const std::exception&) {
    return fallback;
  }
}

}  // namespace

struct DeviceSimulator::Impl {
  // A receiver slot that was asked to connect: the status it reports moves
  // along the connect-status codes, one per statistics read.
  struct Connecting {
    int phy;
    std::size_t slot;
    std::size_t step;
  };

  Impl(Scenario scenario, unsigned short port, const std::string& address)
      : server(limits(), {{}, [this](const http_kit::Received& r) { return answerFor(r); }}),
        state(std::move(scenario)) {
    server.start({boost::asio::ip::make_address(address), port});
    endpoint = server.endpoint();
    std::lock_guard<std::mutex> lock(mutex);
    state.substitute(address, endpoint.port());
  }

  ~Impl() { server.stop(); }

  // Decides the answer to one request and applies what it writes.
  http_kit::Answer answerFor(const http_kit::Received& r) {
    const ReceivedRequest request = received(r);
    std::lock_guard<std::mutex> lock(mutex);
    requests.push_back(request);
    Fault fault = globalFault == Fault::Refuse ? Fault::None : globalFault;
    const auto raw = rawAnswers.find(request.page);
    if (raw != rawAnswers.end()) fault = Fault::None;
    const auto pageFault = pageFaults.find(request.page);
    if (pageFault != pageFaults.end() && pageFault->second != Fault::Refuse) {
      const auto delay = pageFaultDelays.find(request.page);
      if (delay != pageFaultDelays.end() && delay->second > 0)
        --delay->second;
      else
        fault = pageFault->second;
    }
    switch (fault) {
      case Fault::Stall: return http_kit::Answer::stall();
      case Fault::Hangup: return http_kit::Answer::hangUp();
      case Fault::NotFound: return notFound();
      case Fault::Garbage: {
        static const char kGarbage[] = "\x16\x03\x01\x7f\x00 not a web page \xfe\xff";
        return http_kit::Answer::raw(std::string(kGarbage, sizeof kGarbage - 1));
      }
      case Fault::EndlessHeader:
        return http_kit::Answer::endless("HTTP/1.1 200 OK\r\n", [filled = 0ul]() mutable {
          std::string lines;
          for (int i = 0; i < 64; ++i)
            lines += "X_FILL_PARAM_" + std::to_string(filled++) +
                     ": 0123456789012345678901234567890123456789\r\n";
          return lines;
        });
      case Fault::None:
      case Fault::Refuse: break;
    }
    if (raw != rawAnswers.end()) return http_kit::Answer::raw(raw->second);

    if (request.method != "GET") {
      http_kit::Response refused{boost::beast::http::status::method_not_allowed, 11};
      refused.content_length(0);
      refused.set(boost::beast::http::field::connection, "close");
      return http_kit::Answer::reply(refused);
    }
    if (isWritePage(request.page)) {
      applyWrite(request);
      return page({});
    }
    if (state.page(request.page)) {
      if (request.page == "/statistic.htm") advanceConnecting();
      // Looked up again: advancing may have added lines or pages.
      return page(state.page(request.page)->lines);
    }
    return notFound();
  }

  // As devices send it: HTTP/1.0.
  static http_kit::Answer notFound() {
    return http_kit::Answer::reply(http_kit::response(404, "text/html", {}, 10));
  }

  // The parameters travel as header lines.
  static http_kit::Answer page(const HeaderLines& lines) {
    auto answer = http_kit::response(
        200, "text/html", "<html><head><title>Device</title></head><body></body></html>\n");
    for (const auto& [name, value] : lines) answer.insert(name, value);
    return http_kit::Answer::reply(answer);
  }

  void applyWrite(const ReceivedRequest& request) {
    const std::string target = request.page == "/save.htm" ? "/config.htm" : request.page;
    for (const auto& [name, value] : request.headers) {
      if (isTransportHeader(name)) continue;
      state.set(target, name, value);
      if (request.page == "/save.htm" && name == "CONFIG_PARAM_AUDIO_SERVER_SAMPLE_FREQ")
        applySampleRate(value);
    }
    if (request.page == "/connectsap.htm") {
      const auto id = find(request, "CONNECT_SAP_PARAM_STREAM_ID");
      const auto phy2 = find(request, "CONNECT_SAP_PARAM_STREAM_ISPHY2");
      if (id) startConnecting(phy2 && leadingNumber(*phy2, 0) != 0 ? 2 : 1, leadingNumber(*id, -1));
    } else if (request.page == "/connect.htm") {
      for (const auto& [name, value] : request.headers) {
        if (name.rfind("CONNECT_PARAM_STREAM_ID", 0) == 0)
          startConnecting(name == "CONNECT_PARAM_STREAM_ID_PHY2" ? 2 : 1, leadingNumber(value, -1));
      }
    }
  }

  static std::optional<std::string> find(const ReceivedRequest& request, const std::string& name) {
    for (const auto& [key, value] : request.headers) {
      if (key == name) return value;
    }
    return std::nullopt;
  }

  // A device reports its new rate in bits 30..28 of its status word.
  void applySampleRate(const std::string& value) {
    const long long index = leadingNumber(value, -1);
    if (index < 0 || index > 5) return;
    unsigned long long word = 0;
    if (const auto old = state.get("/statistic.htm", "STATISTIC_PARAM_STATUS"))
      word = static_cast<unsigned long long>(leadingNumber(*old, 0)) & 0xFFFFFFFFull;
    word = (word & ~(7ull << 28)) | (static_cast<unsigned long long>(index) << 28);
    state.set("/statistic.htm", "STATISTIC_PARAM_STATUS", std::to_string(word));
  }

  void startConnecting(int phy, long long slot) {
    if (slot < 0 || slot > 63) return;
    connecting.erase(std::remove_if(connecting.begin(), connecting.end(),
                                    [&](const Connecting& c) {
                                      return c.phy == phy &&
                                             c.slot == static_cast<std::size_t>(slot);
                                    }),
                     connecting.end());
    connecting.push_back(Connecting{phy, static_cast<std::size_t>(slot), 0});
  }

  void setListItem(const std::string& key, std::size_t slot, const std::string& item) {
    auto items = splitHash(state.get("/statistic.htm", key).value_or(""));
    if (items.size() <= slot) items.resize(slot + 1, "0");
    items[slot] = item;
    state.set("/statistic.htm", key, joinHash(items));
  }

  void advanceConnecting() {
    const auto& codes = state.connectStatus;
    for (auto& c : connecting) {
      const int code = codes[std::min(c.step, codes.size() - 1)];
      const std::string phy = std::to_string(c.phy);
      setListItem("STATISTIC_PARAM_AUDIO_CLIENT_STREAM_STATUS_PHY" + phy, c.slot,
                  std::to_string(code));
      setListItem("STATISTIC_PARAM_AUDIO_CLIENT_STREAM_ERROR_STATUS_PHY" + phy, c.slot,
                  std::to_string(code == 6 ? state.connectError : 0));
      ++c.step;
    }
    connecting.erase(std::remove_if(connecting.begin(), connecting.end(),
                                    [&](const Connecting& c) { return c.step >= codes.size(); }),
                     connecting.end());
  }

  http_kit::Server server;
  boost::asio::ip::tcp::endpoint endpoint;

  mutable std::mutex mutex;  // everything below
  Scenario state;
  Fault globalFault = Fault::None;
  std::map<std::string, Fault> pageFaults;
  std::map<std::string, std::size_t> pageFaultDelays;  // requests still answered before the fault
  std::map<std::string, std::string> rawAnswers;
  std::vector<ReceivedRequest> requests;
  std::vector<Connecting> connecting;
};

DeviceSimulator::DeviceSimulator(Scenario scenario, unsigned short port, const std::string& address)
    : impl_(std::make_shared<Impl>(std::move(scenario), port, address)) {}

DeviceSimulator::~DeviceSimulator() = default;

unsigned short DeviceSimulator::port() const { return impl_->endpoint.port(); }

std::string DeviceSimulator::address() const { return impl_->endpoint.address().to_string(); }

void DeviceSimulator::setFault(Fault fault) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->globalFault = fault;
  }
  impl_->server.listen(fault != Fault::Refuse);
}

void DeviceSimulator::setFault(const std::string& page, Fault fault) { setFault(page, fault, 0); }

void DeviceSimulator::setFault(const std::string& page, Fault fault, std::size_t served) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->pageFaultDelays.erase(page);
  if (fault == Fault::None) {
    impl_->pageFaults.erase(page);
    return;
  }
  impl_->pageFaults[page] = fault;
  if (served > 0) impl_->pageFaultDelays[page] = served;
}

void DeviceSimulator::setRawAnswer(const std::string& page, const std::string& bytes) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->rawAnswers[page] = bytes;
}

void DeviceSimulator::clearFaults() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->globalFault = Fault::None;
    impl_->pageFaults.clear();
    impl_->pageFaultDelays.clear();
    impl_->rawAnswers.clear();
  }
  impl_->server.listen(true);
}

Scenario DeviceSimulator::state() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->state;
}

std::optional<std::string> DeviceSimulator::value(const std::string& page,
                                                  const std::string& name) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->state.get(page, name);
}

void DeviceSimulator::setValue(const std::string& page, const std::string& name,
                               const std::string& value) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->state.set(page, name, value);
}

void DeviceSimulator::setConnectStatus(std::vector<int> codes, unsigned long long error) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (!codes.empty()) impl_->state.connectStatus = std::move(codes);
  impl_->state.connectError = error;
}

std::vector<ReceivedRequest> DeviceSimulator::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->requests;
}

void DeviceSimulator::clearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->requests.clear();
}

}  // namespace devsim
