// The process-wide theme object: lives from start-up until the application
// is about to quit.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <map>
#include <vector>

class QBRTheme : public QObject {
  Q_OBJECT
 public:
  // Reference to the process-wide pointer; builds the object first when it
  // is null and create is true.
  static QBRTheme*& instance(bool create);

 signals:
  // Required by the interface; nothing here calls it yet.
  void signalThemeChanged();

 public slots:
  static void slotApplicationAboutToQuit();

 private:
  QBRTheme();

 protected:
  // Kept for themes to come; nothing reads them yet.
  std::uint64_t flags_ = 0;
  std::map<QString, QVariant> values_;
  std::vector<QString> names_;
};

// Builds the theme and removes it when the application is about to quit.
void setupTheme(QObject* application);
