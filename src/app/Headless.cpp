/*
 * Judges from two environment variables whether a graphical display can be reached.
 */
#include "app/Headless.h"

#include <cstdlib>

bool NoDisplay() noexcept {
  auto set = [](const char *name) {
    const char *value = std::getenv(name);
    return value && *value;
  };
  return !set("DISPLAY") && !set("WAYLAND_DISPLAY");
}
