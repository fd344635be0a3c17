// Events and threads of Threads.h on Windows: the system's event objects and
// threads.
#include <system_error>

#include "platform/rtl/Threads.h"
#include "platform/win32/Win32Bridge.h"

namespace vlk {

// Wraps host events and threads, turning a null handle at creation into std::system_error with the
// host's last error code. A thread begins in HostEntry, which calls Run on the object. Start sets
// FThread, Joinable tests it, and Join waits, closes the handle and clears it.
TEvent::TEvent(bool ManualReset, bool InitialState) : FHandle(win32::HostCreateEvent(ManualReset, InitialState)) {
  if (FHandle == nullptr) throw std::system_error(static_cast<int>(win32::HostGetLastError()), std::system_category());
}

TEvent::~TEvent() { win32::HostCloseHandle(FHandle); }

void TEvent::SetEvent() { win32::HostSetEvent(FHandle); }
void TEvent::ResetEvent() { win32::HostResetEvent(FHandle); }

TWaitResult TEvent::WaitFor(int64_t Timeout) {
  switch (win32::HostWaitFor(FHandle, Timeout)) {
    case 0:
      return wrSignaled;
    case 1:
      return wrTimeout;
    case 2:
      return wrAbandoned;
    default:
      return wrError;
  }
}

unsigned TThread::HostEntry(void* AThread) {
  static_cast<TThread*>(AThread)->Run();
  return 0;
}

void TThread::Start() {
  // The new thread receives the bare object pointer, so the object must outlive Run.
  FThread = win32::HostStartThread(&TThread::HostEntry, this);
  if (FThread == nullptr) throw std::system_error(static_cast<int>(win32::HostGetLastError()), std::system_category());
}

bool TThread::Joinable() const { return FThread != nullptr; }

void TThread::Join() {
  // The timeout of -1 waits without limit; the handle is closed after that.
  win32::HostWaitFor(FThread, -1);
  win32::HostCloseHandle(FThread);
  FThread = nullptr;
}

}  // namespace vlk
