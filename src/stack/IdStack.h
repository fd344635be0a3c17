// The process-wide socket stack: the abstract face of the host's socket
// interface, the reference-counted GlobalStack, host-name resolution policy,
// local addresses, socket-error translation and socket lists for waiting on
// several sockets at once.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>

#include "global/IdException.h"
#include "global/IdGlobal.h"
#include "platform/rtl/Collections.h"
#include "platform/rtl/StringLists.h"
#include "platform/rtl/Threads.h"
#include "stack/IdStackConsts.h"

namespace vlk {

// ---- exceptions

// A failing socket call: the host's code and "Socket Error # %d" CR LF text.
class EIdSocketError : public EIdException {
 public:
  explicit EIdSocketError(String AMessage, int32_t ALastError = 0)
      : EIdException(std::move(AMessage)), FLastError(ALastError) {}
  static EIdSocketError CreateError(int32_t AErr, const String& AMsg) { return EIdSocketError(AMsg, AErr); }
  int32_t LastError() const { return FLastError; }
  String ClassName() const override { return u"EIdSocketError"; }

 protected:
  int32_t FLastError;
};

// Error 10038: the handle is not a socket.
class EIdNotASocket : public EIdSocketError {
 public:
  using EIdSocketError::EIdSocketError;
  String ClassName() const override { return u"EIdNotASocket"; }
};

VLK_DECLARE_EXCEPTION(EIdStackError, EIdException);
VLK_DECLARE_EXCEPTION(EIdIPVersionUnsupported, EIdStackError);
VLK_DECLARE_EXCEPTION(EIdStackSetSizeExceeded, EIdStackError);
VLK_DECLARE_EXCEPTION(EIdStackInitializationFailed, EIdStackError);

VLK_DECLARE_EXCEPTION(EIdSocketHandleError, EIdException);
VLK_DECLARE_EXCEPTION(EIdPackageSizeTooBig, EIdSocketHandleError);
VLK_DECLARE_EXCEPTION(EIdNotAllBytesSent, EIdSocketHandleError);
VLK_DECLARE_EXCEPTION(EIdCouldNotBindSocket, EIdSocketHandleError);
VLK_DECLARE_EXCEPTION(EIdCanNotBindPortInRange, EIdSocketHandleError);
VLK_DECLARE_EXCEPTION(EIdInvalidPortRange, EIdSocketHandleError);
VLK_DECLARE_EXCEPTION(EIdCannotSetIPVersionWhenConnected, EIdSocketHandleError);
VLK_DECLARE_EXCEPTION(EIdInvalidServiceName, EIdException);

// ---- local addresses

class TIdStackLocalAddress : public TCollectionItem {
 public:
  TIdStackLocalAddress(TCollection* ACollection, const String& AIPAddress, TIdIPVersion AIPVersion)
      : TCollectionItem(ACollection), FIPVersion(AIPVersion), FIPAddress(AIPAddress) {}
  TIdIPVersion IPVersion() const { return FIPVersion; }
  const String& IPAddress() const { return FIPAddress; }
  String ClassName() const override { return u"TIdStackLocalAddress"; }

 protected:
  TIdIPVersion FIPVersion;
  String FIPAddress;
};

class TIdStackLocalAddressIPv4 : public TIdStackLocalAddress {
 public:
  TIdStackLocalAddressIPv4(TCollection* ACollection, const String& AIPAddress, const String& ASubNetMask)
      : TIdStackLocalAddress(ACollection, AIPAddress, Id_IPv4), FSubNetMask(ASubNetMask) {}
  const String& SubNetMask() const { return FSubNetMask; }
  String ClassName() const override { return u"TIdStackLocalAddressIPv4"; }

