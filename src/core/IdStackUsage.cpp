#include "core/IdStackUsage.h"

namespace vlk {

// Wired to the socket stack's usage count once that unit is available.
void StackUsageAcquire() {}
void StackUsageRelease() {}

}  // namespace vlk
