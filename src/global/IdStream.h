// The stream helper the rest of the library uses.
#pragma once

#include "global/IdStreamVCL.h"

namespace vlk {

using TIdStreamHelper = TIdStreamHelperVCL;

}  // namespace vlk
