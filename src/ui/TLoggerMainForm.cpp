#include "ui/TLoggerMainForm.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <cstdio>

#include "app/Version.h"
#include "base/MsClock.h"
#include "ui/LoggerTrayIcon.h"
#include "ui/TConfigureSlotForm.h"
#include "ui/ImageStore.h"

namespace {

constexpr const char *APPLICATION_TITLE = "Vorlisk Tessaret";
// Boundaries are noticed at the first tick after them; the rows repaint at each tick.
constexpr int TIMER_INTERVAL_MS = 250;
// The placement leaves 104 pixels per row button at the right.
constexpr int ROW_BUTTON_WIDTH = 100;
constexpr int ROW_BUTTON_HEIGHT = 26;

QString Q(const std::string &text) { return QString::fromStdString(text); }

QPixmap StatusImage(const char *name) {
  std::string png = ImageStore.GetImage(name);
  QPixmap pixmap;
  pixmap.loadFromData(reinterpret_cast<const uchar *>(png.data()), static_cast<uint>(png.size()), "PNG");
  return pixmap;
}

}  // namespace

TLoggerMainForm::TLoggerMainForm(const std::string &data_folder, bool _headless, QWidget *parent)
    : QMainWindow(parent),
      headless(_headless),
      // The settings file, the slots, the time-slot length and the [Webserver] entries are
      // LoggerApp's, shared with the headless run.
      app(
          data_folder,
          [this](unsigned message, int wparam) {
            // From the web server's threads: queued to the main thread, never waited for.
            QMetaObject::invokeMethod(
                this, [this, message, wparam] { SlotMessage(message, wparam); }, Qt::QueuedConnection);
          },
          [this](std::function<void()> call) {
            // The settings page's requests: queued likewise; the web thread waits, bounded.
            QMetaObject::invokeMethod(this, std::move(call), Qt::QueuedConnection);
          }) {
  ui.setupUi(this);
  // The application's icon also marks the tray icon.
  setWindowIcon(ApplicationIcon());
  TrayIcon = new LoggerTrayIcon(windowIcon(), APPLICATION_TITLE, this);
  status_images.ok = StatusImage("status_ok");
  status_images.disabled = StatusImage("status_disabled");
  status_images.error = StatusImage("status_error");

  // The slots have logged since they opened their inputs: those lines come first.
  for (const std::string &line : app.SlotMessages.Lines()) AppendLine(ui.memLog, line);
  for (const std::string &line : app.WebServerMessages.Lines()) AppendLine(ui.memWebServerLog, line);
  app.SlotMessages.OnLine = [this](const std::string &line) { AppendLine(ui.memLog, line); };
  app.WebServerMessages.OnLine = [this](const std::string &line) { AppendLine(ui.memWebServerLog, line); };

  // The slot list's row buttons: hidden until a row has the focus.
  btnSettings = new QPushButton(tr("Settings..."), ui.vdtSlots->viewport());
  btnSettings->setObjectName("btnSettings");
  btnStart = new QPushButton(tr("Start"), ui.vdtSlots->viewport());
  btnStart->setObjectName("btnStart");
  btnStop = new QPushButton(tr("Stop"), ui.vdtSlots->viewport());
  btnStop->setObjectName("btnStop");
  for (QPushButton *b : {btnSettings, btnStart, btnStop}) {
    b->resize(ROW_BUTTON_WIDTH, ROW_BUTTON_HEIGHT);
    b->hide();
  }
  mnuSlotPopup = new QMenu(this);
  mnuSlotPopup->setObjectName("mnuSlotPopup");
  miOpenFolder = mnuSlotPopup->addAction(tr("&Open folder"));
  miOpenFolder->setObjectName("miOpenFolder");
  FillSlotList();

  // The boxes show the stored texts; the hashes are then taken from the boxes, which
  // discards what the change handlers computed while the boxes were filled.
  ui.edWebServerPort->setText(Q(app.Web.Port));
  ui.edWebServerAdminUser->setText(Q(app.Web.AdminUser));
  ui.edWebServerReadOnlyUser->setText(Q(app.Web.ReadOnlyUser));
  connect(ui.edWebServerAdminPassword, &QLineEdit::textChanged, this,
          &TLoggerMainForm::edWebServerAdminPasswordChange);
  connect(ui.edWebServerReadOnlyPassword, &QLineEdit::textChanged, this,
          &TLoggerMainForm::edWebServerReadOnlyPasswordChange);
  ui.edWebServerAdminPassword->setText(Q(app.Web.AdminPassword));
  ui.edWebServerReadOnlyPassword->setText(Q(app.Web.ReadOnlyPassword));
  app.WebAdminHash = ui.edWebServerAdminPassword->text().toStdString();
  app.WebReadOnlyHash = ui.edWebServerReadOnlyPassword->text().toStdString();
  ui.cbAnonymousAccess->setCurrentIndex(app.Web.AnonymousAccess);

  ui.lblVersion->setText(Q(VersionLabel()));
  setWindowTitle(APPLICATION_TITLE);
  ui.pcMain->setTabVisible(ui.pcMain->indexOf(ui.tsWebServer), true);
  LevelDecay = ::LevelDecay(TIMER_INTERVAL_MS);

  app.Controller->UpdateButtons = [this] { UpdateButtons(); };
  connect(btnSettings, &QPushButton::clicked, this, &TLoggerMainForm::btnSettingsClick);
  connect(btnStart, &QPushButton::clicked, this, &TLoggerMainForm::btnStartClick);
  connect(btnStop, &QPushButton::clicked, this, &TLoggerMainForm::btnStopClick);
  connect(ui.vdtSlots, &SlotListView::focusChanged, this, &TLoggerMainForm::vdtSlotsFocusChanged);
  connect(ui.vdtSlots, &SlotListView::rowsMoved, this, &TLoggerMainForm::vdtSlotsResize);
  connect(ui.vdtSlots, &SlotListView::popupRequested, this, &TLoggerMainForm::vdtSlotsPopup);
  connect(miOpenFolder, &QAction::triggered, this, &TLoggerMainForm::miOpenFolderClick);
  ui.vdtSlots->DrawNode = [this](QPainter &painter, int row, const QRect &rect, bool focused, bool selected) {
    vdtSlotsDrawNode(painter, row, rect, focused, selected);
  };
  timTimer = new QTimer(this);
  timTimer->setInterval(TIMER_INTERVAL_MS);
  connect(timTimer, &QTimer::timeout, this, &TLoggerMainForm::timTimerTimer);
  timTimer->start();
  // The first tick right after start-up starts the first files.
  QTimer::singleShot(0, this, &TLoggerMainForm::timTimerTimer);

  connect(ui.btnWebServerStart, &QPushButton::clicked, this, &TLoggerMainForm::btnWebServerStartClick);
  connect(ui.btnWebServerStop, &QPushButton::clicked, this, &TLoggerMainForm::btnWebServerStopClick);
  connect(TrayIcon, &LoggerTrayIcon::restoreRequested, this, &TLoggerMainForm::TrayIconClick);
  connect(TrayIcon, &LoggerTrayIcon::exitRequested, this, &TLoggerMainForm::miTrayIconExitClick);
}

