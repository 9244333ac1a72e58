#include "platform/plist.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QXmlStreamReader>

#include <cstdint>
#include <string>

namespace orv::platform {
namespace {

// An Info.plist is a few kilobytes; anything near this is not one.
constexpr qint64 kMaxPlistSize = 16 * 1024 * 1024;

std::optional<PlistStrings> parseXml(std::string_view bytes) {
  QXmlStreamReader xml(QByteArray::fromRawData(bytes.data(), static_cast<int>(bytes.size())));
  if (!xml.readNextStartElement() || xml.name() != QLatin1String("plist")) return std::nullopt;
  if (!xml.readNextStartElement() || xml.name() != QLatin1String("dict")) return std::nullopt;

  PlistStrings values;
  QString key;
  bool haveKey = false;
  while (xml.readNextStartElement()) {
    if (xml.name() == QLatin1String("key")) {
      key = xml.readElementText();
      haveKey = true;
    } else if (xml.name() == QLatin1String("string") && haveKey) {
      const QString text = xml.readElementText();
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

// The binary form: a header, the objects, a table of object offsets and a
// 32-byte trailer that says where the table is, how wide its entries and the
// object references are, and which object is the root. Every offset, count
// and reference is checked against the data before it is used.
class BinaryPlist {
 public:
  static constexpr std::string_view kMagic{"bplist00", 8};

  explicit BinaryPlist(std::string_view data) : data_(data) {}

  std::optional<PlistStrings> topLevelStrings() {
    if (!readTrailer()) return std::nullopt;
    Object root;
    if (!object(top_, &root) || root.type != kDict) return std::nullopt;
    // A dictionary: count key references, then count value references.
    if (root.count > (tableOffset_ - root.payload) / (2 * refSize_)) return std::nullopt;
    PlistStrings values;
    for (std::uint64_t i = 0; i < root.count; ++i) {
      std::uint64_t keyRef = 0, valueRef = 0;
      if (!unsignedAt(root.payload + i * refSize_, refSize_, &keyRef) ||
          !unsignedAt(root.payload + (root.count + i) * refSize_, refSize_, &valueRef))
        return std::nullopt;
      std::optional<std::string> key, value;
      if (!string(keyRef, &key) || !string(valueRef, &value)) return std::nullopt;
      if (key && value) values.emplace(std::move(*key), std::move(*value));
    }
    return values;
  }

 private:
  static constexpr std::size_t kTrailerSize = 32;
  static constexpr unsigned kAsciiString = 0x5;
  static constexpr unsigned kUtf16String = 0x6;
  static constexpr unsigned kDict = 0xD;

  struct Object {
    unsigned type = 0;
    std::uint64_t count = 0;    // characters, UTF-16 units or members
    std::uint64_t payload = 0;  // offset of what follows the marker
  };

  bool unsignedAt(std::uint64_t offset, unsigned width, std::uint64_t* out) const {
    if (width == 0 || width > 8 || offset > data_.size() || data_.size() - offset < width)
      return false;
    std::uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i)
      value = (value << 8) | static_cast<unsigned char>(data_[offset + i]);
    *out = value;
    return true;
  }

  bool readTrailer() {
    if (data_.size() < kMagic.size() + kTrailerSize || data_.substr(0, kMagic.size()) != kMagic)
      return false;
    const std::uint64_t trailer = data_.size() - kTrailerSize;
    std::uint64_t offsetSize = 0, refSize = 0;
    if (!unsignedAt(trailer + 6, 1, &offsetSize) || !unsignedAt(trailer + 7, 1, &refSize) ||
        !unsignedAt(trailer + 8, 8, &objects_) || !unsignedAt(trailer + 16, 8, &top_) ||
        !unsignedAt(trailer + 24, 8, &tableOffset_))
      return false;
    if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8) return false;
    offsetSize_ = static_cast<unsigned>(offsetSize);
    refSize_ = static_cast<unsigned>(refSize);
    // The table lies between the objects and the trailer.
    if (tableOffset_ < kMagic.size() || tableOffset_ > trailer) return false;
    if (objects_ > (trailer - tableOffset_) / offsetSize_) return false;
    return top_ < objects_;
  }

  bool object(std::uint64_t ref, Object* out) const {
    std::uint64_t offset = 0;
    if (ref >= objects_ || !unsignedAt(tableOffset_ + ref * offsetSize_, offsetSize_, &offset))
      return false;
    if (offset < kMagic.size() || offset >= tableOffset_) return false;
    const auto marker = static_cast<unsigned char>(data_[offset]);
    out->type = marker >> 4;
    out->count = marker & 0x0F;
    out->payload = offset + 1;
    if (out->count == 0x0F && out->type != 0x0 && out->type != 0x1 && out->type != 0x2 &&
        out->type != 0x3) {
      // A longer count follows as an integer object: 0x1n, then 2^n bytes.
      std::uint64_t intMarker = 0;
      if (!unsignedAt(out->payload, 1, &intMarker) || (intMarker >> 4) != 0x1 ||
          (intMarker & 0x0F) > 3)
        return false;
      const unsigned width = 1u << (intMarker & 0x0F);
      if (!unsignedAt(out->payload + 1, width, &out->count)) return false;
      out->payload += 1 + width;
    }
    return out->payload <= tableOffset_;
  }

  // False when the reference is broken; an object that is no string leaves
  // the text empty.
  bool string(std::uint64_t ref, std::optional<std::string>* text) const {
    Object o;
    if (!object(ref, &o)) return false;
    const std::uint64_t room = tableOffset_ - o.payload;
    if (o.type == kAsciiString) {
      if (o.count > room) return false;
      *text =
          QString::fromLatin1(data_.data() + o.payload, static_cast<int>(o.count)).toStdString();
    } else if (o.type == kUtf16String) {
      if (o.count > room / 2) return false;
      std::u16string units(static_cast<std::size_t>(o.count), u'\0');
      for (std::size_t i = 0; i < units.size(); ++i) {
        const auto* unit = reinterpret_cast<const unsigned char*>(data_.data() + o.payload + 2 * i);
        units[i] = static_cast<char16_t>((unit[0] << 8) | unit[1]);
      }
      *text = QString::fromStdU16String(units).toStdString();
    }
    return true;
  }

  std::string_view data_;
  unsigned offsetSize_ = 0;
  unsigned refSize_ = 0;
  std::uint64_t objects_ = 0;
  std::uint64_t top_ = 0;
  std::uint64_t tableOffset_ = 0;
};

}  // namespace

std::optional<PlistStrings> parsePlistStrings(std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(kMaxPlistSize)) return std::nullopt;
  if (bytes.substr(0, BinaryPlist::kMagic.size()) == BinaryPlist::kMagic)
    return BinaryPlist(bytes).topLevelStrings();
  return parseXml(bytes);
}

std::optional<PlistStrings> readPlistStrings(const std::string& path) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxPlistSize) return std::nullopt;
  const QByteArray bytes = file.read(kMaxPlistSize + 1);
  if (bytes.size() > kMaxPlistSize) return std::nullopt;
  return parsePlistStrings(
      std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

}  // namespace orv::platform