 protected:
  String FSubNetMask;
};

class TIdStackLocalAddressIPv6 : public TIdStackLocalAddress {
 public:
  TIdStackLocalAddressIPv6(TCollection* ACollection, const String& AIPAddress)
      : TIdStackLocalAddress(ACollection, AIPAddress, Id_IPv6) {}
  String ClassName() const override { return u"TIdStackLocalAddressIPv6"; }
};

class TIdStackLocalAddressList : public TCollection {
 public:
  TIdStackLocalAddressList();
  TIdStackLocalAddress* Addresses(int32_t AIndex) const { return GetAddress(AIndex); }
  TIdStackLocalAddress* GetAddress(int32_t AIndex) const;
  // First exact, case-sensitive match; -1 when none.
  int32_t IndexOfIP(const String& AIP) const;
  int32_t IndexOfIP(const String& AIP, TIdIPVersion AIPVersion) const;
  TIdStackLocalAddressIPv4* AddIPv4(const String& AIPAddress, const String& ASubNetMask);
  TIdStackLocalAddressIPv6* AddIPv6(const String& AIPAddress);
  String ClassName() const override { return u"TIdStackLocalAddressList"; }
};

// ---- datagram packet information

class TIdPacketInfo : public TObject {
 public:
  void Reset();
  const String& SourceIP() const { return FSourceIP; }
  uint16_t SourcePort() const { return FSourcePort; }
  uint32_t SourceIF() const { return FSourceIF; }
  TIdIPVersion SourceIPVersion() const { return FSourceIPVersion; }
  const String& DestIP() const { return FDestIP; }
  uint16_t DestPort() const { return FDestPort; }
  uint32_t DestIF() const { return FDestIF; }
  TIdIPVersion DestIPVersion() const { return FDestIPVersion; }
  uint8_t TTL() const { return FTTL; }
  void SetSourceIP(const String& v) { FSourceIP = v; }
  void SetSourcePort(uint16_t v) { FSourcePort = v; }
  void SetSourceIF(uint32_t v) { FSourceIF = v; }
  void SetSourceIPVersion(TIdIPVersion v) { FSourceIPVersion = v; }
  void SetDestIP(const String& v) { FDestIP = v; }
  void SetDestPort(uint16_t v) { FDestPort = v; }
  void SetDestIF(uint32_t v) { FDestIF = v; }
  void SetDestIPVersion(TIdIPVersion v) { FDestIPVersion = v; }
  void SetTTL(uint8_t v) { FTTL = v; }
  String ClassName() const override { return u"TIdPacketInfo"; }

 protected:
  String FSourceIP;
  uint16_t FSourcePort = 0;
  uint32_t FSourceIF = 0;
  TIdIPVersion FSourceIPVersion = Id_IPv4;
  String FDestIP;
  uint16_t FDestPort = 0;
  uint32_t FDestIF = 0;
  TIdIPVersion FDestIPVersion = Id_IPv4;
  uint8_t FTTL = 0;
};

// ---- socket lists

class TIdSocketList : public TObject {
 public:
  TIdSocketList() = default;
  // A new list of the binding's class (SocketListClass).
  static std::unique_ptr<TIdSocketList> CreateSocketList();

  virtual TIdStackSocketHandle GetItem(int32_t AIndex) = 0;
  TIdStackSocketHandle Items(int32_t AIndex) { return GetItem(AIndex); }
  virtual void Add(TIdStackSocketHandle AHandle) = 0;
  virtual std::unique_ptr<TIdSocketList> Clone() = 0;
  virtual int32_t Count() = 0;
  virtual void Remove(TIdStackSocketHandle AHandle) = 0;
  virtual void Clear() = 0;
  virtual bool ContainsSocket(TIdStackSocketHandle AHandle) = 0;
  // Waits on up to three lists (each may be null); afterwards each given list
  // holds only its ready sockets. True when any became ready.
  static bool Select(TIdSocketList* AReadList, TIdSocketList* AWriteList, TIdSocketList* AExceptList,
                     int32_t ATimeout = IdTimeoutInfinite);
  // True when any socket of the list is readable; the list is unchanged.
  virtual bool SelectRead(int32_t ATimeout = IdTimeoutInfinite) = 0;
  // As SelectRead; when any is readable, VSocketList (created if empty)
  // receives exactly the readable ones.
  virtual bool SelectReadList(std::unique_ptr<TIdSocketList>& VSocketList, int32_t ATimeout = IdTimeoutInfinite) = 0;
  void Lock() { FLock.Enter(); }
  void Unlock() { FLock.Leave(); }
  String ClassName() const override { return u"TIdSocketList"; }

 protected:
  // The class-level Select of the list's own class; the abstract one answers false.
  virtual bool DoSelect(TIdSocketList* AReadList, TIdSocketList* AWriteList, TIdSocketList* AExceptList,
                        int32_t ATimeout);
  TCriticalSection FLock;
};

// ---- the stack

class TIdStack : public TObject {
 public:
  TIdStack();
  ~TIdStack() override;

