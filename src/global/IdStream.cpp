#include "global/IdStream.h"

// The helper itself lives in IdStreamVCL; this unit only names it.
namespace vlk {}
