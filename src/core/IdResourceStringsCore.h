// Fixed message texts of the component root, the byte buffer and the
// buffered I/O handler. Texts with placeholders are filled in with
// FormatInvariant.
#pragma once

namespace vlk {

// Status templates, one per TIdStatus.
inline constexpr char16_t RSStatusResolving[] = u"Resolving hostname %s.";
inline constexpr char16_t RSStatusConnecting[] = u"Connecting to %s.";
// Has no placeholder, so the host that TIdTCPClientCustom::Connect passes with hsConnected has no
// place in this text.
inline constexpr char16_t RSStatusConnected[] = u"Connected.";
inline constexpr char16_t RSStatusDisconnecting[] = u"Disconnecting.";
inline constexpr char16_t RSStatusDisconnected[] = u"Disconnected.";
// Consists of its argument alone, so the caller supplies the whole message.
inline constexpr char16_t RSStatusText[] = u"%s";

inline constexpr char16_t RSOnlyOneAntiFreeze[] = u"Only one TIdAntiFreeze can exist per application.";

// Byte buffer.
inline constexpr char16_t RSNotEnoughDataInBuffer[] = u"Not enough data in buffer. (%d/%d)";
inline constexpr char16_t RSTooMuchDataInBuffer[] = u"Too much data in buffer.";
inline constexpr char16_t RSCapacityTooSmall[] = u"Capacity cannot be smaller than Size";
inline constexpr char16_t RSBufferIsEmpty[] = u"No bytes in buffer.";
inline constexpr char16_t RSBufferRangeError[] = u"Index out of bounds.";
inline constexpr char16_t RSBufferMissingTerminator[] = u"Buffer terminator must be specified.";
inline constexpr char16_t RSBufferInvalidStartPos[] = u"Buffer start position is invalid.";

// Buffered I/O handler.
inline constexpr char16_t RSReadTimeout[] = u"Read timed out.";
inline constexpr char16_t RSNotConnected[] = u"Not Connected";
// Same words as RSStatusDisconnected; the text alone does not tell the two apart.
inline constexpr char16_t RSClosedSocketDisconnected[] = u"Disconnected.";
inline constexpr char16_t RSReadLnMaxLineLengthExceeded[] = u"Max line length exceeded.";
// The number is the limit that was passed, not the length received.
inline constexpr char16_t RSReplyTooLong[] = u"The server's reply is too long (more than %d characters).";
inline constexpr char16_t RSReplyTooManyLines[] = u"The server's reply has too many lines (more than %d).";
// The limit is in milliseconds and covers the whole reply, not a single line.
inline constexpr char16_t RSReplyTimeout[] = u"The server's reply did not arrive whole within %d ms.";
// Counts attempts at reading a line, unlike RSReadLnMaxLineLengthExceeded, which concerns the
// length of one line.
inline constexpr char16_t RSReadLnWaitMaxAttemptsExceeded[] = u"Max line read attempts exceeded.";
inline constexpr char16_t RSDataTooLarge[] = u"Data is too large for stream";
inline constexpr char16_t RSMaximumNumberOfCaptureLineExceeded[] = u"Maximum number of line allowed exceeded";
inline constexpr char16_t RSObjectTypeNotSupported[] = u"Object type not supported.";
inline constexpr char16_t RSIOHandlerTypeNotInstalled[] = u"No IOHandler of type %s is installed.";
// The placeholder opens the sentence, so its argument should read as a name.
inline constexpr char16_t RSInterceptCircularLink[] = u"%s: Circular links are not allowed";
// A signed 32-bit size ends at 2147483647 bytes, one short of 2GB.
inline constexpr char16_t RSRequiresLargeStream[] = u"Set LargeStream to True to send streams greater than 2GB";
inline constexpr char16_t RSNoDataToRead[] = u"No data to read.";
// In a line-oriented protocol a CR LF inside a parameter would end the command early and make the
// server read the rest as another command.
inline constexpr char16_t RSInvalidCommandCharacter[] =
    u"The command was not sent: it contains a CR, LF or NUL character.";
// The quotes show where the name begins and ends, even when it contains blanks.
inline constexpr char16_t RSFileNotFound[] = u"File \"%s\" not found";

// Compressor.
inline constexpr char16_t RSZLibInvalidHeader[] = u"Error - invalid header";
inline constexpr char16_t RSZLibChecksumMismatch[] = u"Decompressed data does not match its checksum.";
// Takes the error number first and its description second; the arguments must keep this order and
// these types.
inline constexpr char16_t RSDeflateEngineError[] = u"Deflate error %d: %s";
// Stands for input that stops too soon, as opposed to complete data that fails its checksum.
inline constexpr char16_t RSDeflateTruncated[] = u"Compressed data ended early.";

}  // namespace vlk
