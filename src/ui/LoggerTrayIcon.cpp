/*
 * Builds the tray icon's Restore and Exit menu and turns clicks and menu choices into
 * restoreRequested or exitRequested. ApplicationIcon paints the program's icon at four sizes.
 */
#include "ui/LoggerTrayIcon.h"

#include <QAction>
#include <QPainter>
#include <QPixmap>

LoggerTrayIcon::LoggerTrayIcon(const QIcon &icon, const QString &tool_tip, QObject *parent)
    : QObject(parent), tray(icon) {
  mnuTrayIcon.setObjectName("mnuTrayIcon");
  miTrayIconRestore = mnuTrayIcon.addAction(tr("&Restore"));
  miTrayIconRestore->setObjectName("miTrayIconRestore");
  miTrayIconExit = mnuTrayIcon.addAction(tr("E&xit"));
  miTrayIconExit->setObjectName("miTrayIconExit");
  // The tray only points at the menu. Because the menu member is declared first, it outlives the
  // tray.
  tray.setContextMenu(&mnuTrayIcon);
  tray.setToolTip(tool_tip);
  connect(&tray, &QSystemTrayIcon::activated, this, &LoggerTrayIcon::TrayIconActivated);
  connect(miTrayIconRestore, &QAction::triggered, this, &LoggerTrayIcon::restoreRequested);
  connect(miTrayIconExit, &QAction::triggered, this, &LoggerTrayIcon::exitRequested);
}

void LoggerTrayIcon::TrayIconActivated(QSystemTrayIcon::ActivationReason reason) {
  // Other activation reasons are ignored; the context menu opens by itself.
  if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) emit restoreRequested();
}

QIcon ApplicationIcon() {
  QIcon icon;
  for (int size : {16, 32, 48, 64}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x30, 0x30, 0x38));
    // The half-pixel inset keeps the antialiased edge inside the pixmap.
    p.drawEllipse(QRectF(0.5, 0.5, size - 1.0, size - 1.0));
    p.setBrush(QColor(0xE0, 0x20, 0x20));
    // The dot's radius is 0.28 of the size, so at 32 px it is about 9 px.
    double r = size * 0.28;
    p.drawEllipse(QPointF(size / 2.0, size / 2.0), r, r);
    // Painting must end before the pixmap is added to the icon.
    p.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}
