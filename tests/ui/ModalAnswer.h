#pragma once
// Answers for modal windows in the UI tests: a timer finds the next modal widget of type W
// while it runs its own loop, hands it to check and then presses key on it (or leaves the
// answer to check).
#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <QtTest/QTest>
#include <functional>

template <typename W>
class ModalAnswer {
 public:
  ModalAnswer(std::function<void(W *)> _check, int _key) : check(std::move(_check)), key(_key) {
    timer.setInterval(20);
    QObject::connect(&timer, &QTimer::timeout, [this] {
      auto *widget = qobject_cast<W *>(QApplication::activeModalWidget());
      if (!widget) return;
      timer.stop();
      seen = true;
      check(widget);
      if (key && widget->isVisible()) QTest::keyClick(widget, static_cast<Qt::Key>(key));
    });
    timer.start();
  }
  bool seen = false;

 private:
  QTimer timer;
  std::function<void(W *)> check;
  int key;
};
