// The front end on Linux: FLTK on a display, the terminal otherwise.
#include "platform/ui/FltkFrontEnd.h"
#include "platform/ui/TerminalFrontEnd.h"
#include "platform/ui/UiFrontEnd.h"

namespace vlk {

std::unique_ptr<TUiFrontEnd> CreateDefaultFrontEnd() {
  if (TFltkFrontEnd::DisplayAvailable()) return std::make_unique<TFltkFrontEnd>();
  return std::make_unique<TTerminalFrontEnd>();
}

}  // namespace vlk