TLoggerMainForm::~TLoggerMainForm() { FormDestroy(); }

void TLoggerMainForm::FillSlotList() {
  // One row per slot; both meters at 0.
  rows.assign(app.Slots.size(), SlotRow{});
  ui.vdtSlots->SetRowCount(static_cast<int>(app.Slots.size()));
  RefreshSlotList();
}

void TLoggerMainForm::timTimerTimer() {
  if (destroyed || !app.Controller) return;
  app.Tick();
  RefreshSlotList();
}

void TLoggerMainForm::RefreshSlotList() {
  // The rows take their slots' state here, once per tick; painting only draws it, so that the
  // meters fall by LevelDecay per tick however often the window paints.
  const uint64_t now = MsClock();
  for (size_t i = 0; i < rows.size() && i < app.Slots.size(); i++)
    rows[i] = TakeSlotRow(*app.Slots[i], now, rows[i].Left, rows[i].Right, LevelDecay);
  ui.vdtSlots->viewport()->update();
}

void TLoggerMainForm::vdtSlotsDrawNode(QPainter &painter, int row, const QRect &rect, bool focused,
                                       bool selected) {
  if (row >= 0 && static_cast<size_t>(row) < rows.size())
    DrawSlotRow(painter, rect, rows[row], focused, selected, status_images);
}

void TLoggerMainForm::vdtSlotsFocusChanged(int row) {
  UpdateButtons();
  PlaceButtons(row);
}

