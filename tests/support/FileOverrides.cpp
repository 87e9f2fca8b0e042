/*
 * Clears the two file-permission override capabilities through raw capget/capset on the calling
 * thread (pid 0 in the header): from the effective set while a guard lives, or before execve from
 * the bounding, ambient and inheritable sets.
 */
#include "FileOverrides.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr unsigned OVERRIDES = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

// The calling thread's capability sets (both 32-bit words; the two are in the first).
bool GetCaps(__user_cap_data_struct (&data)[2]) noexcept {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capget, &header, data) == 0;
}

bool SetCaps(__user_cap_data_struct (&data)[2]) noexcept {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

WithoutFileOverrides::WithoutFileOverrides() {
  __user_cap_data_struct data[2]{};
  if (!GetCaps(data)) return;
  // Already without them: active, but restore stays false so the destructor changes nothing.
  if ((data[0].effective & OVERRIDES) == 0) {
    active = true;
    return;
  }
  data[0].effective &= ~OVERRIDES;
  active = restore = SetCaps(data);
}

WithoutFileOverrides::~WithoutFileOverrides() {
  if (!restore) return;
  __user_cap_data_struct data[2]{};
  if (!GetCaps(data)) return;
  // Only what is still permitted goes back, since capset refuses an effective bit outside the
  // permitted set.
  data[0].effective |= OVERRIDES & data[0].permitted;
  SetCaps(data);
}

bool DropFileOverridesForExec() noexcept {
  __user_cap_data_struct data[2]{};
  if (!GetCaps(data)) return false;
  if ((data[0].permitted & OVERRIDES) == 0) return true;
  // Dropping from the bounding set needs CAP_SETPCAP; a refusal returns false, while the ambient
  // clear's result is ignored.
  if (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0) return false;
  if (prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0) return false;
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  data[0].inheritable &= ~OVERRIDES;
  return SetCaps(data);
}
