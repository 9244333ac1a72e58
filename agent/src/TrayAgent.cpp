#include "TrayAgent.h"

#include "MainWindow.h"
#include "QBRTheme.h"
#include "QSingletonApp.h"
#include "ReplacingFile.h"
#include "Resources.h"
#include "UiScale.h"

#include <QApplication>
#include <QDesktopWidget>

#include <cstdio>

namespace orv {
namespace {

const char kSingletonKey[] = "orvane_agent_singleton";

void printBanner() {
  std::fputs("\33[37m\33[1m\n", stdout);
  std::fputs("*********************************************************************************\n",
             stdout);
  std::fputs("**                                 Orvane Agent                                **\n",
             stdout);
  std::fputs("**                         Inner Troubleshooting Logger                        **\n",
             stdout);
  std::fputs(
      "*********************************************************************************\n\n",
      stdout);
  std::fputs("\33[0m", stdout);
  std::fflush(stdout);
}

}  // namespace

QFont agentFont() {
  QFont font("Calibri", 10);
  font.setStyleHint(QFont::Monospace, QFont::PreferDefault);
  return font;
}

int runTrayAgent(QApplication& application) {
  initAgentResources();
  QSingletonApp guard(kSingletonKey);
  if (!guard.isFirstInstance()) return handOverToFirstInstance(guard);
  guard.setCallback(onInstanceMessage);

  printBanner();
  setScaleFactor(static_cast<float>(QApplication::desktop()->logicalDpiX()) / 96.0f);

  QApplication::setFont(agentFont());

  setupTheme(&application);

  MainWindow window;
  const int status = application.exec();
  // Downloads run on detached threads: their unfinished files go now.
  abandonUnfinishedFiles();
  return status;
}

}  // namespace orv
