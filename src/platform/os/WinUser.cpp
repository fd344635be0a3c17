/*
 * Holds a process-wide wait in milliseconds, 5000 until set, atomic so callers need no lock.
 */
#include "platform/os/WinUser.h"

#include <atomic>

namespace vlk {
namespace {

std::atomic<uint32_t> gCloseWait{5000};

}  // namespace

uint32_t CloseWaitMilliseconds() { return gCloseWait.load(); }
void SetCloseWaitMilliseconds(uint32_t value) { gCloseWait.store(value); }

}  // namespace vlk
