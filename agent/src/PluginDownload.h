// What the plug-in manager downloads: a plug-in's record with its device
// pictures, the worker that fetches one plug-in file on its own thread, and
// the check of the file's detached signature.
#pragma once

#include "HttpGet.h"
#include "PluginCatalogue.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <string>
#include <vector>

class QLabel;
class QPushButton;

namespace orv {

class RowDisplay;

// One device picture of a plug-in, with the row's widgets that show it.
class devImage : public QObject {
  Q_OBJECT
 public:
  devImage(const CatalogueImage& image);
  // A new object without parent: the texts copied, the same widgets.
  devImage(const devImage& other);
  devImage& operator=(const devImage& other);

  std::string vendor;
  std::string product;
  std::string pngUrl;
  std::string icnsUrl;
  // Vendor and product are plain names, so they form a file name, and both
  // addresses can be requested.
  bool available = true;
  QPushButton* getButton = nullptr;
  QLabel* downloadedLabel = nullptr;
  QLabel* deviceLabel = nullptr;

  // The two picture files in a picture folder (its path ends in "/").
  QString pngFile(const QString& directory) const;
  QString icnsFile(const QString& directory) const;

  // Shows "Downloaded" when both files are in a picture folder, else "GET IT !".
  void checkDownloaded();

  // What a press does, within these bounds: the ".png" then the ".icns",
  // both by one deadline: limits.total from the start, or, when limits.total
  // is 0, the deadline the caller set in limits (none if it set none).
  void fetchPictures(HttpGetLimits limits);

 public slots:
  // A press of "GET IT !": fetchPictures with pictureLimits().
  void getImage();
};

struct PluginRecord {
  PluginRecord(std::string name, std::string url, std::string macOSFile, std::string description,
               std::string contact, int stability, int major, int minor, bool hasMacOSFile);

  std::string name;
  std::string url;
  std::string macOSFile;
  std::string description;
  std::string contact;
  int stability;
  int major;
  int minor;
  bool installed = false;
  bool outdated = false;
  bool hasMacOSFile;
  std::vector<devImage> pictures;

  const char* stabilityName() const { return orv::stabilityName(stability); }
  // Sets the outdated flag when the installed version is older; never clears it.
  void checkOutdated(int installedMajor, int installedMinor);
};

// The folders the device pictures go to; set by the plug-in manager window.
void setPictureDirectories(const QStringList* directories);
const QStringList* pictureDirectories();

// Checks a detached SHA-256 signature (RSA or EC key, as "openssl dgst
// -sha256 -sign" makes it) over data given in parts.
class SignatureCheck {
 public:
  SignatureCheck();
  ~SignatureCheck();
  SignatureCheck(const SignatureCheck&) = delete;
  SignatureCheck& operator=(const SignatureCheck&) = delete;

  // False (and logged) when the key cannot be read or used.
  bool loadKey(const std::string& keyFile);
  void update(const char* data, std::size_t size);
  bool verify(const std::string& signature);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Row texts after a download that kept no file.
extern const char* const kTextFileOpenError;
extern const char* const kTextDownloadFailed;
extern const char* const kTextNotVerified;
extern const char* const kTextNoKey;

// Downloads one plug-in file on a detached thread. Everything it needs is
// copied when it is made (on the GUI thread); it reaches its row only through
// the two queued signals. start() hands it to its thread, which deletes it
// once run() has returned.
class downloadWorker : public QObject {
  Q_OBJECT
 public:
  // directories: the plug-in folders of this agent the file may go to.
  downloadWorker(RowDisplay* row, const PluginRecord* record,
                 const std::vector<std::string>& directories);

  // The body of the download thread.
  void run();
  // Starts run() on a new detached thread, which owns the worker from then on.
  void start();

 signals:
  void signalUpdateText(QString Q);
  void signalDownloadEnd();

 private:
  std::string address_;
  std::string fileName_;
  std::vector<std::string> directories_;
  std::string keyFile_;
};

}  // namespace orv
