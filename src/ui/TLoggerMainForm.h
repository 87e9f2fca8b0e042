#pragma once
#include <QMainWindow>
#include <QPixmap>
#include <QPointer>
#include <memory>
#include <string>
#include <vector>

#include "app/LoggerApp.h"
#include "app/SlotRows.h"
#include "ui/SlotRowPainter.h"
#include "ui_TLoggerMainForm.h"

class QAction;
class QMenu;
class QMessageBox;
class QPainter;
class QTimer;
class QPushButton;
class LoggerTrayIcon;

// The main window: the slot list, the message log, the web-server page and the about page,
// with the tray icon. It shows the program's state (LoggerApp, which it owns) and forwards
// its handlers there. Headless (no display), no message box is shown (its text goes to the
// log and standard error) and no close is asked about.
class TLoggerMainForm : public QMainWindow {
  Q_OBJECT

 public:
  // Window creation: opens the settings file in data_folder, creates the slots, fills the
  // web-server page from [Webserver] and the version label.
  TLoggerMainForm(const std::string &data_folder, bool _headless, QWidget *parent = nullptr);
  // FormDestroy, unless it ran already.
  ~TLoggerMainForm() override;

  // Window destruction's work: frees the slots (each writes its section), writes the
  // web-server page's entries and flushes the settings file. Runs once; false (with a line
  // on standard error) when the settings could not be saved.
  bool FormDestroy();

  // SIGTERM and SIGINT: the ordered close without the question.
  void CloseWithoutQuestion();
  // A second copy's request (the counterpart of SC_RESTORE): restores the window from the
  // tray or the minimised state and hides the tray icon.
  void RestoreWindow();

  // Appends a line to the message log (memLog).
  void SlotLog(const std::string &text);
  // Appends a line to the web-server log (memWebServerLog).
  void WebServerLog(const std::string &text);

  LoggerApp &App() noexcept { return app; }
  Ui::TLoggerMainForm ui;
  LoggerTrayIcon *TrayIcon;
  QPushButton *btnSettings;
  QPushButton *btnStart;
  QPushButton *btnStop;
  QMenu *mnuSlotPopup;
  QAction *miOpenFolder;
  // The factor by which a displayed meter level falls at each tick of timTimer.
  float LevelDecay = 0;

  // One tick of timTimer: the controller's tick, then every row takes its slot's state and
  // is repainted.
  void timTimerTimer();
  // What row i shows since the last tick.
  const SlotRow &Row(int i) const { return rows.at(i); }

  // The slot list's handlers and the row buttons (public for the tests, which drive them as
  // the user would).
  void vdtSlotsFocusChanged(int row);
  void vdtSlotsResize();
  void vdtSlotsDrawNode(QPainter &painter, int row, const QRect &rect, bool focused, bool selected);
  void PlaceButtons(int row);
  void UpdateButtons();
  void btnStartClick();
  void btnStopClick();
  void btnSettingsClick();
  void miOpenFolderClick();

 signals:
  // The close went through (after FormClose): the event loop may end.
  void closed();

 protected:
  void showEvent(QShowEvent *event) override;
  void closeEvent(QCloseEvent *event) override;
  void changeEvent(QEvent *event) override;

 private:
  void FormShow();
  bool FormCloseQuery();
  void FormClose();
  void ApplicationEvents1Minimize();
  void TrayIconClick();
  void miTrayIconExitClick();
  void btnWebServerStartClick();
  void btnWebServerStopClick();
  void edWebServerAdminPasswordChange(const QString &text);
  void edWebServerReadOnlyPasswordChange(const QString &text);
  // WM_SLOT_START / WM_SLOT_STOP, arriving as queued calls from the web server's threads.
  void SlotMessage(unsigned message, int wparam);

  void FillSlotList();
  void RefreshSlotList();
  void vdtSlotsPopup(const QPoint &global_position);
  int FocusedRow() const;
  void SetWebServerControls(bool running);
  // A message box with only OK; headless, the text goes to the log instead (unless the
  // caller has logged it already).
  void ShowMessage(const std::string &text, bool logged);
  static void AppendLine(QPlainTextEdit *memo, const std::string &line);

  const bool headless;
  bool first_show = true;
  bool close_without_question = false;
  bool destroyed = false;
  QPointer<QMessageBox> close_question;  // open while the close question is asked
  LoggerApp app;
  StatusImages status_images;
  std::vector<SlotRow> rows;  // row i: what slot i showed at the last tick
  QTimer *timTimer = nullptr;
};
