// The stack on Windows Sockets 2: every host call goes through the entry
// points loaded at run time; names resolve with the address-information
// service; local addresses come from the adapter service.
#pragma once

#include <functional>
#include <memory>

#include "platform/winsock/WinSock2.h"
#include "stack/IdStackBSDBase.h"

namespace vlk {

// Keeps its members in one host socket set held by value. A wait overwrites the sets it is given,
// leaving just the ready sockets in them, so the list's own set must never go to the host
// directly; waits work on copies instead.
class TIdSocketListWindows : public TIdSocketList {
 public:
  // Zeroing the count is enough to make the set empty: entries past fd_count are not looked at, so
  // the array may hold anything.
  TIdSocketListWindows() { FFDSet.fd_count = 0; }
  TIdStackSocketHandle GetItem(int32_t AIndex) override;
  void Add(TIdStackSocketHandle AHandle) override;
  // Ownership of the new list passes to the caller with the returned pointer.
  std::unique_ptr<TIdSocketList> Clone() override;
  int32_t Count() override;
  void Remove(TIdStackSocketHandle AHandle) override;
  void Clear() override;
  bool ContainsSocket(TIdStackSocketHandle AHandle) override;
  bool SelectRead(int32_t ATimeout = IdTimeoutInfinite) override;
  // VSocketList is a reference to the owning pointer itself, so the call is able to put another
  // list in its place. Don't hold raw pointers to the old list across it.
  bool SelectReadList(std::unique_ptr<TIdSocketList>& VSocketList, int32_t ATimeout = IdTimeoutInfinite) override;
  String ClassName() const override { return u"TIdSocketListWindows"; }

 protected:
  // The host's select fails with WSAEINVAL when none of its three sets holds a socket, so at least
  // one list must have a member.
  bool DoSelect(TIdSocketList* AReadList, TIdSocketList* AWriteList, TIdSocketList* AExceptList,
                int32_t ATimeout) override;
  // Waits on copies of the sets; the copies keep only the ready sockets.
  static bool SelectOnSets(TFDSet* AReadSet, TFDSet* AWriteSet, TFDSet* AExceptSet, int32_t ATimeout);
  // Returns the set by value, which gives the caller a scratch copy that a wait may shrink without
  // touching FFDSet.
  TFDSet CopySet();
  void SetSet(const TFDSet& ASet);

  // A Winsock set is a count followed by a fixed array of handles. The limit is therefore on how
  // many sockets it holds, not on how large a handle value may be, as it is with POSIX bit masks.
  TFDSet FFDSet;
};

// Overrides the base stack's operations with Winsock ones. The using declarations are needed
// because an override hides the base overloads that share its name; without them, calls made
// through this type would lose the other forms of Accept, GetPeerName, HostToNetwork, SendTo and
// the rest.
class TIdStackWindows : public TIdStackBSDBase {
 public:
  using TIdStack::Accept;
  using TIdStack::GetPeerName;
  using TIdStack::GetSocketName;
  using TIdStack::HostToNetwork;
  using TIdStack::NetworkToHost;
  using TIdStackBSDBase::GetSocketOption;
  using TIdStackBSDBase::SendTo;
  using TIdStackBSDBase::SetSocketOption;

  // Loads and starts the socket library and its helpers once per process;
  // failures are raised as EIdStackInitializationFailed.
  TIdStackWindows();
  ~TIdStackWindows() override;

