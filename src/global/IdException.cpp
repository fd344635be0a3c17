#include "global/IdException.h"

// The exception classes are header-only; this unit keeps the pair complete.
namespace vlk {}
