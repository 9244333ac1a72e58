#include "PluginWindow.h"

#include "Config.h"
#include "HttpGet.h"

#include "rvlog/rvlog.h"

#include <QDebug>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>

namespace orv {

namespace {

constexpr int kRowUnit = 50;
// Every cell is a child of the window, and Qt paints a widget's children one
// stack frame each: what the window builds is bounded, at numbers no real
// catalogue comes near, so that any catalogue within the fetch bound paints.
constexpr std::size_t kMaxRows = 200;
constexpr std::size_t kMaxPicturesPerRow = 64;
constexpr std::size_t kMaxPictures = 1000;
constexpr const char* kRed = "QLabel { background-color: red; }";
constexpr const char* kOrange = "QLabel { background-color: orange; }";
constexpr const char* kGreen = "QLabel { background-color: lightgreen; }";

// The bordered cell's style sheet with its own border widths, an optional
// background and, unless left out, the text-align entry.
QString cellStyle(int top, int bottom, int left, int right, const char* background = nullptr,
                  bool textAlign = true) {
  QString style = QString(
                      "QLabel {border-color: #000000;border-style: outset;border-radius: "
                      "0px;border-top-width: %1px;border-bottom-width: %2px;border-left-width: "
                      "%3px;border-right-width: %4px;color: black;")
                      .arg(top)
                      .arg(bottom)
                      .arg(left)
                      .arg(right);
  if (background) style += QString("background-color: %1;").arg(background);
  if (textAlign) style += "text-align: center;";
  return style + "}";
}

const char* stabilityColour(int stability) {
  switch (stability) {
    case 0: return "red";
    case 1: return "orange";
    case 2: return "lightgreen";
    default: return "gray";
  }
}

// Text from the catalogue is shown as written, never as rich text.
QLabel* centredLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  label->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
  return label;
}

QString text(const std::string& s) { return QString::fromStdString(s); }

// The canonical form of a folder named by the engine server when it is one
// of this agent's own plug-in folders; empty otherwise.
std::string ownPluginFolder(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path wanted = fs::canonical(folder, error);
  if (error) return {};
  for (const auto& own : Config::instance().pluginDirectories()) {
    std::error_code ownError;
    const fs::path candidate = fs::canonical(own, ownError);
    if (!ownError && candidate == wanted) return wanted.string();
  }
  return {};
}

}  // namespace

// ---- RowDisplay ----------------------------------------------------------------

RowDisplay::RowDisplay(PluginRecord* record, QWidget* window, int y,
                       const std::vector<std::string>& directories)
    : QObject(nullptr),
      window_(window),
      record_(record),
      downloadable_(record->hasMacOSFile),
      directories_(directories) {
  height_ = std::max(kRowUnit, kRowUnit * static_cast<int>(record->pictures.size()));
  const int h = height_;

  nameLabel_ = centredLabel(text(record->name), window);
  nameLabel_->setStyleSheet(cellStyle(0, 1, 1, 1));
  nameLabel_->setGeometry(30, y, 120, h);
  description_ = new QTextEdit(window);
  description_->setReadOnly(true);
  description_->setAcceptRichText(false);
  description_->setPlainText(text(record->description));
  description_->setGeometry(150, y, 200, h);
  stabilityLabel_ = centredLabel(QString(), window);
  stabilityLabel_->setGeometry(350, y, 90, h);
  showStability(record);
  nameLabel_->show();
  description_->show();
  stabilityLabel_->show();

  statusLabel_ = centredLabel(QString(), window);
  statusLabel_->setGeometry(440, y, 120, h);
  if (record->installed) {
    showInstalled(record);
  } else if (downloadable_) {
    statusLabel_->setText("RESTART ORVANE");
    statusLabel_->setStyleSheet(kRed);
    statusLabel_->hide();
    downloadButton_ = new QPushButton("DOWNLOAD\nNOW", window);
    downloadButton_->setGeometry(440, y, 120, h);
    connect(downloadButton_, &QPushButton::released, this, &RowDisplay::download);
    downloadButton_->show();
    progressBar_ = new QProgressBar(window);
    progressBar_->setGeometry(440, y, 120, h);
    progressBar_->setTextVisible(false);
    progressBar_->setFixedWidth(120);
    progressBar_->setFixedHeight(h);
    progressBar_->hide();
  } else {
    statusLabel_->setText("N/A FOR YOUR\nSYSTEM");
    statusLabel_->setStyleSheet(kRed);
    statusLabel_->show();
  }

  int top = y;
  for (devImage& picture : record->pictures) {
    picture.deviceLabel = centredLabel(text(picture.vendor) + "\n" + text(picture.product), window);
    picture.deviceLabel->setStyleSheet(cellStyle(0, 1, 1, 1, nullptr, false));
    picture.deviceLabel->setGeometry(560, top, 120, kRowUnit);
    picture.deviceLabel->show();
    picture.downloadedLabel = centredLabel("Downloaded", window);
    picture.downloadedLabel->setStyleSheet(cellStyle(0, 1, 0, 1, "lightgreen", false));
    picture.downloadedLabel->setGeometry(680, top, 100, kRowUnit);
    picture.getButton = new QPushButton("GET IT !", window);
    picture.getButton->setGeometry(680, top, 100, kRowUnit);
    connect(picture.getButton, &QPushButton::released, &picture, &devImage::getImage);
    picture.checkDownloaded();
    top += kRowUnit;
  }
}

