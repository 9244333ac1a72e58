// The device document as pure functions: built from a device's parameters
// and what the proxy knows of itself, kept as text in two parts (the I/O
// groups apart from the rest), and compared into change lists.
#pragma once

#include "KeystrandAccess.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Keystrand {

// Compact JSON text. Device values are arbitrary bytes; one that is not
// UTF-8 is written as U+FFFD instead of failing the whole text.
std::string compactText(const nlohmann::json& value);

// The key as the device port in use names it: "_PHY1" or "_PHY2" appended,
// unchanged while the port is undetermined (-1).
std::string phySuffixed(std::string key, int phyIndex);

// What the I/O group depends on: the sample rate and the channel counts.
struct IOGroupInputs {
  int sampleRate = 0;
  int inputs = 0;
  int outputs = 0;
  bool operator==(const IOGroupInputs& other) const {
    return sampleRate == other.sampleRate && inputs == other.inputs && outputs == other.outputs;
  }
};

// What a document takes from the proxy besides the device's parameters.
struct DeviceFacts {
  const RavennaDeviceConfig& model;
  unsigned int id;
  const std::string& ip;
  unsigned short port;
  const std::string& name;
  int phyIndex;  // -1 undetermined, 0 PHY1, 1 PHY2
  bool redundant;
  std::uint32_t pendingSlots;  // bit i: receiver slot i waits for its stream
};

// A document with its I/O groups apart: they are the largest member and
// depend on three numbers only, so a rebuild can keep the stored ones.
struct DocumentParts {
  nlohmann::json body;                      // every member but "IOGroups"
  std::optional<IOGroupInputs> groupsFrom;  // none for an error form
  std::optional<nlohmann::json> groups;     // none for an error form or when reused
};

class DeviceDocumentBuilder {
 public:
  explicit DeviceDocumentBuilder(const DeviceFacts& facts) : facts(facts) {}

  nlohmann::json document(const ParameterMap& config, const ParameterMap& statistics,
                          const std::string& status) const;
  // The same in parts; the I/O groups are left unbuilt when their inputs
  // equal `reuse`.
  DocumentParts parts(const ParameterMap& config, const ParameterMap& statistics,
                      const std::string& status, const IOGroupInputs* reuse) const;

  nlohmann::json identityNode(const ParameterMap& config) const;
  nlohmann::json networkNode(const ParameterMap& config, const ParameterMap& statistics) const;
  nlohmann::json webServicesNode() const;
  nlohmann::json statusNode(const ParameterMap& config, const ParameterMap& statistics) const;
  // Read with the same lookups and log lines as the node.
  IOGroupInputs ioGroupInputs(const ParameterMap& config, const ParameterMap& statistics) const;
  nlohmann::json ioGroupsNode(const IOGroupInputs& inputs) const;
  nlohmann::json ioGroupNode(const std::string& name, int id, int inputs, int outputs,
                             int sampleRate, const std::vector<int>& sampleRates,
                             const std::vector<std::string>& codecs) const;
  nlohmann::json streamersNode(const ParameterMap& config) const;
  nlohmann::json receiversNode(const ParameterMap& config) const;
  static bool serverStreamIsEnabled(const ParameterMap& config, int i);
  static bool clientStreamIsEnabled(const ParameterMap& config, int i);

 private:
  std::string suffixed(std::string key) const {
    return phySuffixed(std::move(key), facts.phyIndex);
  }

  DeviceFacts facts;
};

// A document kept as text: each top-level member but "IOGroups" as its own
// compact text, and the I/O groups' text with the inputs it was built from.
// Documents compare part by part; the whole text is made only by joined().
class DocumentText {
 public:
  using Text = std::shared_ptr<const std::string>;

  DocumentText() = default;  // the empty object
  DocumentText(const nlohmann::json& body, Text groups, std::optional<IOGroupInputs> groupsFrom);

  // The document's compact text, members in name order.
  std::string joined() const;
  // A member's compact text, or null when the document lacks it.
  const std::string* member(const std::string& name) const;
  const Text& groups() const { return groupsText; }
  const std::optional<IOGroupInputs>& groupsFrom() const { return groupsInputs; }
  bool operator==(const DocumentText& other) const;

 private:
  // (name, compact value) in name order.
  std::vector<std::pair<std::string, std::string>> members;
  Text groupsText;  // null: no "IOGroups"
  std::optional<IOGroupInputs> groupsInputs;
};

// The change list from one document to the next. The documents need only
// their "Receivers", "Streamers" and "Status"; `groupsDiffer` says whether
// both have I/O groups and these differ, and `wholeNew` makes the new
// document for a device entry (called at most once).
nlohmann::json changeList(const nlohmann::json& oldDocument, const nlohmann::json& newDocument,
                          bool groupsDiffer, unsigned int deviceId,
                          const std::function<nlohmann::json()>& wholeNew);
// The same for two whole documents.
nlohmann::json changeList(const nlohmann::json& oldDocument, const nlohmann::json& newDocument,
                          unsigned int deviceId);

// The index of the first element of the document's list that is an object
// with that integer "Id"; -1 when there is none.
int indexOfElementWithId(const nlohmann::json& document, const std::string& listName,
                         std::int64_t id);

}  // namespace Keystrand
