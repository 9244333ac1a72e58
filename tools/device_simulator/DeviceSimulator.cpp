#include "DeviceSimulator.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace devsim {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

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

constexpr std::size_t kMaxRequestHead = 64 * 1024;
constexpr char kWhiteSpace[] = " \t\r\n\f\v";
const char* const kWritePages[] = {"/save.htm", "/connect.htm", "/connectsap.htm"};
// Request lines of HTTP itself, never device parameters.
const char* const kTransportHeaders[] = {"Host", "Accept", "Content-Length", "Connection",
                                         "User-Agent"};

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

bool isWritePage(const std::string& page) {
  return std::find(std::begin(kWritePages), std::end(kWritePages), page) != std::end(kWritePages);
}

bool isTransportHeader(const std::string& name) {
  return std::find(std::begin(kTransportHeaders), std::end(kTransportHeaders), name) !=
         std::end(kTransportHeaders);
}

ReceivedRequest parseRequest(const std::string& head) {
  ReceivedRequest request;
  request.raw = head;
  std::istringstream in(head);
  std::string line;
  std::getline(in, line);
  request.requestLine = trimmed(line);
  std::istringstream first(request.requestLine);
  std::string target;
  first >> request.method >> target;
  request.page = target.substr(0, target.find('?'));
  while (std::getline(in, line)) {
    line = trimmed(line);
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    request.headers.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
  }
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

  struct Session : std::enable_shared_from_this<Session> {
    Session(Impl& owner, tcp::socket s)
        : sim(owner), socket(std::move(s)), buffer(kMaxRequestHead) {}

    void start() {
      sim.sessions.insert(shared_from_this());
      auto self = shared_from_this();
      asio::async_read_until(
          socket, buffer, "\r\n\r\n",
          [self](const boost::system::error_code& ec, std::size_t n) { self->onRequest(ec, n); });
    }

    void finish() {
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
      sim.sessions.erase(shared_from_this());
    }

    void onRequest(const boost::system::error_code& ec, std::size_t n) {
      if (ec) {
        finish();
        return;
      }
      const char* data = static_cast<const char*>(buffer.data().data());
      ReceivedRequest request = parseRequest(std::string(data, n));
      buffer.consume(n);
      const Fault fault = sim.answerFor(request, answer);
      switch (fault) {
        case Fault::Stall: waitForClose(); return;
        case Fault::Hangup: finish(); return;
        case Fault::EndlessHeader:
          answer = "HTTP/1.1 200 OK\r\n";
          writeAnswer(true);
          return;
        default: writeAnswer(false); return;
      }
    }

    void writeAnswer(bool endless) {
      auto self = shared_from_this();
      asio::async_write(socket, asio::buffer(answer),
                        [self, endless](const boost::system::error_code& ec, std::size_t) {
                          if (ec || !endless) {
                            self->finish();
                            return;
                          }
                          self->answer.clear();
                          for (int i = 0; i < 64; ++i)
                            self->answer += "X_FILL_PARAM_" + std::to_string(self->filled++) +
                                            ": 0123456789012345678901234567890123456789\r\n";
                          self->writeAnswer(true);
                        });
    }

    void waitForClose() {
      auto self = shared_from_this();
      socket.async_read_some(asio::buffer(scratch),
                             [self](const boost::system::error_code& ec, std::size_t) {
                               if (ec)
                                 self->finish();
                               else
                                 self->waitForClose();
                             });
    }

    Impl& sim;
    tcp::socket socket;
    asio::streambuf buffer;
    std::string answer;
    char scratch[512];
    unsigned long filled = 0;
  };

  Impl(Scenario scenario, unsigned short port, const std::string& address)
      : work(asio::make_work_guard(io)),
        acceptor(io),
        endpoint(asio::ip::make_address(address), port),
        state(std::move(scenario)) {
    openAcceptor();
    endpoint = acceptor.local_endpoint();
    state.substitute(address, endpoint.port());
    thread = std::thread([this] { io.run(); });
  }

  ~Impl() {
    onIo([this] {
      closeAcceptor();
      const auto live = sessions;
      for (const auto& session : live) {
        boost::system::error_code ignored;
        session->socket.close(ignored);
      }
    });
    work.reset();
    thread.join();
  }

  void openAcceptor() {
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    accept();
  }

  void closeAcceptor() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }

  void accept() {
    acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (!ec) std::make_shared<Session>(*this, std::move(socket))->start();
      accept();
    });
  }

  // Runs `task` on the I/O thread and waits for it.
  void onIo(const std::function<void()>& task) {
    if (std::this_thread::get_id() == thread.get_id()) {
      task();
      return;
    }
    std::packaged_task<void()> job(task);
    auto done = job.get_future();
    asio::post(io, [&job] { job(); });
    done.get();
  }

  void setRefusing(bool refuse) {
    onIo([this, refuse] {
      if (refuse && acceptor.is_open())
        closeAcceptor();
      else if (!refuse && !acceptor.is_open())
        openAcceptor();
    });
  }

  // Decides the answer to one request and applies what it writes; returns
  // the fault that shapes the answer (None: `answer` holds it whole).
  Fault answerFor(const ReceivedRequest& request, std::string& answer) {
    std::lock_guard<std::mutex> lock(mutex);
    requests.push_back(request);
    Fault fault = globalFault == Fault::Refuse ? Fault::None : globalFault;
    const auto raw = rawAnswers.find(request.page);
    if (raw != rawAnswers.end()) {
      answer = raw->second;
      fault = Fault::None;
    }
    const auto pageFault = pageFaults.find(request.page);
    if (pageFault != pageFaults.end() && pageFault->second != Fault::Refuse) {
      const auto delay = pageFaultDelays.find(request.page);
      if (delay != pageFaultDelays.end() && delay->second > 0)
        --delay->second;
      else
        fault = pageFault->second;
    }
    if (fault == Fault::NotFound) {
      answer = notFound();
      return Fault::None;
    }
    if (fault == Fault::Garbage) {
      static const char kGarbage[] = "\x16\x03\x01\x7f\x00 not a web page \xfe\xff";
      answer.assign(kGarbage, sizeof kGarbage - 1);
      return Fault::None;
    }
    if (fault != Fault::None || raw != rawAnswers.end()) return fault;

    if (request.method != "GET") {
      answer = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    } else if (isWritePage(request.page)) {
      applyWrite(request);
      answer = page("");
    } else if (state.page(request.page)) {
      if (request.page == "/statistic.htm") advanceConnecting();
      // Looked up again: advancing may have added lines or pages.
      answer = page(render(*state.page(request.page)));
    } else {
      answer = notFound();
    }
    return Fault::None;
  }

  static std::string notFound() {
    return "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 0\r\nConnection: "
           "close\r\n\r\n";
  }

  static std::string render(const Page& p) {
    std::string lines;
    for (const auto& [name, value] : p.lines) lines += name + ": " + value + "\r\n";
    return lines;
  }

  static std::string page(const std::string& parameterLines) {
    static const std::string body =
        "<html><head><title>Device</title></head><body></body></html>\n";
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n" + parameterLines + "\r\n" +
           body;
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

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  tcp::acceptor acceptor;
  tcp::endpoint endpoint;
  std::thread thread;
  std::set<std::shared_ptr<Session>> sessions;  // I/O thread only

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
  impl_->setRefusing(fault == Fault::Refuse);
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
  impl_->setRefusing(false);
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

bool DeviceSimulator::eraseValue(const std::string& page, const std::string& name) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->state.erase(page, name);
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
