/*
 * Claim takes a file lock beside the socket. The holder removes any stale socket and listens,
 * while a copy without the lock keeps asking the holder until the timeout. The running copy
 * answers through NewConnection with a single-line protocol: one request line, one answer line.
 */
#include "ui/SingleInstance.h"

#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QThread>
#include <cstdio>

#include "app/InstanceLock.h"

namespace {

constexpr const char *RESTORE_REQUEST = "restore\n";
constexpr const char *RESTORE_ANSWER = "restored\n";
// The most bytes a client may send without a newline before it is cut off.
constexpr qint64 MAX_REQUEST_BYTES = 256;

void Warn(const QString &text) { std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData()); }

}  // namespace

SingleInstance::SingleInstance(const QString &folder, QObject *parent)
    : QObject(parent), socket_path(folder + INSTANCE_NAME) {
  // Only this user may talk to the running copy.
  server.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&server, &QLocalServer::newConnection, this, &SingleInstance::NewConnection);
}

SingleInstance::~SingleInstance() = default;

SingleInstance::Result SingleInstance::Claim(std::chrono::milliseconds timeout) {
  try {
    lock = std::make_unique<InstanceLock>((socket_path + ".lock").toStdString());
  } catch (const std::exception &e) {
    // Without the lock a live copy is told from a stale socket by asking it.
    Warn(QString("Single-instance lock unavailable: %1").arg(e.what()));
    // Without a lock, a single short ask of at most one second decides between handing over and
    // listening.
    if (AskRunningCopy(std::min(timeout, std::chrono::milliseconds(1000)))) return Result::HandedOver;
    Listen();
    return Result::First;
  }
  if (!lock->Held()) {
    // Another copy lives; it may still be starting and not listen yet, so keep asking.
    QDeadlineTimer deadline(timeout);
    while (!deadline.hasExpired()) {
      // Each attempt uses only what is left of the shared deadline, with 50 ms between attempts.
      if (AskRunningCopy(std::chrono::milliseconds(deadline.remainingTime()))) return Result::HandedOver;
      QThread::msleep(50);
    }
    return Result::NoAnswer;
  }
  // Nobody holds the lock, so any socket here was left by a copy that ended without cleaning up.
  QLocalServer::removeServer(socket_path);
  Listen();
  return Result::First;
}

bool SingleInstance::AskRunningCopy(std::chrono::milliseconds timeout) {
  QDeadlineTimer deadline(timeout);
  QLocalSocket socket;
  socket.connectToServer(socket_path);
  if (!socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) return false;
  socket.write(RESTORE_REQUEST);
  if (!socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime()))) return false;
  QByteArray answer;
  // Reads until a newline arrives. The whole reply must equal the answer line, so extra bytes make
  // it fail.
  while (!answer.contains('\n')) {
    if (deadline.hasExpired() || !socket.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
      return false;
    answer += socket.readAll();
  }
  return answer == RESTORE_ANSWER;
}

bool SingleInstance::Listen() {
  if (server.listen(socket_path)) return true;
  Warn(QString("Cannot listen on %1: %2; another copy started now would not find this one")
           .arg(socket_path, server.errorString()));
  return false;
}

void SingleInstance::NewConnection() {
  while (QLocalSocket *socket = server.nextPendingConnection()) {
    // The socket deletes itself once the client disconnects.
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      // For a partial line, more data is awaited unless over 256 bytes are buffered without a
      // newline.
      if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > MAX_REQUEST_BYTES) socket->abort();
        return;
      }
      // Any other line is closed without an answer.
      if (socket->readLine(MAX_REQUEST_BYTES) == RESTORE_REQUEST) {
        // With a direct connection, the handlers run before the answer is written.
        emit restoreRequested();
        socket->write(RESTORE_ANSWER);
        socket->flush();
      }
      socket->disconnectFromServer();
    });
  }
}
