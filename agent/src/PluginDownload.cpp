#include "PluginDownload.h"

#include "Config.h"
#include "HttpGet.h"
#include "PluginWindow.h"
#include "ReplacingFile.h"

#include "rvlog/rvlog.h"

#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <sstream>
#include <streambuf>
#include <thread>

namespace orv {

const char* const kTextFileOpenError = "File Open\nError";
const char* const kTextDownloadFailed = "DOWNLOAD\nFAILED";
const char* const kTextNotVerified = "NOT\nVERIFIED";
const char* const kTextNoKey = "NO SIGNING\nKEY";

namespace {

const QStringList* g_pictureDirectories = nullptr;

// A public key in PEM is a few kilobytes at most.
constexpr off_t kMaxKeyBytes = 64 * 1024;

// The key file's text: only from a regular file of at most kMaxKeyBytes,
// opened without blocking (a FIFO would hold the reader for ever).
bool readKeyFile(const std::string& path, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxKeyBytes;
  char buffer[4096];
  while (ok) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
    ok = text.size() <= static_cast<std::size_t>(kMaxKeyBytes);
  }
  ::close(fd);
  return ok;
}

// Writes what httpGet receives into a file that appears under its name only
// when committed, and hands the same bytes to a signature check.
class ReplacingFileBuffer : public std::streambuf {
 public:
  ReplacingFileBuffer(ReplacingFile& file, SignatureCheck* check) : file_(file), check_(check) {}

 protected:
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    if (!file_.write(data, static_cast<std::size_t>(size))) return 0;
    if (check_) check_->update(data, static_cast<std::size_t>(size));
    return size;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
  }

 private:
  ReplacingFile& file_;
  SignatureCheck* check_;
};

// Fetches host + path into the file, which is kept only after a complete
// fetch.
bool fetchInto(ReplacingFile& file, const std::string& host, const std::string& path,
               const HttpGetLimits& limits) {
  ReplacingFileBuffer buffer(file, nullptr);
  std::ostream out(&buffer);
  if (httpGet(host, path, out, limits)) return file.commit();
  file.cancel();
  return false;
}

void printGetting(const std::string& target, const std::string& host, const std::string& path) {
  std::cout << target << std::endl;
  std::cout << "Getting" << host << " --" << path << std::endl;
}

}  // namespace

void setPictureDirectories(const QStringList* directories) { g_pictureDirectories = directories; }
const QStringList* pictureDirectories() { return g_pictureDirectories; }

// ---- devImage ----------------------------------------------------------------

devImage::devImage(const CatalogueImage& image)
    : QObject(nullptr),
      vendor(image.vendor),
      product(image.product),
      pngUrl(image.pngUrl),
      icnsUrl(image.icnsUrl),
      available(image.available) {}

devImage::devImage(const devImage& other)
    : QObject(nullptr),
      vendor(other.vendor),
      product(other.product),
      pngUrl(other.pngUrl),
      icnsUrl(other.icnsUrl),
      available(other.available),
      getButton(other.getButton),
      downloadedLabel(other.downloadedLabel),
      deviceLabel(other.deviceLabel) {}

devImage& devImage::operator=(const devImage& other) {
  vendor = other.vendor;
  product = other.product;
  pngUrl = other.pngUrl;
  icnsUrl = other.icnsUrl;
  available = other.available;
  getButton = other.getButton;
  downloadedLabel = other.downloadedLabel;
  deviceLabel = other.deviceLabel;
  return *this;
}

QString devImage::pngFile(const QString& directory) const {
  return directory + QString::fromStdString(vendor) + "_" + QString::fromStdString(product) +
         ".png";
}

QString devImage::icnsFile(const QString& directory) const {
  return directory + QString::fromStdString(vendor) + "_" + QString::fromStdString(product) +
         ".icns";
}