  // The usage count: the first IncUsage builds GlobalStack from StackClass,
  // the last DecUsage frees it. Serialised by the stack lock.
  static void IncUsage();
  static void DecUsage();

  virtual TIdStackSocketHandle Accept(TIdStackSocketHandle ASocket, String& VIP, uint16_t& VPort,
                                      TIdIPVersion& VIPVersion) = 0;
  TIdStackSocketHandle Accept(TIdStackSocketHandle ASocket, String& VIP, uint16_t& VPort);
  virtual void Bind(TIdStackSocketHandle ASocket, const String& AIP, uint16_t APort,
                    TIdIPVersion AIPVersion = ID_DEFAULT_IP_VERSION) = 0;
  virtual void Connect(TIdStackSocketHandle ASocket, const String& AIP, uint16_t APort,
                       TIdIPVersion AIPVersion = ID_DEFAULT_IP_VERSION) = 0;
  virtual void Disconnect(TIdStackSocketHandle ASocket) = 0;
  virtual int32_t IOControl(TIdStackSocketHandle s, int32_t cmd, uint32_t& arg) = 0;
  virtual void GetPeerName(TIdStackSocketHandle ASocket, String& VIP, uint16_t& VPort, TIdIPVersion& VIPVersion) = 0;
  void GetPeerName(TIdStackSocketHandle ASocket, String& VIP, uint16_t& VPort);
  virtual void GetSocketName(TIdStackSocketHandle ASocket, String& VIP, uint16_t& VPort, TIdIPVersion& VIPVersion) = 0;
  void GetSocketName(TIdStackSocketHandle ASocket, String& VIP, uint16_t& VPort);
  virtual String HostByAddress(const String& AAddress, TIdIPVersion AIPVersion = ID_DEFAULT_IP_VERSION) = 0;
  virtual uint16_t HostToNetwork(uint16_t AValue) = 0;
  virtual uint32_t HostToNetwork(uint32_t AValue) = 0;
  virtual uint64_t HostToNetwork(uint64_t AValue) = 0;
  virtual TIdIPv6Address HostToNetwork(const TIdIPv6Address& AValue);
  virtual void Listen(TIdStackSocketHandle ASocket, int32_t ABackLog) = 0;
  virtual int32_t WSGetLastError() = 0;
  virtual void WSSetLastError(int32_t AErr) = 0;
  virtual String WSTranslateSocketErrorMsg(int32_t AErr);
  [[noreturn]] virtual void RaiseSocketError(int32_t AErr);
  virtual TIdStackSocketHandle NewSocketHandle(TIdSocketType ASocketType, TIdSocketProtocol AProtocol,
                                               TIdIPVersion AIPVersion = ID_DEFAULT_IP_VERSION,
                                               bool AOverlapped = false) = 0;
  virtual uint16_t NetworkToHost(uint16_t AValue) = 0;
  virtual uint32_t NetworkToHost(uint32_t AValue) = 0;
  virtual uint64_t NetworkToHost(uint64_t AValue) = 0;
  virtual TIdIPv6Address NetworkToHost(const TIdIPv6Address& AValue);
  virtual void GetSocketOption(TIdStackSocketHandle ASocket, TIdSocketOptionLevel ALevel, TIdSocketOption AOptName,
                               int32_t& AOptVal) = 0;
  virtual void SetSocketOption(TIdStackSocketHandle ASocket, TIdSocketOptionLevel ALevel, TIdSocketOption AOptName,
                               int32_t AOptVal) = 0;
  virtual int32_t Receive(TIdStackSocketHandle ASocket, TIdBytes& VBuffer) = 0;
  virtual int32_t Send(TIdStackSocketHandle ASocket, const TIdBytes& ABuffer, int32_t AOffset = 0,
                       int32_t ASize = -1) = 0;
  virtual int32_t ReceiveFrom(TIdStackSocketHandle ASocket, TIdBytes& VBuffer, String& VIP, uint16_t& VPort,
                              TIdIPVersion& VIPVersion) = 0;
  virtual int32_t SendTo(TIdStackSocketHandle ASocket, const TIdBytes& ABuffer, int32_t AOffset, int32_t ASize,
                         const String& AIP, uint16_t APort, TIdIPVersion AIPVersion = ID_DEFAULT_IP_VERSION) = 0;
  int32_t SendTo(TIdStackSocketHandle ASocket, const TIdBytes& ABuffer, int32_t AOffset, const String& AIP,
                 uint16_t APort, TIdIPVersion AIPVersion = ID_DEFAULT_IP_VERSION);
  virtual uint32_t ReceiveMsg(TIdStackSocketHandle ASocket, TIdBytes& VBuffer, TIdPacketInfo& APkt) = 0;
  virtual bool SupportsIPv6() = 0;
  // Base: only the keep-alive option; time and interval are ignored.
  virtual void SetKeepAliveValues(TIdStackSocketHandle ASocket, bool AEnabled, int32_t ATimeMS, int32_t AInterval);
  virtual void SetMulticastTTL(TIdStackSocketHandle AHandle, uint8_t AValue, TIdIPVersion AIPVersion) = 0;
  virtual void SetLoopBack(TIdStackSocketHandle AHandle, bool AValue, TIdIPVersion AIPVersion) = 0;
  virtual void DropMulticastMembership(TIdStackSocketHandle AHandle, const String& AGroupIP, const String& ALocalIP,
                                       TIdIPVersion AIPVersion) = 0;
  virtual void AddMulticastMembership(TIdStackSocketHandle AHandle, const String& AGroupIP, const String& ALocalIP,
                                      TIdIPVersion AIPVersion) = 0;
  // The Internet checksum (RFC 1071) over the data as little-endian words.
  virtual uint16_t CalcCheckSum(const TIdBytes& AData);
  virtual void WriteChecksum(TIdStackSocketHandle s, TIdBytes& VBuffer, int32_t AOffset, const String& AIP,
                             uint16_t APort, TIdIPVersion AIPVersion = ID_DEFAULT_IP_VERSION) = 0;
  virtual void GetLocalAddressList(TIdStackLocalAddressList& AAddresses) = 0;

