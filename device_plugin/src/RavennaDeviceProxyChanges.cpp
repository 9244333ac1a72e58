// Change lists: what the engine is told after each rebuild of the document.
#include "JsonReaders.h"
#include "RavennaDeviceProxy.h"

namespace Keystrand {

using nlohmann::json;

namespace {

enum Operation : int { kAdded = 0, kChanged = 1, kRemoved = 2 };

json entry(json data, Operation operation, std::string path) {
  return json{{"Data", std::move(data)},
              {"Operation", static_cast<std::int64_t>(operation)},
              {"Path", std::move(path)}};
}

bool hasMember(const json& document, const char* name) { return member(document, name); }

// Ids of the document's elements are 0..31; one that is not a usable number
// cannot be named in a path and is passed over.
bool elementId(const json& element, std::int64_t& id) {
  if (!element.is_object()) return false;
  const auto found = element.find("Id");
  if (found == element.end() || !found->is_number_integer()) return false;
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return false;
    id = static_cast<std::int64_t>(value);
  } else {
    id = found->get<std::int64_t>();
  }
  return true;
}

using PathOf = std::string (*)(unsigned int, unsigned int);

std::string receiverPathOf(unsigned int device, unsigned int element) {
  return receiverPath(device, element);
}
std::string streamerPathOf(unsigned int device, unsigned int element) {
  return streamerPath(device, element);
}

// Values compared as the engine sees them: by their text, where a device
// value that is not UTF-8 reads as U+FFFD in the new tree as in the stored
// text.
bool sameText(const json& a, const json& b) { return compactText(a) == compactText(b); }

// The stored document's tree without its I/O groups, the largest member,
// which is only ever compared as a whole, as text.
json storedDocumentWithoutIOGroups(const std::string& text) {
  return json::parse(text, [](int depth, json::parse_event_t event, json& parsed) {
    return !(depth == 1 && event == json::parse_event_t::key && parsed == "IOGroups");
  });
}

// Whether the stored text has "IOGroups", and where its value starts. The
// text lists members in name order and no member before it ("Actions") can
// hold that key, so its first occurrence is the member. A JSON value's text
// ends by itself, so a value that a stretch from there matches is the whole
// value.
bool storedHasIOGroups(const std::string& text, std::size_t& at) {
  static const std::string key = "\"IOGroups\":";
  at = text.find(key);
  if (at == std::string::npos) return false;
  at += key.size();
  return true;
}

void compareLists(const json& oldDocument, const json& newDocument, const char* list,
                  unsigned int deviceId, PathOf pathOf, json& changes, bool additionsAndChanges,
                  bool removals) {
  if (additionsAndChanges) {
    for (const auto& element : newDocument.at(list)) {
      std::int64_t id = 0;
      if (!elementId(element, id)) continue;
      const int index = RavennaDeviceProxy::indexOfElementWithId(oldDocument, list, id);
      const std::string path = pathOf(deviceId, static_cast<unsigned int>(id));
      if (index < 0)
        changes.push_back(entry(element, kAdded, path));
      else if (!sameText(oldDocument.at(list).at(static_cast<std::size_t>(index)), element))
        changes.push_back(entry(element, kChanged, path));
    }
  }
  if (removals) {
    // An error form has no list at all: then every old element is gone.
    for (const auto& element : oldDocument.at(list)) {
      std::int64_t id = 0;
      if (!elementId(element, id)) continue;
      if (RavennaDeviceProxy::indexOfElementWithId(newDocument, list, id) < 0)
        changes.push_back(
            entry(json::object(), kRemoved, pathOf(deviceId, static_cast<unsigned int>(id))));
    }
  }
}

}  // namespace

int RavennaDeviceProxy::indexOfElementWithId(const json& document, const std::string& listName,
                                             std::int64_t id) {
  if (!document.is_object()) return -1;
  const auto list = document.find(listName);
  if (list == document.end() || !list->is_array()) return -1;
  int index = 0;
  for (const auto& element : *list) {
    std::int64_t elementIdValue = 0;
    if (elementId(element, elementIdValue) && elementIdValue == id) return index;
    ++index;
  }
  return -1;
}

void RavennaDeviceProxy::storeDocument(std::string text, const std::optional<IOGroupInputs>& groups,
                                       std::size_t groupsLength) {
  deviceDocument = std::move(text);
  storedGroups.reset();
  if (groups && storedHasIOGroups(deviceDocument, storedGroupsAt)) {
    storedGroups = groups;
    storedGroupsLength = groupsLength;
  }
}

