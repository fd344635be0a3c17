// A cleanup that runs when a scope ends, however it ends: the one place for
// "undo this afterwards, also when it fails" instead of the same cleanup
// written once in a catch block and once after it.
//
//   const auto restore = ScopeExit([&] { SetHost(oldHost); });
//
// While an exception is already leaving the scope, a failure of the cleanup
// is dropped, so the caller sees the failure that ended the work; after a
// normal end a failure of the cleanup propagates like any other.
#pragma once

#include <exception>
#include <utility>

namespace vlk {

template <typename TCleanup>
class TScopeExit {
 public:
  explicit TScopeExit(TCleanup ACleanup) : FCleanup(std::move(ACleanup)), FUncaught(std::uncaught_exceptions()) {}
  TScopeExit(const TScopeExit&) = delete;
  TScopeExit& operator=(const TScopeExit&) = delete;

  // A destructor that may raise: only on a normal end of the scope.
  ~TScopeExit() noexcept(false) {
    if (!FActive) return;
    if (std::uncaught_exceptions() > FUncaught) {
      try {
        FCleanup();
      } catch (...) {
      }
      return;
    }
    FCleanup();
  }

  // The cleanup will not run (the work it would undo was kept).
  void Release() { FActive = false; }

 private:
  TCleanup FCleanup;
  int FUncaught;
  bool FActive = true;
};

template <typename TCleanup>
[[nodiscard]] TScopeExit<TCleanup> ScopeExit(TCleanup ACleanup) {
  return TScopeExit<TCleanup>(std::move(ACleanup));
}

}  // namespace vlk
