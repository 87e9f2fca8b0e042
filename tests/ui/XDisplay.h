#pragma once
// A private X server for the desktop tests: Xvfb on a display number no one uses, with an
// optional tray host (trayer), and real mouse clicks through xdotool. Started and waited for
// (bounded) in the constructor, which throws when the server does not come up; destruction
// ends what it started.
#include <memory>
#include <string>

#include "SpawnedProcess.h"
#include "TempDir.h"

class XDisplay {
 public:
  XDisplay(int width = 1280, int height = 1024);
  ~XDisplay();
  XDisplay(const XDisplay &) = delete;
  XDisplay &operator=(const XDisplay &) = delete;

  // ":<n>"; also set as DISPLAY in this process by the constructor.
  const std::string &Name() const noexcept { return name; }
  // Starts trayer, a notification-area host, at the top right of the screen. Throws when it
  // ends at once.
  void StartTrayHost();
  void StopTrayHost();
  // A real click of the left button at a screen position. Throws when xdotool fails.
  void Click(int x, int y) const;

 private:
  TempDir dir;
  std::string name;
  std::unique_ptr<SpawnedProcess> server;
  std::unique_ptr<SpawnedProcess> tray_host;
};
