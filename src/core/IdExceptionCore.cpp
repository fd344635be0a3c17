// The connection layer's exceptions are declared in the header only.
#include "core/IdExceptionCore.h"
