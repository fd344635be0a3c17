// Fixed message texts of the encodings and common helpers. Texts with
// placeholders are filled in with FormatInvariant.
#pragma once

namespace vlk {

inline constexpr char16_t RSInvalidCodePage[] = u"Invalid codepage (%d)";
inline constexpr char16_t RSCharIndexOutOfBounds[] = u"Character index out of bounds (%d)";
inline constexpr char16_t RSInvalidCharCount[] = u"Invalid count (%d)";
inline constexpr char16_t RSInvalidDestinationIndex[] = u"Invalid destination index (%d)";
inline constexpr char16_t RSInvalidDestinationArray[] = u"Invalid destination array";
inline constexpr char16_t RSInvalidSourceArray[] = u"Invalid source array";
inline constexpr char16_t RSInvalidCharPos[] = u"Invalid ACharPos";
inline constexpr char16_t RSFailedTimeZoneInfo[] = u"Failed attempting to retrieve time zone information.";
// Raised by the fixed-width readers and writers when the caller's index
// leaves no room for the value (reading or writing past the array).
inline constexpr char16_t RSByteRangeOutOfBounds[] = u"Byte range out of bounds (index %d, length %d, size %d)";

// Socket layer.
inline constexpr char16_t RSStackError[] = u"Socket Error # %d\r\n%s";
inline constexpr char16_t RSStackAlreadyCreated[] = u"Stack already created.";
inline constexpr char16_t RSStackClassUndefined[] = u"Stack Class is undefined.";
inline constexpr char16_t RSInvalidIPVersion[] = u"The requested IPVersion / Address family is not supported.";
inline constexpr char16_t RSSetSizeExceeded[] = u"Set Size Exceeded.";
inline constexpr char16_t RSStackHOST_NOT_FOUND[] = u"Host not found.";
inline constexpr char16_t RSPackageSizeTooBig[] = u"Package Size Too Big.";
inline constexpr char16_t RSNotAllBytesSent[] = u"Not all bytes sent.";
inline constexpr char16_t RSInvalidServiceName[] = u"%s is not a valid service.";
inline constexpr char16_t RSCannotSetIPVersionWhenConnected[] = u"Cannot change IPVersion when connected";
inline constexpr char16_t RSInvalidPortRange[] = u"Invalid Port Range (%d - %d)";
inline constexpr char16_t RSCannotBindRange[] = u"Can not bind in port range (%d - %d)";
inline constexpr char16_t RSCouldNotBindSocket[] = u"Could not bind socket. Address and port are already in use.";
inline constexpr char16_t RSInvalidIPv6Address[] = u"%s is not a valid IPv6 address";
inline constexpr char16_t RSWinsockLoadError[] = u"Error on loading Winsock2 library (%s)";
inline constexpr char16_t RSWinsockCallError[] = u"Error on call to Winsock2 library function %s";
// Raised by socket waits on a handle without a socket, and by the I/O layer
// when the peer has closed.
inline constexpr char16_t RSConnectionClosedGracefully[] = u"Connection Closed Gracefully.";

}  // namespace vlk