  // "LOCALHOST" and IPv4 literals need no look-up; IPv6 literals come back
  // in canonical form.
  String ResolveHost(const String& AHost, TIdIPVersion AIPVersion = ID_DEFAULT_IP_VERSION);
  // Four dotted numbers 0..255 as the integer parser reads them.
  bool IsIP(const String& AIP);
  int32_t CheckForSocketError(int32_t AResult);
  // A failure whose code is in AIgnore returns the code instead of raising.
  int32_t CheckForSocketError(int32_t AResult, std::initializer_list<int32_t> AIgnore);
  [[noreturn]] void RaiseLastSocketError();
  [[noreturn]] void IPVersionUnsupported();
  bool IsValidIPv4MulticastGroup(const String& Value);
  bool IsValidIPv6MulticastGroup(const String& Value);
  void AddLocalAddressesToList(TStrings& AAddresses);
  // The first IPv4 address of this host, or empty.
  String LocalAddress();
  // Refilled on every call; not meant for concurrent callers.
  TStrings& LocalAddresses();
  String HostName() { return ReadLocalHostName(); }
  String ClassName() const override { return u"TIdStack"; }

 protected:
  virtual String LookupHostByName(const String& AHostName, TIdIPVersion AIPVersion) = 0;
  virtual String ReadLocalHostName() = 0;

  std::unique_ptr<TStringList> FLocalAddresses;
};

using TIdStackClass = std::unique_ptr<TIdStack> (*)();
using TIdSocketListClass = std::unique_ptr<TIdSocketList> (*)();

// The one process-wide stack while its usage count is above 0. Read it only
// while holding a usage; it changes only under StackLock.
extern TIdStack* GlobalStack;
extern int32_t StackUsageCount;
TCriticalSection& StackLock();
// Set by the binding; cleared only to show the misuse error.
extern TIdStackClass StackClass;
extern TIdSocketListClass SocketListClass;

// Holds one usage of the stack for its lifetime.
class TIdStackUsage {
 public:
  TIdStackUsage() { TIdStack::IncUsage(); }
  ~TIdStackUsage() { TIdStack::DecUsage(); }
  TIdStackUsage(const TIdStackUsage&) = delete;
  TIdStackUsage& operator=(const TIdStackUsage&) = delete;
};

}  // namespace vlk
