#include "QBRTheme.h"

#include <QCoreApplication>

namespace {
QBRTheme* g_theme = nullptr;
}  // namespace

QBRTheme::QBRTheme() : QObject(nullptr) {}

QBRTheme*& QBRTheme::instance(bool create) {
  if (g_theme == nullptr && create) g_theme = new QBRTheme();
  return g_theme;
}

void QBRTheme::slotApplicationAboutToQuit() {
  delete g_theme;
  g_theme = nullptr;
}

void setupTheme(QObject* application) {
  QBRTheme::instance(true);
  if (auto* app = qobject_cast<QCoreApplication*>(application)) {
    QObject::connect(app, &QCoreApplication::aboutToQuit, &QBRTheme::slotApplicationAboutToQuit);
  }
}