RowDisplay::~RowDisplay() {
  delete nameLabel_;
  delete description_;
  delete stabilityLabel_;
  delete statusLabel_;
  delete progressBar_;
  delete downloadButton_;
}

void RowDisplay::showStability(PluginRecord* record) {
  stabilityLabel_->setText(record->stabilityName());
  stabilityLabel_->setStyleSheet(cellStyle(0, 0, 1, 1, stabilityColour(record->stability)));
}

void RowDisplay::showInstalled(PluginRecord* record) {
  if (record->outdated) {
    statusLabel_->setText("OUTDATED");
    statusLabel_->setStyleSheet(kRed);
  } else {
    statusLabel_->setText("UP TO DATE");
    statusLabel_->setStyleSheet(kGreen);
  }
  statusLabel_->show();
}

void RowDisplay::refresh(PluginRecord* record, int y, const std::vector<std::string>& directories) {
  for (const auto& directory : directories) {
    if (std::find(directories_.begin(), directories_.end(), directory) == directories_.end())
      directories_.push_back(directory);
  }
  const int h = height_;
  nameLabel_->setText(text(record->name));
  nameLabel_->setGeometry(30, y, 120, h);
  description_->setPlainText(text(record->description));
  description_->setGeometry(150, y, 200, h);
  showStability(record);
  stabilityLabel_->setGeometry(350, y, 90, h);
  nameLabel_->show();
  description_->show();
  stabilityLabel_->show();

  if (record->installed) {
    statusLabel_->setGeometry(440, y, 120, h);
    showInstalled(record);
    if (progressBar_) progressBar_->hide();
    if (downloadButton_) downloadButton_->hide();
  } else if (downloadable_) {
    // A download that ended without a file keeps saying why.
    statusLabel_->setText(failure_.isEmpty() ? QString("RESTART ORVANE") : failure_);
    statusLabel_->setStyleSheet(kRed);
    statusLabel_->setGeometry(440, y, 120, h);
    statusLabel_->setVisible(downloading_);
    if (downloadButton_) {
      downloadButton_->setText("DOWNLOAD\nNOW");
      downloadButton_->setGeometry(440, y, 120, h);
      downloadButton_->setVisible(!downloading_);
    }
    if (progressBar_) {
      progressBar_->setGeometry(440, y, 120, h);
      progressBar_->setTextVisible(false);
      progressBar_->setFixedWidth(120);
      progressBar_->setFixedHeight(h);
      progressBar_->hide();
    }
  }
}

void RowDisplay::download() {
  if (downloading_) return;
  downloading_ = true;
  if (downloadButton_) downloadButton_->hide();
  statusLabel_->hide();
  if (progressBar_) progressBar_->show();
  // Everything the worker needs is copied here, on the GUI thread.
  auto* worker = new downloadWorker(this, record_, directories_);
  worker->start();
}

void RowDisplay::slotUpdateText(QString message) {
  failure_ = message;
  statusLabel_->setText(message);
}

void RowDisplay::slotDownloadEnd() {
  if (progressBar_) progressBar_->hide();
  statusLabel_->show();
}