  TIdStackSocketHandle Accept(TIdStackSocketHandle ASocket, String& VIP, uint16_t& VPort,
                              TIdIPVersion& VIPVersion) override;
  // A default argument is taken from the static type of the caller's expression, not from the
  // override that runs. Keep this default equal to the base class's, or the same call would mean
  // different versions through the two types.
  void Bind(TIdStackSocketHandle ASocket, const String& AIP, uint16_t APort,
            TIdIPVersion AIPVersion = ID_DEFAULT_IP_VERSION) override;
  void Connect(TIdStackSocketHandle ASocket, const String& AIP, uint16_t APort,
               TIdIPVersion AIPVersion = ID_DEFAULT_IP_VERSION) override;
  void Disconnect(TIdStackSocketHandle ASocket) override;
  // The argument goes both ways, depending on the command: FIONBIO reads it as a flag, while
  // FIONREAD writes the number of waiting bytes into it.
  int32_t IOControl(TIdStackSocketHandle s, int32_t cmd, uint32_t& arg) override;
  void GetPeerName(TIdStackSocketHandle ASocket, String& VIP, uint16_t& VPort, TIdIPVersion& VIPVersion) override;
  void GetSocketName(TIdStackSocketHandle ASocket, String& VIP, uint16_t& VPort, TIdIPVersion& VIPVersion) override;
  String HostByAddress(const String& AAddress, TIdIPVersion AIPVersion = ID_DEFAULT_IP_VERSION) override;
  // The argument's type picks the overload, so a port must be passed as uint16_t. On a
  // little-endian host 8080 (0x1F90) becomes 0x901F here, but 0x901F0000 through the 32-bit form.
  uint16_t HostToNetwork(uint16_t AValue) override;
  uint32_t HostToNetwork(uint32_t AValue) override;
  // The entry-point table has only htons and htonl, so this width has no host function of its own
  // to call.
  uint64_t HostToNetwork(uint64_t AValue) override;
  void Listen(TIdStackSocketHandle ASocket, int32_t ABackLog) override;
  // Winsock keeps the last error per thread and later calls may replace it, so read it directly
  // after the call that failed.
  int32_t WSGetLastError() override;
  void WSSetLastError(int32_t AErr) override;
  String WSTranslateSocketErrorMsg(int32_t AErr) override;
  uint16_t NetworkToHost(uint16_t AValue) override;
  uint32_t NetworkToHost(uint32_t AValue) override;
  uint64_t NetworkToHost(uint64_t AValue) override;
  uint32_t ReceiveMsg(TIdStackSocketHandle ASocket, TIdBytes& VBuffer, TIdPacketInfo& APkt) override;
  bool SupportsIPv6() override;
  void SetKeepAliveValues(TIdStackSocketHandle ASocket, bool AEnabled, int32_t ATimeMS, int32_t AInterval) override;
  // A TTL of 0 keeps multicast datagrams on this host and 1 keeps them on the local subnet.
  void SetMulticastTTL(TIdStackSocketHandle AHandle, uint8_t AValue, TIdIPVersion AIPVersion) override;
  void SetLoopBack(TIdStackSocketHandle AHandle, bool AValue, TIdIPVersion AIPVersion) override;
  void DropMulticastMembership(TIdStackSocketHandle AHandle, const String& AGroupIP, const String& ALocalIP,
                               TIdIPVersion AIPVersion) override;
  void AddMulticastMembership(TIdStackSocketHandle AHandle, const String& AGroupIP, const String& ALocalIP,
                              TIdIPVersion AIPVersion) override;
  void WriteChecksum(TIdStackSocketHandle s, TIdBytes& VBuffer, int32_t AOffset, const String& AIP, uint16_t APort,
                     TIdIPVersion AIPVersion = ID_DEFAULT_IP_VERSION) override;
  void GetLocalAddressList(TIdStackLocalAddressList& AAddresses) override;

