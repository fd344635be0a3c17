/*
 * Keeps one process-wide factory, empty until set, behind a mutex.
 */
#include "updater/DownloadComponent.h"

#include <mutex>

namespace vlk {
namespace {
std::mutex gFactoryLock;
TDownloadComponentFactory gFactory;
}  // namespace

void SetDownloadComponentFactory(TDownloadComponentFactory Factory) {
  std::lock_guard<std::mutex> lock(gFactoryLock);
  gFactory = std::move(Factory);
}

TDownloadComponentFactory DownloadComponentFactory() {
  std::lock_guard<std::mutex> lock(gFactoryLock);
  // The copy is made under the lock, so callers invoke it unlocked.
  return gFactory;
}

}  // namespace vlk
