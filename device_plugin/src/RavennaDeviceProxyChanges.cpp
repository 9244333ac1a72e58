// Change lists: what the engine is told after each rebuild of the document.
#include "DeviceDocument.h"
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

bool hasList(const json& document, const char* name) {
  const json* list = member(document, name);
  return list && list->is_array();
}

std::string keyText(const std::string& name) { return compactText(json(name)); }

void compareLists(const json& oldDocument, const json& newDocument, const char* list,
                  unsigned int deviceId, PathOf pathOf, json& changes, bool additionsAndChanges,
                  bool removals) {
  if (additionsAndChanges) {
    for (const auto& element : newDocument.at(list)) {
      std::int64_t id = 0;
      if (!elementId(element, id)) continue;
      const int index = indexOfElementWithId(oldDocument, list, id);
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
      if (indexOfElementWithId(newDocument, list, id) < 0)
        changes.push_back(
            entry(json::object(), kRemoved, pathOf(deviceId, static_cast<unsigned int>(id))));
    }
  }
}

}  // namespace

int indexOfElementWithId(const json& document, const std::string& listName, std::int64_t id) {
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

json changeList(const json& oldDocument, const json& newDocument, bool groupsDiffer,
                unsigned int deviceId, const std::function<json()>& wholeNew) {
  json changes = json::array();
  if (hasList(newDocument, "Receivers"))
    compareLists(oldDocument, newDocument, "Receivers", deviceId, receiverPathOf, changes, true,
                 false);
  if (hasList(oldDocument, "Receivers")) {
    compareLists(oldDocument, newDocument, "Receivers", deviceId, receiverPathOf, changes, false,
                 true);
    if (hasList(newDocument, "Streamers")) {
      compareLists(oldDocument, newDocument, "Streamers", deviceId, streamerPathOf, changes, true,
                   false);
      if (hasList(oldDocument, "Streamers"))
        compareLists(oldDocument, newDocument, "Streamers", deviceId, streamerPathOf, changes,
                     false, true);
    }
  }

  // A device entry carries the whole new document.
  const bool statusDiffers = hasMember(oldDocument, "Status") && hasMember(newDocument, "Status") &&
                             !sameText(oldDocument.at("Status"), newDocument.at("Status"));
  if (statusDiffers || groupsDiffer) {
    const json whole = wholeNew();
    if (statusDiffers) changes.push_back(entry(whole, kChanged, devicePath(deviceId)));
    if (groupsDiffer) changes.push_back(entry(whole, kChanged, devicePath(deviceId)));
  }
  return changes;
}

json changeList(const json& oldDocument, const json& newDocument, unsigned int deviceId) {
  const bool groupsDiffer = hasMember(oldDocument, "IOGroups") &&
                            hasMember(newDocument, "IOGroups") &&
                            !sameText(oldDocument.at("IOGroups"), newDocument.at("IOGroups"));
  return changeList(oldDocument, newDocument, groupsDiffer, deviceId,
                    [&newDocument] { return newDocument; });
}

DocumentText::DocumentText(const json& body, Text groups, std::optional<IOGroupInputs> groupsFrom)
    : groupsText(std::move(groups)), groupsInputs(groupsFrom) {
  if (!groupsText) groupsInputs.reset();
  if (!body.is_object()) return;
  members.reserve(body.size());
  // An object lists its members in name order.
  for (auto item = body.begin(); item != body.end(); ++item) {
    if (item.key() == "IOGroups") continue;
    members.emplace_back(item.key(), compactText(item.value()));
  }
}

std::string DocumentText::joined() const {
  static const std::string groupsName = "IOGroups";
  std::size_t size = 2 + (groupsText ? groupsName.size() + 4 + groupsText->size() : 0);
  for (const auto& [name, value] : members) size += name.size() + value.size() + 4;
  std::string text;
  text.reserve(size);
  text += '{';
  const auto write = [&text](const std::string& name, const std::string& value) {
    if (text.size() > 1) text += ',';
    text += keyText(name);
    text += ':';
    text += value;
  };
  bool groupsWritten = !groupsText;
  for (const auto& [name, value] : members) {
    if (!groupsWritten && groupsName < name) {
      write(groupsName, *groupsText);
      groupsWritten = true;
    }
    write(name, value);
  }
  if (!groupsWritten) write(groupsName, *groupsText);
  text += '}';
  return text;
}

const std::string* DocumentText::member(const std::string& name) const {
  for (const auto& item : members)
    if (item.first == name) return &item.second;
  return nullptr;
}

bool DocumentText::operator==(const DocumentText& other) const {
  if (members != other.members) return false;
  if (!groupsText || !other.groupsText) return !groupsText && !other.groupsText;
  return groupsText == other.groupsText || *groupsText == *other.groupsText;
}

DocumentText RavennaDeviceProxy::storedText(const DocumentParts& parts) const {
  DocumentText::Text groups;
  if (parts.groups)
    groups = std::make_shared<const std::string>(compactText(*parts.groups));
  else if (parts.groupsFrom)
    groups = deviceDocument.groups();
  return DocumentText(parts.body, std::move(groups), parts.groupsFrom);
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
  // The I/O groups (the largest member) are kept from the stored document
  // when their inputs have not moved.
  const auto& storedFrom = deviceDocument.groupsFrom();
  DocumentParts parts = DeviceDocumentBuilder(facts()).parts(config, statistics, status,
                                                             storedFrom ? &*storedFrom : nullptr);
  DocumentText newText = storedText(parts);
  if (newText == deviceDocument) return;

  logLine("Device state changed. Calculating changes...");
  // What the change list compares of the stored document, as trees.
  json oldDocument = json::object();
  for (const char* name : {"Receivers", "Status", "Streamers"})
    if (const std::string* text = deviceDocument.member(name))
      oldDocument[name] = json::parse(*text);
  const auto& oldGroups = deviceDocument.groups();
  const auto& newGroups = newText.groups();
  const bool groupsDiffer =
      oldGroups && newGroups && oldGroups != newGroups && *oldGroups != *newGroups;
  const json changes =
      changeList(oldDocument, parts.body, groupsDiffer, deviceId, [&parts, &newGroups] {
        json whole = parts.body;
        if (parts.groups)
          whole["IOGroups"] = std::move(*parts.groups);
        else if (newGroups)
          whole["IOGroups"] = json::parse(*newGroups);
        return whole;
      });

  deviceDocument = std::move(newText);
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