void RavennaDeviceProxy::refreshData(const ParameterMap& config, const ParameterMap& statistics,
                                     const std::string& status) {
  rebuildAndReport(config, statistics, status, nullptr, nullptr);
}

void RavennaDeviceProxy::refreshData(ParameterMap&& config, ParameterMap&& statistics,
                                     const std::string& status) {
  rebuildAndReport(config, statistics, status, &config, &statistics);
}

void RavennaDeviceProxy::rebuildAndReport(const ParameterMap& config,
                                          const ParameterMap& statistics, const std::string& status,
                                          ParameterMap* ownConfig, ParameterMap* ownStatistics) {
  // The document is no longer necessarily the one the last pass's heads give.
  passHeadsCurrent = false;
  // The I/O group (the largest member) is taken from the stored text when
  // its inputs have not moved. "IOGroups" follows "Actions", whose value
  // holds no "Id" member, in the text's name order.
  std::optional<IOGroupInputs> groups;
  bool groupsLeftOut = false;
  json newDocument = buildDocument(config, statistics, status,
                                   storedGroups ? &*storedGroups : nullptr, groups, groupsLeftOut);
  std::string newText = compactText(newDocument);
  std::string groupsText;
  if (groupsLeftOut) {
    groupsText = deviceDocument.substr(storedGroupsAt, storedGroupsLength);
    newText.insert(newText.find(",\"Id\":") + 1, "\"IOGroups\":" + groupsText + ",");
  } else if (groups) {
    groupsText = compactText(newDocument.at("IOGroups"));
  }
  // Documents are compared by their compact text, which lists members in
  // name order: equal texts are equal documents.
  if (newText == deviceDocument) return;

  logLine("Device state changed. Calculating changes...");
  json changes = json::array();
  const json oldDocument = storedDocumentWithoutIOGroups(deviceDocument);

  const bool newReceivers =
      hasMember(newDocument, "Receivers") && newDocument.at("Receivers").is_array();
  const bool oldReceivers =
      hasMember(oldDocument, "Receivers") && oldDocument.at("Receivers").is_array();
  const bool newStreamers =
      hasMember(newDocument, "Streamers") && newDocument.at("Streamers").is_array();
  const bool oldStreamers =
      hasMember(oldDocument, "Streamers") && oldDocument.at("Streamers").is_array();

  if (newReceivers)
    compareLists(oldDocument, newDocument, "Receivers", deviceId, receiverPathOf, changes, true,
                 false);
  if (oldReceivers) {
    compareLists(oldDocument, newDocument, "Receivers", deviceId, receiverPathOf, changes, false,
                 true);
    if (newStreamers) {
      compareLists(oldDocument, newDocument, "Streamers", deviceId, streamerPathOf, changes, true,
                   false);
      if (oldStreamers)
        compareLists(oldDocument, newDocument, "Streamers", deviceId, streamerPathOf, changes,
                     false, true);
    }
  }

  // A device entry carries the whole new document.
  if (groupsLeftOut) newDocument["IOGroups"] = json::parse(groupsText);
  if (hasMember(oldDocument, "Status") && hasMember(newDocument, "Status") &&
      !sameText(oldDocument.at("Status"), newDocument.at("Status")))
    changes.push_back(entry(newDocument, kChanged, devicePath(deviceId)));
  std::size_t groupsAt = 0;
  if (groups && !groupsLeftOut && storedHasIOGroups(deviceDocument, groupsAt) &&
      deviceDocument.compare(groupsAt, groupsText.size(), groupsText) != 0)
    changes.push_back(entry(newDocument, kChanged, devicePath(deviceId)));

  storeDocument(std::move(newText), groups, groupsText.size());
  if (ownConfig)
    lastConfig = std::move(*ownConfig);
  else if (&config != &lastConfig)
    lastConfig = config;
  if (ownStatistics)
    lastStatistics = std::move(*ownStatistics);
  else if (&statistics != &lastStatistics)
    lastStatistics = statistics;
  if (&status != &lastStatus) lastStatus = status;

  if (changes.empty()) {
    logLine("No relevant stream changes detected");
    return;
  }
  const std::string text = compactText(changes);
  logLine("Stream Changes => " + text);
  changeSignal(text);
}

}  // namespace Keystrand
