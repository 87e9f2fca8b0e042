#pragma once
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

class QAction;

// The notification-area icon with its menu (mnuTrayIcon: miTrayIconRestore, miTrayIconExit).
// Turns clicks and menu choices into intents for the window. Shown only while the window is
// minimised.
class LoggerTrayIcon : public QObject {
  Q_OBJECT

 public:
  LoggerTrayIcon(const QIcon &icon, const QString &tool_tip, QObject *parent);

  void Show() { tray.show(); }
  void Hide() { tray.hide(); }
  bool Visible() const { return tray.isVisible(); }
  // Where the icon sits on the screen; empty while no tray shows it.
  QRect Geometry() const { return tray.geometry(); }

 signals:
  // A click on the icon or the menu's restore entry.
  void restoreRequested();
  // The menu's exit entry: the normal close request, with its question.
  void exitRequested();

 private:
  void TrayIconActivated(QSystemTrayIcon::ActivationReason reason);

  QMenu mnuTrayIcon;  // a top-level menu: the tray icon only borrows it
  QSystemTrayIcon tray;
  QAction *miTrayIconRestore;
  QAction *miTrayIconExit;
};

// The application's icon, painted (a red recording light on a dark disc).
QIcon ApplicationIcon();