void TLoggerMainForm::vdtSlotsResize() {
  if (FocusedRow() >= 0) PlaceButtons(FocusedRow());
}

void TLoggerMainForm::PlaceButtons(int row) {
  const QRect r = ui.vdtSlots->RowRect(row);
  if (r.isEmpty()) {
    for (QPushButton *b : {btnSettings, btnStart, btnStop}) b->hide();
    return;
  }
  // The strip of 30 pixels at the bottom of the focused row; right and bottom as exclusive edges.
  const int right = r.left() + r.width(), top = r.top() + r.height() - SlotListView::FOCUSED_EXTRA_HEIGHT;
  btnSettings->move(58, top);
  btnStart->move(right - 208, top);
  btnStop->move(right - 104, top);
  for (QPushButton *b : {btnSettings, btnStart, btnStop}) b->show();
}

int TLoggerMainForm::FocusedRow() const {
  int row = ui.vdtSlots->FocusedRow();
  return row >= 0 && row < static_cast<int>(app.Slots.size()) ? row : -1;
}

void TLoggerMainForm::UpdateButtons() {
  int row = FocusedRow();
  if (row < 0) return;
  const TSlotInfo &slot = *app.Slots[row];
  btnStop->setEnabled(slot.Source != TSlotSource::None && slot.Enabled);
  btnStart->setEnabled(slot.Source != TSlotSource::None && !slot.Enabled);
}

void TLoggerMainForm::btnStartClick() {
  if (FocusedRow() >= 0) app.Controller->SlotStart(FocusedRow());
}

void TLoggerMainForm::btnStopClick() {
  if (FocusedRow() >= 0) app.Controller->SlotStop(FocusedRow());
}

void TLoggerMainForm::btnSettingsClick() {
  const int row = FocusedRow();
  if (row < 0) return;
  // The slot goes on recording while the dialog is open; Cancel leaves everything as it was.
  TConfigureSlotForm dialog(this, *app.Slots[row]);
  if (dialog.exec() != QDialog::Accepted || destroyed) return;
  app.Controller->ApplySettings(row, dialog.InputChanged, dialog.EncoderChanged);
  RefreshSlotList();
}

void TLoggerMainForm::vdtSlotsPopup(const QPoint &global_position) {
  miOpenFolder->setEnabled(FocusedRow() >= 0);
  mnuSlotPopup->popup(global_position);
}

void TLoggerMainForm::miOpenFolderClick() {
  const int row = FocusedRow();
  if (row < 0) return;
  // The desktop's file manager shows the folder; a folder that does not exist is its business.
  QDesktopServices::openUrl(QUrl::fromLocalFile(Q(app.Slots[row]->GetFolder())));
}

void TLoggerMainForm::AppendLine(QPlainTextEdit *memo, const std::string &line) {
  // The box keeps at most its maximumBlockCount (1000) lines, dropping the oldest.
  memo->appendPlainText(Q(line));
  memo->verticalScrollBar()->setValue(memo->verticalScrollBar()->maximum());
}

void TLoggerMainForm::SlotLog(const std::string &text) { app.SlotMessages.Add(text); }

void TLoggerMainForm::WebServerLog(const std::string &text) { app.WebServerMessages.Add(text); }

void TLoggerMainForm::ShowMessage(const std::string &text, bool logged) {
  if (headless) {
    if (!logged) SlotLog(text);
    return;
  }
  QMessageBox box(QMessageBox::NoIcon, APPLICATION_TITLE, Q(text), QMessageBox::Ok, this);
  box.exec();
}

void TLoggerMainForm::showEvent(QShowEvent *event) {
  QMainWindow::showEvent(event);
  FormShow();
}

void TLoggerMainForm::FormShow() {
  // Only the first showing: a restore from the tray must not start the server again.
  if (!first_show) return;
  first_show = false;
  if (app.WebServerEnabled()) btnWebServerStartClick();
}

void TLoggerMainForm::closeEvent(QCloseEvent *event) {
  if (!FormCloseQuery()) {
    event->ignore();
    return;
  }
  FormClose();
  event->accept();
  // The window may be hidden in the tray, so the end of the event loop is asked for here.
  emit closed();
}

