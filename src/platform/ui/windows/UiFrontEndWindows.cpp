// The front end on Windows: always the system's own windows.
#include "platform/ui/UiFrontEnd.h"
#include "platform/ui/windows/Win32FrontEnd.h"

namespace vlk {

std::unique_ptr<TUiFrontEnd> CreateDefaultFrontEnd() { return std::make_unique<TWin32FrontEnd>(); }

}  // namespace vlk
