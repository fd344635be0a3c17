// The socket stack usage reference that every network component and byte
// buffer holds from its initialisation to its destruction.
#pragma once

namespace vlk {

void StackUsageAcquire();
void StackUsageRelease();

}  // namespace vlk
