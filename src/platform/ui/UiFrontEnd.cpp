/*
 * Chooses the session's front end: FLTK windows if a display can be opened, otherwise the
 * terminal.
 */
#include "platform/ui/UiFrontEnd.h"

#include "platform/ui/FltkFrontEnd.h"
#include "platform/ui/TerminalFrontEnd.h"

namespace vlk {

std::unique_ptr<TUiFrontEnd> CreateDefaultFrontEnd() {
  if (TFltkFrontEnd::DisplayAvailable()) return std::make_unique<TFltkFrontEnd>();
  return std::make_unique<TTerminalFrontEnd>();
}

}  // namespace vlk
