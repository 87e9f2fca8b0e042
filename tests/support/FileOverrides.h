#pragma once
// Root passes every file permission check through two capabilities (CAP_DAC_OVERRIDE and
// CAP_DAC_READ_SEARCH), so a file of mode 000 is no unreadable file for a test that runs as
// root. These helpers give up the two, so that permissions apply as to any other user.

// For the calling thread only, until the object ends (capabilities are per thread).
class WithoutFileOverrides {
 public:
  WithoutFileOverrides();
  ~WithoutFileOverrides();
  WithoutFileOverrides(const WithoutFileOverrides &) = delete;
  WithoutFileOverrides &operator=(const WithoutFileOverrides &) = delete;
  // True when the thread now obeys file permissions (also when it never had the override).
  bool Active() const noexcept { return active; }

 private:
  bool active = false;
  bool restore = false;
};

// In a forked child before execve: drops the two from the bounding, inheritable and ambient
// sets, so that the program it runs (even as root) has neither. Async-signal-safe; false when
// the system refused.
bool DropFileOverridesForExec() noexcept;
