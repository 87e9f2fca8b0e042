#pragma once

// True when no display is reachable: neither DISPLAY nor WAYLAND_DISPLAY is set (or both
// are empty). The program then runs on Qt's "offscreen" platform with the web interface as
// its only interface: no message box is shown and no close is asked about.
bool NoDisplay() noexcept;
