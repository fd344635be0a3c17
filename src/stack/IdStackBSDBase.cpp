/*
 * Implements the stack's typed socket operations on top of raw calls taking pointers and lengths,
 * which a binding supplies. Buffers and option values are turned into a pointer and a size, passed
 * down, and the result is either checked here or handed back as it came. Address conversion goes
 * both ways between text and bytes in network order. The code keeps no state of its own.
 */
#include "stack/IdStackBSDBase.h"

#include <cstring>

#include "global/IdResourceStrings.h"
#include "stack/IdIPAddress.h"

namespace vlk {

// The caller owns the list, which is empty if the binding adds no names.
std::unique_ptr<TStrings> TIdStackBSDBase::WSGetServByPort(uint16_t APortNumber) {
  auto list = std::make_unique<TStringList>();
  AddServByPortToList(APortNumber, *list);
  return list;
}

TIdStackSocketHandle TIdStackBSDBase::NewSocketHandle(TIdSocketType ASocketType, TIdSocketProtocol AProtocol,
                                                      TIdIPVersion AIPVersion, bool AOverlapped) {
  // Rejected before the version is mapped to an address family, so no socket is requested for an
  // unknown version.
  if (AIPVersion != Id_IPv4 && AIPVersion != Id_IPv6) IPVersionUnsupported();
  const TIdStackSocketHandle s = WSSocket(IdIPFamily(AIPVersion), ASocketType, AProtocol, AOverlapped);
  if (s == Id_INVALID_SOCKET) RaiseLastSocketError();
  return s;
}

// Default for bindings without kernel file transfer: nothing is moved and VFileError is left
// untouched, so callers must test for this result before reading it.
int32_t TIdStackBSDBase::WSReceiveToFile(TIdStackSocketHandle, intptr_t, int32_t, int32_t&) {
  return IdFileMoveNotOffered;
}

int32_t TIdStackBSDBase::WSSendFromFile(TIdStackSocketHandle, intptr_t, int32_t, int32_t&) {
  return IdFileMoveNotOffered;
}

// The buffer's current size is the most that is read, so the caller must size it first. It is not
// shrunk here; the returned count tells how many bytes are valid.
int32_t TIdStackBSDBase::Receive(TIdStackSocketHandle ASocket, TIdBytes& VBuffer) {
  return CheckForSocketError(WSRead(ASocket, VBuffer.data(), static_cast<int32_t>(VBuffer.size()), 0));
}

int32_t TIdStackBSDBase::Send(TIdStackSocketHandle ASocket, const TIdBytes& ABuffer, int32_t AOffset, int32_t ASize) {
  const int32_t len = AvailableLength(ABuffer, ASize, AOffset);
  // Nothing to send still reaches the host, which answers for a zero-length send.
  const uint8_t* p = len > 0 ? ABuffer.data() + AOffset : nullptr;
  // The result of WSWrite is returned as it is, without the check that Receive makes. A length
  // below zero is passed on as 0.
  return WSWrite(ASocket, p, len > 0 ? len : 0, 0);
}

int32_t TIdStackBSDBase::ReceiveFrom(TIdStackSocketHandle ASocket, TIdBytes& VBuffer, String& VIP, uint16_t& VPort,
                                     TIdIPVersion& VIPVersion) {
  return CheckForSocketError(
      RecvFrom(ASocket, VBuffer.data(), static_cast<int32_t>(VBuffer.size()), 0, VIP, VPort, VIPVersion));
}

int32_t TIdStackBSDBase::SendTo(TIdStackSocketHandle ASocket, const TIdBytes& ABuffer, int32_t AOffset, int32_t ASize,
                                const String& AIP, uint16_t APort, TIdIPVersion AIPVersion) {
  const int32_t len = AvailableLength(ABuffer, ASize, AOffset);
  // As in Send, the offset is applied only when there is something to send, so no pointer is
  // formed from an offset into an empty range.
  const uint8_t* p = len > 0 ? ABuffer.data() + AOffset : nullptr;
  return WSSendTo(ASocket, p, len > 0 ? len : 0, 0, AIP, APort, AIPVersion);
}

void TIdStackBSDBase::GetSocketOption(TIdStackSocketHandle ASocket, TIdSocketOptionLevel ALevel,
                                      TIdSocketOption AOptName, int32_t& AOptVal) {
  int32_t len = sizeof AOptVal;
  // Passing the address selects the pointer overload that the binding implements; passing the
  // reference would call this method again. The length written back is dropped.
  GetSocketOption(ASocket, ALevel, AOptName, &AOptVal, len);
}

void TIdStackBSDBase::SetSocketOption(TIdStackSocketHandle ASocket, TIdSocketOptionLevel ALevel,
                                      TIdSocketOption AOptName, int32_t AOptVal) {
  SetSocketOption(ASocket, ALevel, AOptName, &AOptVal, static_cast<int32_t>(sizeof AOptVal));
}

String TIdStackBSDBase::TranslateTInAddrToString(const void* AInAddr, TIdIPVersion AIPVersion) {
  const auto* b = static_cast<const uint8_t*>(AInAddr);
  switch (AIPVersion) {
    case Id_IPv4:
      return IntToStr(b[0]) + u"." + IntToStr(b[1]) + u"." + IntToStr(b[2]) + u"." + IntToStr(b[3]);
    case Id_IPv6: {
      String out;
      for (int i = 0; i < 8; ++i) {
        if (i) out += u':';
        // Joins the bytes high first, whatever the host's byte order. Leading zeros are dropped,
        // so 0D B8 gives three digits, and runs of zero groups are written out rather than
        // shortened to a double colon.
        out += IntToHex(static_cast<uint16_t>((b[2 * i] << 8) | b[2 * i + 1]), 1);
      }
      return out;
    }
  }
  IPVersionUnsupported();
}

void TIdStackBSDBase::TranslateStringToTInAddr(const String& AIP, void* AInAddr, TIdIPVersion AIPVersion) {
  auto* b = static_cast<uint8_t*>(AInAddr);
  switch (AIPVersion) {
    case Id_IPv4: {
      String rest = AIP;
      uint8_t out[4];
      for (auto& o : out) o = static_cast<uint8_t>(TrimmedStrToInt(CutToken(rest, u".")) & 0xFF);
      std::memcpy(b, out, 4);
      return;
    }
    case Id_IPv6: {
      TIdIPv6Address words;
      IPv6TextToWords(AIP, words);
      for (int i = 0; i < 8; ++i) {
        // Writes the high byte first to get network order: the word 0x2001 is stored as 20 01. The
        // target needs room for 16 bytes but no particular alignment.
        b[2 * i] = static_cast<uint8_t>(words[static_cast<size_t>(i)] >> 8);
        b[2 * i + 1] = static_cast<uint8_t>(words[static_cast<size_t>(i)]);
      }
      return;
    }
  }
  IPVersionUnsupported();
}

}  // namespace vlk
