// The thread's life, the same on every host; starting and joining are in
// posix/ThreadsPosix.cpp and windows/ThreadsWindows.cpp.
#include "platform/rtl/Threads.h"

namespace vlk {

TThread::~TThread() {
  Terminate();
  if (Joinable()) Join();
}

void TThread::Run() {
  try {
    Execute();
  } catch (...) {
    FFatalException = std::current_exception();
  }
  FFinished.store(true);
  FDone.SetEvent();
}

void TThread::WaitFor() {
  if (Joinable()) Join();
}

bool TThread::WaitFor(int64_t Timeout) {
  if (!Joinable()) return true;
  if (FDone.WaitFor(Timeout) != wrSignaled) return false;
  Join();
  return true;
}

}  // namespace vlk