void devImage::checkDownloaded() {
  if (!getButton || !downloadedLabel) return;
  if (!available) {
    // Not a plain file name, or an address that cannot be requested: shown,
    // but not offered.
    downloadedLabel->hide();
    getButton->setText("N/A");
    getButton->setEnabled(false);
    getButton->show();
    return;
  }
  downloadedLabel->hide();
  getButton->show();
  if (!g_pictureDirectories) return;
  for (const QString& directory : *g_pictureDirectories) {
    if (QFileInfo::exists(pngFile(directory)) && QFileInfo::exists(icnsFile(directory))) {
      getButton->hide();
      downloadedLabel->show();
      return;
    }
    downloadedLabel->hide();
    getButton->show();
  }
}

void devImage::getImage() { fetchPictures(pictureLimits()); }

void devImage::fetchPictures(HttpGetLimits limits) {
  if (!available) {
    RV_LOG(RV_LOG_WARNING,
           "Device picture \"%s\" \"%s\": not a plain file name, or an address that cannot be "
           "requested: not downloaded\n",
           vendor.c_str(), product.c_str());
    return;
  }
  // One press holds the window: its two fetches share one deadline.
  if (limits.total > std::chrono::milliseconds(0))
    limits.deadline = std::chrono::steady_clock::now() + limits.total;
  std::string pngHost, pngPath, icnsHost, icnsPath;
  const bool pngAddress = splitAddress(pngUrl, pngHost, pngPath);
  const bool icnsAddress = splitAddress(icnsUrl, icnsHost, icnsPath);
  if (g_pictureDirectories && (!pngAddress || !icnsAddress)) {
    RV_LOG(RV_LOG_WARNING, "Device picture %s_%s: an address without \"/\", not downloaded\n",
           vendor.c_str(), product.c_str());
  } else if (g_pictureDirectories) {
    for (const QString& directory : *g_pictureDirectories) {
      ReplacingFile png(QFile::encodeName(pngFile(directory)).toStdString());
      if (!png.open()) continue;
      printGetting(png.path(), pngHost, pngPath);
      fetchInto(png, pngHost, pngPath, limits);
      ReplacingFile icns(QFile::encodeName(icnsFile(directory)).toStdString());
      if (!icns.open()) continue;
      printGetting(icns.path(), icnsHost, icnsPath);
      fetchInto(icns, icnsHost, icnsPath, limits);
      break;
    }
  }
  checkDownloaded();
}

// ---- PluginRecord --------------------------------------------------------------

PluginRecord::PluginRecord(std::string name_, std::string url_, std::string macOSFile_,
                           std::string description_, std::string contact_, int stability_,
                           int major_, int minor_, bool hasMacOSFile_)
    : name(std::move(name_)),
      url(std::move(url_)),
      macOSFile(std::move(macOSFile_)),
      description(std::move(description_)),
      contact(std::move(contact_)),
      stability(stability_),
      major(major_),
      minor(minor_),
      hasMacOSFile(hasMacOSFile_) {}

void PluginRecord::checkOutdated(int installedMajor, int installedMinor) {
  if (installedMajor < major || (installedMajor == major && installedMinor < minor))
    outdated = true;
}

// ---- SignatureCheck ------------------------------------------------------------

struct SignatureCheck::State {
  EVP_PKEY* key = nullptr;
  EVP_MD_CTX* context = nullptr;
  bool ready = false;
  ~State() {
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
  }
};

SignatureCheck::SignatureCheck() : state_(std::make_unique<State>()) {}
SignatureCheck::~SignatureCheck() = default;

