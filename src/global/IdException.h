// The root of the network library's exceptions and the families that the
// encodings and common helpers raise. Other folders declare their own
// families on top of these with VLK_DECLARE_EXCEPTION(Name, Base).
#pragma once

#include "platform/rtl/Exceptions.h"

namespace vlk {

// Every failure the library raises derives from this class.
VLK_DECLARE_EXCEPTION(EIdException, Exception);

// A failure that marks a normal end (for example a peer that closed the
// connection on purpose); callers that only report errors may ignore it.
VLK_DECLARE_EXCEPTION(EIdSilentException, EIdException);

// The peer closed the connection, or a wait found no socket: a normal end.
// Declared here because both the socket handle and the I/O layer raise it.
VLK_DECLARE_EXCEPTION(EIdConnClosedGracefully, EIdSilentException);

// The host could not describe its time zone.
VLK_DECLARE_EXCEPTION(EIdFailedToRetreiveTimeZoneInfo, EIdException);

}  // namespace vlk
