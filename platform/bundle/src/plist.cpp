#include "platform/plist.h"

#include <QFile>
#include <QXmlStreamReader>

namespace orv::platform {

std::optional<std::map<std::string, std::string>> readPlistStrings(const std::string& path) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;

  QXmlStreamReader xml(&file);
  if (!xml.readNextStartElement() || xml.name() != QLatin1String("plist")) return std::nullopt;
  if (!xml.readNextStartElement() || xml.name() != QLatin1String("dict")) return std::nullopt;

  std::map<std::string, std::string> values;
  QString key;
  bool haveKey = false;
  while (xml.readNextStartElement()) {
    if (xml.name() == QLatin1String("key")) {
      key = xml.readElementText();
      haveKey = true;
    } else if (xml.name() == QLatin1String("string") && haveKey) {
      const QString text = xml.readElementText();
      // The first member of a name wins, as a plist has each key once.
      values.emplace(key.toStdString(), text.toStdString());
      haveKey = false;
    } else {
      xml.skipCurrentElement();
      haveKey = false;
    }
  }
  if (xml.hasError()) return std::nullopt;
  return values;
}

}  // namespace orv::platform
