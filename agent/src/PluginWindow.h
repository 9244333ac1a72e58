// The plug-in manager window: the engine server's installed plug-ins against
// the maker's catalogue, one row per plug-in, with downloads of plug-in files
// and device pictures.
#pragma once

#include "PluginDownload.h"

#include "orv/json/document.h"

#include <QObject>
#include <QStringList>
#include <QWidget>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;
class QTextEdit;

namespace orv {

class RowDisplay : public QObject {
  Q_OBJECT
 public:
  RowDisplay(PluginRecord* record, QWidget* window, int y,
             const std::vector<std::string>& directories);
  ~RowDisplay() override;

  void refresh(PluginRecord* record, int y, const std::vector<std::string>& directories);
  int height() const { return height_; }

  QLabel* nameLabel() const { return nameLabel_; }
  QTextEdit* description() const { return description_; }
  QLabel* stabilityLabel() const { return stabilityLabel_; }
  QPushButton* downloadButton() const { return downloadButton_; }
  QProgressBar* progressBar() const { return progressBar_; }
  QLabel* statusLabel() const { return statusLabel_; }
  PluginRecord* record() const { return record_; }
  bool downloading() const { return downloading_; }

 public slots:
  void download();
  void slotUpdateText(QString text);
  void slotDownloadEnd();

 private:
  void showStability(PluginRecord* record);
  void showInstalled(PluginRecord* record);

  QLabel* nameLabel_ = nullptr;
  QTextEdit* description_ = nullptr;
  QLabel* stabilityLabel_ = nullptr;
  QPushButton* downloadButton_ = nullptr;
  QProgressBar* progressBar_ = nullptr;
  QLabel* statusLabel_ = nullptr;
  QWidget* window_;
  PluginRecord* record_;
  bool downloadable_;
  int height_ = 50;
  bool downloading_ = false;
  // Why the download kept no file; empty while it runs or after it kept one.
  QString failure_;
  std::vector<std::string> directories_;
};

class PluginWindow : public QWidget {
  Q_OBJECT
 public:
  PluginWindow();
  ~PluginWindow() override;

  void initialize(const QStringList* pictureDirectories);
  void buildTable();
  void fetchCatalogue();

  // What the window shows and holds, for whoever looks at it.
  QLabel* statusLabel() const { return statusLabel_; }
  QPushButton* updateButton() const { return updateButton_; }
  QPushButton* engineButton() const { return engineButton_; }
  const std::map<std::string, RowDisplay*>& rows() const { return rows_; }
  const std::map<std::string, PluginRecord*>& records() const { return records_; }
  const std::map<std::string, std::pair<int, int>>& installed() const { return installed_; }
  std::vector<std::string> pluginDirectories();
  QLabel* header(int index) const { return headers_[index]; }

 signals:
  void stopEngine();
  void startEngine();

 public slots:
  void updateModel(const orv::json::Document& state);
  void refreshRemote();
  void toggleEngine();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::map<std::string, std::pair<int, int>> installed_;
  std::map<std::string, PluginRecord*> records_;
  std::map<std::string, RowDisplay*> rows_;
  std::mutex mutex_;
  std::vector<std::string> pluginDirectories_;
  bool engineRunning_ = false;
  QPushButton* updateButton_ = nullptr;
  QPushButton* engineButton_ = nullptr;
  QLabel* statusLabel_ = nullptr;
  QLabel* headers_[6] = {};
  // Pictures the rows show, against the window's bound.
  std::size_t pictures_ = 0;
  // Every record ever made: a replaced one may still serve its row.
  std::vector<std::unique_ptr<PluginRecord>> allRecords_;
};

}  // namespace orv
