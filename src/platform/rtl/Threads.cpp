#include "platform/rtl/Threads.h"

#include <chrono>

namespace vlk {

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
  if (!FManualReset) FSignaled = false;
  return wrSignaled;
}

TThread::~TThread() {
  Terminate();
  if (FThread.joinable()) FThread.join();
}

void TThread::Start() {
  FThread = std::thread([this] { Run(); });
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
  if (FThread.joinable()) FThread.join();
}

bool TThread::WaitFor(int64_t Timeout) {
  if (!FThread.joinable()) return true;
  if (FDone.WaitFor(Timeout) != wrSignaled) return false;
  FThread.join();
  return true;
}

}  // namespace vlk