bool SignatureCheck::loadKey(const std::string& keyFile) {
  std::string text;
  if (keyFile.empty() || !readKeyFile(keyFile, text)) {
    RV_LOG(RV_LOG_ERROR,
           "Plug-in signing key \"%s\" cannot be read (a regular file of at most %lld bytes)\n",
           keyFile.c_str(), static_cast<long long>(kMaxKeyBytes));
    return false;
  }
  BIO* memory = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  state_->key = memory ? PEM_read_bio_PUBKEY(memory, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(memory);
  state_->context = EVP_MD_CTX_new();
  const int type = state_->key ? EVP_PKEY_base_id(state_->key) : 0;
  if (!state_->key || !state_->context || (type != EVP_PKEY_RSA && type != EVP_PKEY_EC) ||
      EVP_DigestVerifyInit(state_->context, nullptr, EVP_sha256(), nullptr, state_->key) != 1) {
    RV_LOG(RV_LOG_ERROR, "Plug-in signing key \"%s\" is not an RSA or EC public key (PEM)\n",
           keyFile.c_str());
    return false;
  }
  state_->ready = true;
  return true;
}

void SignatureCheck::update(const char* data, std::size_t size) {
  if (state_->ready && EVP_DigestVerifyUpdate(state_->context, data, size) != 1)
    state_->ready = false;
}

bool SignatureCheck::verify(const std::string& signature) {
  if (!state_->ready || signature.empty()) return false;
  state_->ready = false;  // one use
  return EVP_DigestVerifyFinal(state_->context,
                               reinterpret_cast<const unsigned char*>(signature.data()),
                               signature.size()) == 1;
}

// ---- downloadWorker ------------------------------------------------------------

downloadWorker::downloadWorker(RowDisplay* row, const PluginRecord* record,
                               const std::vector<std::string>& directories)
    : QObject(nullptr),
      address_(record->url + record->macOSFile),
      fileName_(record->macOSFile),
      directories_(directories),
      keyFile_(Config::instance().pluginKeyFile()) {
  connect(this, &downloadWorker::signalUpdateText, row, &RowDisplay::slotUpdateText,
          Qt::AutoConnection);
  connect(this, &downloadWorker::signalDownloadEnd, row, &RowDisplay::slotDownloadEnd,
          Qt::AutoConnection);
}

void downloadWorker::start() {
  // From here the thread alone holds the worker: it deletes it once run()
  // has returned, after the last signal is out, whether or not the row
  // still exists. Without a thread of its own the worker takes no events.
  moveToThread(nullptr);
  std::thread([this] {
    const std::unique_ptr<downloadWorker> owned(this);
    owned->run();
  }).detach();
}

void downloadWorker::run() {
  const QString text = [this]() -> QString {
    std::string host, path;
    if (!isPlainName(fileName_)) {
      RV_LOG(RV_LOG_ERROR, "Plug-in file \"%s\" is not a plain file name: not downloaded\n",
             fileName_.c_str());
      return kTextDownloadFailed;
    }
    if (!splitAddress(address_, host, path)) {
      RV_LOG(RV_LOG_ERROR, "Plug-in address \"%s\" has no \"/\": not downloaded\n",
             address_.c_str());
      return kTextDownloadFailed;
    }
    for (const auto& directory : directories_) {
      ReplacingFile target(directory + "/" + fileName_);
      if (!target.open()) continue;
      printGetting(target.path(), host, path);
      SignatureCheck check;
      if (!check.loadKey(keyFile_)) return kTextNoKey;
      ReplacingFileBuffer buffer(target, &check);
      std::ostream out(&buffer);
      if (!httpGet(host, path, out, pluginFileLimits())) {
        RV_LOG(RV_LOG_ERROR, "Plug-in file %s: download from %s%s failed: not kept\n",
               fileName_.c_str(), host.c_str(), path.c_str());
        return kTextDownloadFailed;
      }
      std::ostringstream signature;
      if (!httpGet(host, path + ".sig", signature, signatureLimits())) {
        RV_LOG(RV_LOG_ERROR, "Plug-in file %s: no signature at %s%s.sig: not kept\n",
               fileName_.c_str(), host.c_str(), path.c_str());
        return kTextNotVerified;
      }
      const std::string signatureBytes = signature.str();
      if (!check.verify(signatureBytes)) {
        RV_LOG(RV_LOG_ERROR, "Plug-in file %s: the signature does not match: not kept\n",
               fileName_.c_str());
        return kTextNotVerified;
      }
      if (!target.commit()) {
        RV_LOG(RV_LOG_ERROR, "Plug-in file %s cannot be written in %s\n", fileName_.c_str(),
               directory.c_str());
        return kTextFileOpenError;
      }
      RV_LOG(RV_LOG_INFO, "Plug-in file %s downloaded and verified\n", fileName_.c_str());
      return {};
    }
    return kTextFileOpenError;
  }();
  if (!text.isEmpty()) emit signalUpdateText(text);
  emit signalDownloadEnd();
}

}  // namespace orv
