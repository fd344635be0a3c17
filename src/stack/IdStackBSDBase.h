// What any BSD-style socket interface shares: address text <-> binary
// conversion, socket creation, the receive and send wrappers and 32-bit
// socket options, over raw operations that a binding supplies.
#pragma once

#include <memory>

#include "stack/IdStack.h"

namespace vlk {

class TIdStackBSDBase : public TIdStack {
 public:
  using TIdStack::GetSocketOption;
  using TIdStack::SendTo;
  using TIdStack::SetSocketOption;

  virtual int32_t WSClose(TIdStackSocketHandle ASocket) = 0;
  virtual int32_t WSRead(TIdStackSocketHandle ASocket, void* ABuffer, int32_t ABufferLength, int32_t AFlags) = 0;
  virtual int32_t WSWrite(TIdStackSocketHandle ASocket, const void* ABuffer, int32_t ABufferLength, int32_t AFlags) = 0;
  // Bytes moved between a connected socket and a file inside the kernel, by
  // the socket library's own extension functions (TReceiveToFileProc,
  // TSendFromFileProc: their results, raw), or IdFileMoveNotOffered when the
  // library has none; this version has none.
  virtual int32_t WSReceiveToFile(TIdStackSocketHandle ASocket, intptr_t AFile, int32_t ALength, int32_t& VFileError);
  virtual int32_t WSSendFromFile(TIdStackSocketHandle ASocket, intptr_t AFile, int32_t ALength, int32_t& VFileError);
  // Raw: a negative result is returned, not raised (a would-block among them).
  virtual int32_t WSWriteRaw(TIdStackSocketHandle ASocket, const void* ABuffer, int32_t ABufferLength,
                             int32_t AFlags) = 0;
  virtual int32_t WSShutdownSocket(TIdStackSocketHandle ASocket, int32_t AHow) = 0;
  virtual bool CheckIPVersionSupport(TIdIPVersion AIPVersion) = 0;
  virtual void GetSocketOption(TIdStackSocketHandle ASocket, TIdSocketOptionLevel ALevel, TIdSocketOption AOptName,
                               void* AOptVal, int32_t& AOptLen) = 0;
  virtual void SetSocketOption(TIdStackSocketHandle ASocket, TIdSocketOptionLevel ALevel, TIdSocketOption AOptName,
                               const void* AOptVal, int32_t AOptLen) = 0;
  // The port of a service name in host order; a number is taken as itself;
  // anything else raises EIdInvalidServiceName.
  virtual uint16_t WSGetServByName(const String& AServiceName) = 0;
  // The official name and aliases of the service on a port.
  virtual std::unique_ptr<TStrings> WSGetServByPort(uint16_t APortNumber);
  virtual void AddServByPortToList(uint16_t APortNumber, TStrings& AAddresses) = 0;
  // Raw: a negative result is returned, not raised.
  virtual int32_t RecvFrom(TIdStackSocketHandle ASocket, void* ABuffer, int32_t ALength, int32_t AFlags, String& VIP,
                           uint16_t& VPort, TIdIPVersion& VIPVersion) = 0;
  virtual int32_t WSSendTo(TIdStackSocketHandle ASocket, const void* ABuffer, int32_t ABufferLength, int32_t AFlags,
                           const String& AIP, uint16_t APort, TIdIPVersion AIPVersion = ID_DEFAULT_IP_VERSION) = 0;
  virtual TIdStackSocketHandle WSSocket(int32_t AFamily, int32_t AStruct, int32_t AProtocol,
                                        bool AOverlapped = false) = 0;
  virtual void SetBlocking(TIdStackSocketHandle ASocket, bool ABlocking) = 0;
  // True for -1 with "would block" and for any other non-zero result; raises
  // for other errors.
  virtual bool WouldBlock(int32_t AResult) = 0;

  TIdStackSocketHandle NewSocketHandle(TIdSocketType ASocketType, TIdSocketProtocol AProtocol,
                                       TIdIPVersion AIPVersion = ID_DEFAULT_IP_VERSION,
                                       bool AOverlapped = false) override;
  int32_t Receive(TIdStackSocketHandle ASocket, TIdBytes& VBuffer) override;
  int32_t Send(TIdStackSocketHandle ASocket, const TIdBytes& ABuffer, int32_t AOffset = 0, int32_t ASize = -1) override;
  int32_t ReceiveFrom(TIdStackSocketHandle ASocket, TIdBytes& VBuffer, String& VIP, uint16_t& VPort,
                      TIdIPVersion& VIPVersion) override;
  int32_t SendTo(TIdStackSocketHandle ASocket, const TIdBytes& ABuffer, int32_t AOffset, int32_t ASize,
                 const String& AIP, uint16_t APort, TIdIPVersion AIPVersion = ID_DEFAULT_IP_VERSION) override;
  void GetSocketOption(TIdStackSocketHandle ASocket, TIdSocketOptionLevel ALevel, TIdSocketOption AOptName,
                       int32_t& AOptVal) override;
  void SetSocketOption(TIdStackSocketHandle ASocket, TIdSocketOptionLevel ALevel, TIdSocketOption AOptName,
                       int32_t AOptVal) override;

  // Binary addresses in network order: 4 bytes (IPv4) or 16 (IPv6).
  String TranslateTInAddrToString(const void* AInAddr, TIdIPVersion AIPVersion);
  void TranslateStringToTInAddr(const String& AIP, void* AInAddr, TIdIPVersion AIPVersion);
  String ClassName() const override { return u"TIdStackBSDBase"; }
};

}  // namespace vlk