  int32_t WSClose(TIdStackSocketHandle ASocket) override;
  int32_t WSRead(TIdStackSocketHandle ASocket, void* ABuffer, int32_t ABufferLength, int32_t AFlags) override;
  int32_t WSWrite(TIdStackSocketHandle ASocket, const void* ABuffer, int32_t ABufferLength, int32_t AFlags) override;
  int32_t WSWriteRaw(TIdStackSocketHandle ASocket, const void* ABuffer, int32_t ABufferLength, int32_t AFlags) override;
  // AFile is an intptr_t, wide enough for a Windows file handle. The host function for this is an
  // optional extension: ReceiveToFile.Find answers nullptr where the library does not offer it.
  int32_t WSReceiveToFile(TIdStackSocketHandle ASocket, intptr_t AFile, int32_t ALength, int32_t& VFileError) override;
  int32_t WSSendFromFile(TIdStackSocketHandle ASocket, intptr_t AFile, int32_t ALength, int32_t& VFileError) override;
  int32_t WSShutdownSocket(TIdStackSocketHandle ASocket, int32_t AHow) override;
  bool CheckIPVersionSupport(TIdIPVersion AIPVersion) override;
  // AOptLen must hold the size of the buffer at AOptVal on entry, since getsockopt uses it as the
  // limit and replaces it with the length written.
  void GetSocketOption(TIdStackSocketHandle ASocket, TIdSocketOptionLevel ALevel, TIdSocketOption AOptName,
                       void* AOptVal, int32_t& AOptLen) override;
  void SetSocketOption(TIdStackSocketHandle ASocket, TIdSocketOptionLevel ALevel, TIdSocketOption AOptName,
                       const void* AOptVal, int32_t AOptLen) override;
  uint16_t WSGetServByName(const String& AServiceName) override;
  void AddServByPortToList(uint16_t APortNumber, TStrings& AAddresses) override;
  int32_t RecvFrom(TIdStackSocketHandle ASocket, void* ABuffer, int32_t ALength, int32_t AFlags, String& VIP,
                   uint16_t& VPort, TIdIPVersion& VIPVersion) override;
  int32_t WSSendTo(TIdStackSocketHandle ASocket, const void* ABuffer, int32_t ABufferLength, int32_t AFlags,
                   const String& AIP, uint16_t APort, TIdIPVersion AIPVersion = ID_DEFAULT_IP_VERSION) override;
  // The host's plain socket call gives every socket the overlapped attribute; creating one without
  // it takes WSASocket.
  TIdStackSocketHandle WSSocket(int32_t AFamily, int32_t AStruct, int32_t AProtocol, bool AOverlapped = false) override;
  // Winsock can set the blocking mode but offers no call to read it back, so code that needs the
  // mode later has to remember it.
  void SetBlocking(TIdStackSocketHandle ASocket, bool ABlocking) override;
  bool WouldBlock(int32_t AResult) override;
  String ClassName() const override { return u"TIdStackWindows"; }

 protected:
  String LookupHostByName(const String& AHostName, TIdIPVersion AIPVersion) override;
  String ReadLocalHostName() override;

 private:
  // Socket address of the given text, port and version; an empty text is
  // the any-address. Answers its length.
  int32_t FillSockAddr(SOCKADDR_STORAGE& VAddr, const String& AIP, uint16_t APort, TIdIPVersion AIPVersion);
  // Reads a host-filled address; unknown families raise IPVersionUnsupported.
  void ReadSockAddr(const SOCKADDR_STORAGE& AAddr, String& VIP, uint16_t& VPort, TIdIPVersion& VIPVersion);
  // Takes the four arguments shared by AddMulticastMembership and DropMulticastMembership; AAdd
  // chooses between joining and leaving.
  void MembershipRequest(TIdStackSocketHandle AHandle, const String& AGroupIP, const String& ALocalIP,
                         TIdIPVersion AIPVersion, bool AAdd);
};

// Sends a whole file over a socket and answers the bytes sent (0: failed);
// empty when the host offers no whole-file send, and the I/O layer sends
// files itself.
using TIdServeFile = std::function<int64_t(TIdStackSocketHandle ASocket, const String& AFileName)>;
// Test it before use, because calling an empty std::function throws std::bad_function_call. An
// empty file also sends 0 bytes, so a result of 0 alone does not prove a failure.
extern TIdServeFile ServeFileHook;

// Maps an address-information answer (portable 1..11 or a host code) to a
// socket error code; 11 raises the operating-system error.
int32_t AddrInfoErrorToSocketError(int32_t AValue);

}  // namespace vlk
