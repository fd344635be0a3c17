// Events and threads of Threads.h on POSIX: the standard library's.
#include <chrono>

#include "platform/rtl/Threads.h"

namespace vlk {

TEvent::TEvent(bool ManualReset, bool InitialState) : FManualReset(ManualReset), FSignaled(InitialState) {}

TEvent::~TEvent() = default;

// The flag goes up under the mutex, so a waiter between testing it and sleeping cannot miss the
// wake. A manual-reset event stays set and wakes all waiters; an auto-reset one wakes a single
// waiter, which consumes the signal.
void TEvent::SetEvent() {
  std::lock_guard<std::mutex> g(FMutex);
  FSignaled = true;
  if (FManualReset)
    FCond.notify_all();
  else
    FCond.notify_one();
}

void TEvent::ResetEvent() {
  std::lock_guard<std::mutex> g(FMutex);
  FSignaled = false;
}

TWaitResult TEvent::WaitFor(int64_t Timeout) {
  std::unique_lock<std::mutex> l(FMutex);
  if (Timeout < 0) {
    FCond.wait(l, [this] { return FSignaled; });
  } else if (!FCond.wait_for(l, std::chrono::milliseconds(Timeout), [this] { return FSignaled; })) {
    return wrTimeout;
  }
  // Still under the mutex, so one auto-reset signal releases just one waiter.
  if (!FManualReset) FSignaled = false;
  return wrSignaled;
}

void TThread::Start() {
  FThread = std::thread([this] { Run(); });
}

bool TThread::Joinable() const { return FThread.joinable(); }

void TThread::Join() { FThread.join(); }

}  // namespace vlk