bool TLoggerMainForm::FormCloseQuery() {
  if (close_without_question || headless || !app.CloseConfirmation()) return true;
  QMessageBox box(QMessageBox::NoIcon, APPLICATION_TITLE, tr("Exit Vorlisk Tessaret?"),
                  QMessageBox::Yes | QMessageBox::No, this);
  box.setDefaultButton(QMessageBox::No);
  close_question = &box;
  int answer = box.exec();
  close_question = nullptr;
  // A shutdown signal during the question closes as well.
  return answer == QMessageBox::Yes || close_without_question;
}

void TLoggerMainForm::FormClose() { app.CloseWebServer(); }

bool TLoggerMainForm::FormDestroy() {
  if (destroyed) return true;
  destroyed = true;
  if (timTimer) timTimer->stop();
  WebServerSettings web;
  web.Port = ui.edWebServerPort->text().toStdString();
  web.AdminUser = ui.edWebServerAdminUser->text().toStdString();
  web.AdminPassword = app.WebAdminHash;
  web.ReadOnlyUser = ui.edWebServerReadOnlyUser->text().toStdString();
  web.ReadOnlyPassword = app.WebReadOnlyHash;
  web.AnonymousAccess = ui.cbAnonymousAccess->currentIndex();
  try {
    app.Close(web);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "Error saving settings: %s\n", e.what());
    return false;
  }
  return true;
}

void TLoggerMainForm::CloseWithoutQuestion() {
  close_without_question = true;
  if (close_question) {
    close_question->done(QMessageBox::No);  // FormCloseQuery goes on with the close
    return;
  }
  close();
}

void TLoggerMainForm::changeEvent(QEvent *event) {
  QMainWindow::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange && isMinimized()) ApplicationEvents1Minimize();
}

void TLoggerMainForm::ApplicationEvents1Minimize() {
  TrayIcon->Show();
  // Hiding the window removes its taskbar entry; without a tray it would be unreachable.
  if (QSystemTrayIcon::isSystemTrayAvailable()) QTimer::singleShot(0, this, &QWidget::hide);
}

void TLoggerMainForm::RestoreWindow() {
  showNormal();
  raise();
  activateWindow();
  TrayIcon->Hide();
}

void TLoggerMainForm::TrayIconClick() { RestoreWindow(); }

void TLoggerMainForm::miTrayIconExitClick() { close(); }

void TLoggerMainForm::SetWebServerControls(bool running) {
  for (QWidget *w :
       {static_cast<QWidget *>(ui.edWebServerPort), static_cast<QWidget *>(ui.edWebServerAdminUser),
        static_cast<QWidget *>(ui.edWebServerAdminPassword),
        static_cast<QWidget *>(ui.edWebServerReadOnlyUser),
        static_cast<QWidget *>(ui.edWebServerReadOnlyPassword)})
    w->setEnabled(!running);
  ui.btnWebServerStop->setEnabled(running);
  ui.btnWebServerStart->setEnabled(!running);
}

void TLoggerMainForm::btnWebServerStartClick() {
  if (app.HTTPServer.Active()) return;
  WebAccessSettings access;
  int item = ui.cbAnonymousAccess->currentIndex();
  access.anonymous_access = item == ANONYMOUS_ADMIN      ? TWebAccess::Admin
                            : item == ANONYMOUS_READONLY ? TWebAccess::ReadOnly
                                                         : TWebAccess::None;
  access.admin_user = ui.edWebServerAdminUser->text().toStdString();
  access.admin_hash = app.WebAdminHash;
  access.read_only_user = ui.edWebServerReadOnlyUser->text().toStdString();
  access.read_only_hash = app.WebReadOnlyHash;
  std::string error = app.StartWebServer(ui.edWebServerPort->text().toStdString(), access);
  if (!error.empty()) {
    ShowMessage(error, true);
    return;
  }
  SetWebServerControls(true);
}

void TLoggerMainForm::btnWebServerStopClick() {
  app.StopWebServer();
  SetWebServerControls(false);
}

void TLoggerMainForm::edWebServerAdminPasswordChange(const QString &text) {
  app.WebAdminHash = PasswordHash(text.toStdString());
}

void TLoggerMainForm::edWebServerReadOnlyPasswordChange(const QString &text) {
  app.WebReadOnlyHash = PasswordHash(text.toStdString());
}

void TLoggerMainForm::SlotMessage(unsigned message, int wparam) { app.SlotMessage(message, wparam); }
