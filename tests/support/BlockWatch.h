// Lets a test act exactly while another of its threads is blocked in a waiting system call
// (a socket read or a send to a full socket, a poll), instead of sleeping a fixed time and hoping
// the thread got there.
//
//   test::BlockWatch watch;
//   std::thread reader([&] { watch.Mark(); socket.Receive(out, 100, -1); });
//   ASSERT_TRUE(watch.WaitBlocked(5s));   // the reader now waits in the kernel
//   socket.Close();
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace qzv::test {

class BlockWatch {
 public:
  // Called by the watched thread just before the call that is to block.
  void Mark() { tid_ = static_cast<pid_t>(::syscall(SYS_gettid)); }

  // True once the marked thread sits in a waiting system call; false at the deadline. Reads
  // the kernel's record of the thread (/proc/self/task/<tid>/syscall), yielding in between.
  bool WaitBlocked(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const pid_t tid = tid_.load();
      if (tid != 0 && InWaitingCall(tid)) return true;
      std::this_thread::yield();
    }
    return false;
  }

 private:
  static bool InWaitingCall(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    if (!(f >> nr)) return false;  // "running" or unreadable
    switch (nr) {
      case SYS_read:
      case SYS_recvfrom:
      case SYS_recvmsg:
      case SYS_write:
      case SYS_sendto:
      case SYS_sendmsg:
      case SYS_poll:
      case SYS_ppoll:
      case SYS_select:
      case SYS_pselect6:
      case SYS_epoll_wait:
      case SYS_epoll_pwait:
        return true;
      default:
        return false;
    }
  }

  std::atomic<pid_t> tid_{0};
};

}  // namespace qzv::test
