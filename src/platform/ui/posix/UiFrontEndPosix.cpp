// The front end on Linux: FLTK on a display, the terminal otherwise.
#include "platform/ui/UiFrontEnd.h"
#include "platform/ui/posix/FltkFrontEnd.h"
#include "platform/ui/posix/TerminalFrontEnd.h"

namespace vlk {

std::unique_ptr<TUiFrontEnd> CreateDefaultFrontEnd() {
  if (TFltkFrontEnd::DisplayAvailable()) return std::make_unique<TFltkFrontEnd>();
  return std::make_unique<TTerminalFrontEnd>();
}

}  // namespace vlk
