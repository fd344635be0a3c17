/*
 * Keeps the file opener's name behind one mutex; setting an empty name restores xdg-open, and
 * readers get a copy.
 */
#include "platform/os/ShellApi.h"

#include <mutex>

namespace vlk {
namespace {

std::mutex gOpenerLock;
String gOpener = u"xdg-open";

}  // namespace

String ShellOpener() {
  std::lock_guard<std::mutex> lock(gOpenerLock);
  return gOpener;
}

void SetShellOpener(const String& value) {
  std::lock_guard<std::mutex> lock(gOpenerLock);
  gOpener = value.empty() ? String(u"xdg-open") : value;
}

}  // namespace vlk
