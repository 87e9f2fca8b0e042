#pragma once
#include <QLocalServer>
#include <QObject>
#include <QString>
#include <chrono>
#include <memory>

class InstanceLock;

// One running copy per user session: the first copy holds the instance lock and listens on
// the local socket "com.vorlisk.tessaret" in the instance folder; a later copy asks it over
// that socket to restore its window, waits for the answer and ends. A socket that a crashed
// copy left behind is removed and listened on again.
class SingleInstance : public QObject {
  Q_OBJECT

 public:
  enum class Result {
    First,       // this copy runs (and listens when it could)
    HandedOver,  // another copy runs and has restored its window: end this one
    NoAnswer,    // another copy holds the lock but did not answer in time: end this one
  };

  // folder: where the socket and its lock file live, with a trailing "/".
  explicit SingleInstance(const QString &folder, QObject *parent = nullptr);
  ~SingleInstance() override;

  // Looks for a running copy and hands over to it, or claims the socket. Waits at most
  // timeout for another copy's answer. Problems that only cost the single-instance check
  // (an unusable folder) are written to standard error, and this copy runs.
  Result Claim(std::chrono::milliseconds timeout);

 signals:
  // A later copy asks for the window; answered once the handlers connected to it return.
  void restoreRequested();

 private:
  bool AskRunningCopy(std::chrono::milliseconds timeout);
  bool Listen();
  void NewConnection();

  QString socket_path;
  std::unique_ptr<InstanceLock> lock;
  QLocalServer server;
};