// ---- PluginWindow --------------------------------------------------------------

PluginWindow::PluginWindow() : QWidget(nullptr) {
  resize(800, 600);
  setWindowTitle("Plugin Manager");
}

PluginWindow::~PluginWindow() {
  // Rows first: they delete their own widgets while the window still holds them.
  for (auto& [name, row] : rows_) delete row;
  rows_.clear();
  records_.clear();
  allRecords_.clear();
}

std::vector<std::string> PluginWindow::pluginDirectories() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pluginDirectories_;
}

void PluginWindow::initialize(const QStringList* pictureDirectories) {
  setPictureDirectories(pictureDirectories);

  updateButton_ = new QPushButton("Update info", this);
  updateButton_->setGeometry(30, 20, 150, 30);
  engineButton_ = new QPushButton("Stop Engine", this);
  engineButton_->setGeometry(170, 20, 150, 30);
  statusLabel_ = centredLabel("COULD NOT CONNECT TO WEBSITE", this);
  statusLabel_->setGeometry(660, 20, 120, 30);
  statusLabel_->setStyleSheet(kRed);
  for (auto& header : headers_) header = centredLabel(QString(), this);

  engineRunning_ = true;
  connect(updateButton_, &QPushButton::released, this, &PluginWindow::refreshRemote);
  connect(engineButton_, &QPushButton::released, this, &PluginWindow::toggleEngine);
  engineButton_->hide();

  fetchCatalogue();
}

void PluginWindow::updateModel(const json::Document& state) {
  const json::Value* config = state.IsObject() ? json::FindMember(state, "Config") : nullptr;
  if (!config || !config->IsObject()) {
    RV_LOG(RV_LOG_WARNING, "Plug-in manager: the engine's state has no \"Config\" object\n");
    return;
  }
  const json::Value* plugins = json::FindMember(*config, "Plugins");
  if (plugins && plugins->IsArray()) {
    for (const auto& element : plugins->GetArray()) {
      if (!element.IsObject()) continue;
      const json::Value* name = json::FindMember(element, "Name");
      const json::Value* major = json::FindMember(element, "Major");
      const json::Value* minor = json::FindMember(element, "Minor");
      if (!name || !major || !minor || !name->IsString()) continue;
      installed_[std::string(name->GetString(), name->GetStringLength())] = {json::GetInt(*major),
                                                                             json::GetInt(*minor)};
    }
  }
  const json::Value* folders = json::FindMember(*config, "PluginDirectory");
  if (folders && folders->IsArray()) {
    for (const auto& element : folders->GetArray()) {
      if (!element.IsString()) continue;
      const std::string folder(element.GetString(), element.GetStringLength());
      // A server found on the network does not choose where this machine
      // writes files: only our own plug-in folders are taken.
      const std::string own = ownPluginFolder(folder);
      if (own.empty()) {
        RV_LOG(RV_LOG_WARNING,
               "Plug-in manager: the engine's plug-in folder %s is not one of this agent's: "
               "not used for downloads\n",
               folder.c_str());
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      pluginDirectories_.push_back(own);
      std::cout << folder << std::endl;
    }
  }
}

void PluginWindow::refreshRemote() {
  statusLabel_->setText("TRYING TO CONNECT...");
  statusLabel_->setStyleSheet(kOrange);
  fetchCatalogue();
}

void PluginWindow::toggleEngine() {
  if (engineRunning_) {
    emit stopEngine();
    engineRunning_ = false;
    engineButton_->setText("Start Engine");
  } else {
    emit startEngine();
    engineRunning_ = true;
    engineButton_->setText("Stop Engine");
  }
}

void PluginWindow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), QColor(240, 240, 240, 255));
}

