#pragma once
// Faults a forked test child (run_in_child) puts on itself: a file system
// that keeps no modes, and root that may read only what a file's mode lets
// its owner read.
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <vector>

namespace korvella::test {

// From now on every mode change of this thread (and of what it starts)
// fails with `error`, as on a file system without Unix modes. False where
// that cannot be set up, or where it does not bite.
inline bool fail_mode_changes_with(int error) {
#if defined(__x86_64__)
  constexpr unsigned ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned ARCH = AUDIT_ARCH_AARCH64;
#else
  constexpr unsigned ARCH = 0;  // unknown here: nothing is set up
#endif
  if (ARCH == 0) return false;
  // Older headers lack fchmodat2; its number is the same on every arch.
  const std::vector<unsigned> calls = {
#ifdef __NR_chmod
      __NR_chmod,
#endif
      __NR_fchmod, __NR_fchmodat, 452};
  const unsigned refuse = SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA);
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (const unsigned call : calls) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, refuse));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0)
    return false;
  // The filter answers before the path is looked up: a name that does not
  // exist shows whether it bites, and changes nothing if it does not.
  return ::chmod("/korvella-no-such-file", 0600) != 0 && errno == error;
}

// From now on this process may read a file only as its mode allows, also as
// root (which otherwise reads any file). False where that cannot be set up.
inline bool drop_read_override() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (const unsigned cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
    data[cap / 32].effective &= ~(1u << (cap % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace korvella::test
