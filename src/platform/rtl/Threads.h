// Locks, events and a minimal thread class.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/rtl/Objects.h"

namespace vlk {

// Recursive, like the host's critical sections.
class TCriticalSection : public TObject {
 public:
  void Enter() { FMutex.lock(); }
  void Leave() { FMutex.unlock(); }
  bool TryEnter() { return FMutex.try_lock(); }
  void Acquire() { Enter(); }
  void Release() { Leave(); }

 private:
  std::recursive_mutex FMutex;
};

// Scoped Enter/Leave.
class TLockGuard {
 public:
  explicit TLockGuard(TCriticalSection& ALock) : FLock(ALock) { FLock.Enter(); }
  ~TLockGuard() { FLock.Leave(); }
  TLockGuard(const TLockGuard&) = delete;
  TLockGuard& operator=(const TLockGuard&) = delete;

 private:
  TCriticalSection& FLock;
};

enum TWaitResult { wrSignaled, wrTimeout, wrAbandoned, wrError };

// A manual- or auto-reset event: the system's event on Windows.
class TEvent : public TObject {
 public:
  explicit TEvent(bool ManualReset = true, bool InitialState = false);
  ~TEvent() override;
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;
  void SetEvent();
  void ResetEvent();
  // Timeout in ms; a negative value waits without limit.
  TWaitResult WaitFor(int64_t Timeout);

 private:
#ifdef _WIN32
  void* FHandle;
#else
  std::mutex FMutex;
  std::condition_variable FCond;
  bool FManualReset;
  bool FSignaled;
#endif
};

// A thread that runs Execute once (a system thread on Windows, std::thread
// elsewhere). Start launches it; the destructor
// terminates and joins it, so no thread outlives its object. A subclass whose
// Execute touches its own members must call WaitFor in its own destructor. An exception
// escaping Execute is kept in FatalException for the owner to inspect.
class TThread : public TObject {
 public:
  TThread() = default;
  ~TThread() override;

  void Start();
  void Terminate() { FTerminated.store(true); }
  bool Terminated() const { return FTerminated.load(); }
  bool Finished() const { return FFinished.load(); }
  // Waits until Execute returned; joins the thread.
  void WaitFor();
  // Waits up to Timeout ms; true if the thread finished (and was joined).
  bool WaitFor(int64_t Timeout);
  std::exception_ptr FatalException() const { return FFatalException; }

 protected:
  virtual void Execute() = 0;

 private:
  void Run();
  bool Joinable() const;
  void Join();
#ifdef _WIN32
  static unsigned HostEntry(void* AThread);
  void* FThread = nullptr;
#else
  std::thread FThread;
#endif
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  std::exception_ptr FFatalException;
  TEvent FDone{true, false};
};

}  // namespace vlk