void PluginWindow::fetchCatalogue() {
  std::ostringstream received;
  if (!httpGet(Config::instance().updateServerHost(), "/plugins.json", received, catalogueLimits()))
    return;
  const std::string bytes = received.str();
  const QByteArray utf8 = QString::fromUtf8(bytes.data(), static_cast<int>(bytes.size())).toUtf8();
  std::vector<CataloguePlugin> plugins;
  if (!parseCatalogue(std::string(utf8.constData(), static_cast<std::size_t>(utf8.size())),
                      plugins)) {
    const int error = errno;
    qDebug().noquote() << QString("Unable to parse Json document: %0 -> corrupted (%1)\n")
                              .arg(QString::fromUtf8(utf8))
                              .arg(QString::fromLocal8Bit(std::strerror(error)));
    return;
  }
  statusLabel_->setText("CONNECTED");
  statusLabel_->setStyleSheet(kGreen);
  for (const auto& plugin : plugins) {
    std::cout << "<<<<PLUGIN>>>>> " << plugin.name << " - " << plugin.url << " - "
              << plugin.description << std::endl;
    auto record = std::make_unique<PluginRecord>(
        plugin.name, plugin.url, plugin.macOSFile, plugin.description, plugin.contact,
        plugin.stability, plugin.major, plugin.minor, plugin.hasMacOSFile);
    for (const auto& image : plugin.images) {
      if (record->pictures.size() == kMaxPicturesPerRow) break;
      record->pictures.emplace_back(image);
    }
    if (plugin.images.size() > kMaxPicturesPerRow)
      RV_LOG(RV_LOG_WARNING,
             "Plug-in manager: %zu pictures of \"%s\" left out (at most %zu per plug-in)\n",
             plugin.images.size() - kMaxPicturesPerRow, plugin.name.c_str(), kMaxPicturesPerRow);
    records_[plugin.name] = record.get();
    allRecords_.push_back(std::move(record));
  }
  buildTable();
}

void PluginWindow::buildTable() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [name, version] : installed_) {
    if (!records_.count(name)) {
      auto record = std::make_unique<PluginRecord>(name, "", "", "local unknown plugin", "", -1,
                                                   version.first, version.second, false);
      records_[name] = record.get();
      allRecords_.push_back(std::move(record));
    }
    records_[name]->installed = true;
  }

  struct Header {
    const char* text;
    QRect rect;
    QString style;
  };
  const Header headers[6] = {
      {"Plugins", {30, 80, 530, 30}, cellStyle(1, 0, 1, 0)},
      {"Icons", {560, 80, 220, 60}, cellStyle(1, 1, 1, 1)},
      {"Name", {30, 110, 120, 30}, cellStyle(1, 1, 1, 1)},
      {"Description", {150, 110, 200, 30}, cellStyle(1, 1, 0, 0)},
      {"Stability", {350, 110, 90, 30}, cellStyle(1, 1, 1, 1)},
      {"Installed", {440, 110, 120, 30}, cellStyle(1, 1, 0, 0)},
  };
  for (int i = 0; i < 6; ++i) {
    if (!headers_[i]) continue;
    headers_[i]->setText(headers[i].text);
    headers_[i]->setGeometry(headers[i].rect);
    headers_[i]->setStyleSheet(headers[i].style);
  }

  int y = 140;
  std::size_t rowsLeftOut = 0;
  for (auto& [name, record] : records_) {
    const auto found = installed_.find(name);
    if (found != installed_.end()) {
      record->checkOutdated(found->second.first, found->second.second);
      record->installed = true;
    } else {
      record->installed = false;
    }
    const auto row = rows_.find(name);
    RowDisplay* display = nullptr;
    if (row == rows_.end()) {
      if (rows_.size() == kMaxRows) {
        ++rowsLeftOut;
        continue;
      }
      const std::size_t room = kMaxPictures - std::min(kMaxPictures, pictures_);
      if (record->pictures.size() > room) {
        RV_LOG(RV_LOG_WARNING,
               "Plug-in manager: %zu pictures of \"%s\" left out (at most %zu in the window)\n",
               record->pictures.size() - room, name.c_str(), kMaxPictures);
        record->pictures.erase(record->pictures.begin() + static_cast<std::ptrdiff_t>(room),
                               record->pictures.end());
      }
      pictures_ += record->pictures.size();
      display = new RowDisplay(record, this, y, pluginDirectories_);
      rows_[name] = display;
    } else {
      display = row->second;
      display->refresh(record, y, pluginDirectories_);
    }
    y += display->height();
  }
  if (rowsLeftOut > 0)
    RV_LOG(RV_LOG_WARNING, "Plug-in manager: %zu plug-ins left out of the window (at most %zu)\n",
           rowsLeftOut, kMaxRows);
  setFixedHeight(y + 30);
}

}  // namespace orv
