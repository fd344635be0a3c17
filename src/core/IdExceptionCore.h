// The exception family of the connection layer: byte buffer, buffered I/O,
// intercepts, TCP connections and the listening server. All derive from
// EIdException; the normal end of a connection is a silent exception.
#pragma once

#include "global/IdException.h"

namespace vlk {

// EIdConnClosedGracefully (the peer closed the connection: a normal end)
// lives in global/IdException.h, since the socket handle raises it too.

VLK_DECLARE_EXCEPTION(EIdReadTimeout, EIdException);
// A reply whose lines kept coming, each within the read time-out, but not
// to its end within the reply's own deadline (TIdTCPConnection::ReplyTimeout).
VLK_DECLARE_EXCEPTION(EIdReplyTimeout, EIdReadTimeout);
VLK_DECLARE_EXCEPTION(EIdNotConnected, EIdException);
VLK_DECLARE_EXCEPTION(EIdClosedSocket, EIdException);
VLK_DECLARE_EXCEPTION(EIdAlreadyConnected, EIdException);
VLK_DECLARE_EXCEPTION(EIdConnectTimeout, EIdException);
VLK_DECLARE_EXCEPTION(EIdConnectException, EIdException);
VLK_DECLARE_EXCEPTION(EIdAcceptTimeout, EIdException);
VLK_DECLARE_EXCEPTION(EIdHostRequired, EIdException);
VLK_DECLARE_EXCEPTION(EIdPortRequired, EIdException);
VLK_DECLARE_EXCEPTION(EIdCannotUseNonSocketIOHandler, EIdException);

// Byte buffer.
VLK_DECLARE_EXCEPTION(EIdNotEnoughDataInBuffer, EIdException);
VLK_DECLARE_EXCEPTION(EIdTooMuchDataInBuffer, EIdException);

// Line reading.
VLK_DECLARE_EXCEPTION(EIdReadLnMaxLineLengthExceeded, EIdException);
VLK_DECLARE_EXCEPTION(EIdReadLnWaitMaxAttemptsExceeded, EIdException);
VLK_DECLARE_EXCEPTION(EIdMaxCaptureLineExceeded, EIdException);

// Stream transfers.
VLK_DECLARE_EXCEPTION(EIdIOHandler, EIdException);
VLK_DECLARE_EXCEPTION(EIdIOHandlerStreamDataTooLarge, EIdIOHandler);
VLK_DECLARE_EXCEPTION(EIdIOHandlerRequiresLargeStream, EIdIOHandler);

VLK_DECLARE_EXCEPTION(EIdTCPConnectionError, EIdException);
VLK_DECLARE_EXCEPTION(EIdObjectTypeNotSupported, EIdTCPConnectionError);
VLK_DECLARE_EXCEPTION(EIdNoDataToRead, EIdTCPConnectionError);
VLK_DECLARE_EXCEPTION(EIdFileNotFound, EIdTCPConnectionError);
// A command holding CR, LF or NUL, refused before anything is sent.
VLK_DECLARE_EXCEPTION(EIdInvalidCommandCharacter, EIdTCPConnectionError);

VLK_DECLARE_EXCEPTION(EIdInterceptCircularLink, EIdException);

}  // namespace vlk
