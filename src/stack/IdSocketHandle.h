// One socket with its local binding, its peer, its IP version and options:
// allocation, binding within a port range, connect, listen and accept,
// readability waits with time-outs, and close serialised against connect.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "global/IdGlobal.h"
#include "platform/rtl/Collections.h"
#include "platform/rtl/Threads.h"
#include "stack/IdStack.h"

namespace vlk {

// How socket waits keep a user interface responsive: the component layer's
// anti-freeze installs these (ShouldUse, DoProcess, its idle time-out). With
// none installed, a wait is one plain wait.
struct TIdSocketWaitHooks {
  bool (*ShouldUse)() = nullptr;
  void (*DoProcess)(bool AIdle, bool AOverride) = nullptr;
  uint32_t (*IdleTimeOut)() = nullptr;
};
void SetSocketWaitHooks(const TIdSocketWaitHooks& AHooks);
TIdSocketWaitHooks SocketWaitHooks();

class TIdSocketHandle : public TCollectionItem {
 public:
  explicit TIdSocketHandle(TCollection* ACollection = nullptr);
  ~TIdSocketHandle() override;

  // Closes any held socket, then takes a new one of the handle's version.
  void AllocateSocket(TIdSocketType ASocketType = Id_SOCK_STREAM, TIdSocketProtocol AProtocol = Id_IPPROTO_IP);
  // Binds IP and Port; with Port 0 and both range limits set, the first free
  // port from ClientPortMax down to ClientPortMin.
  void Bind();
  // Blocking connect to PeerIP/PeerPort; then both bindings are refreshed,
  // unless the socket was closed meanwhile.
  virtual void Connect();
  void Listen(int32_t AQueueCount = 5);
  // Takes one connection from the listening socket ASocket; false (and no
  // socket, no addresses) when none could be taken.
  bool Accept(TIdStackSocketHandle ASocket);
  int32_t Send(const String& AData, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  // Waits for room as long as it takes, also on a socket that
  // ReceiveNow has made non-blocking.
  int32_t Send(const TIdBytes& ABuffer, int32_t AOffset = 0, int32_t ASize = -1);
  // Waits for data as long as it takes, also on a non-blocking socket.
  int32_t Receive(TIdBytes& VBuffer);
  // Receives what has arrived, at most ALength bytes, without waiting: the
  // count, 0 when the peer has closed, or -1 with the socket layer's error
  // (Id_WSAEWOULDBLOCK: nothing has arrived yet). A reader that calls it
  // first and waits (Readable) only when nothing was there makes one system
  // call per block while data flows instead of two.
  int32_t ReceiveNow(void* ABuffer, int32_t ALength);
  // Sends up to ALength bytes, waiting at most AMSec (-1 and -2: no limit)
  // for room when the socket takes nothing: the count sent, or -1 with the
  // socket layer's error (Id_WSAETIMEDOUT when no room came in time), so a
  // peer that stops reading cannot hold the sender for ever.
  int32_t SendWithin(const void* ABuffer, int32_t ALength, int32_t AMSec);
  // Moves up to ALength received bytes into the file AFile (a descriptor or
  // handle) at its position inside the kernel, without waiting: as
  // ReceiveNow, or IdFileMoveFileFailed when the file could not take them
  // (VFileError: the system's code), or IdFileMoveNotOffered when the socket
  // library cannot (then nothing was touched).
  int32_t ReceiveToFile(intptr_t AFile, int32_t ALength, int32_t& VFileError);
  // Sends up to ALength bytes of AFile from its position inside the kernel,
  // waiting for room as SendWithin does: the count (0 at the end of the
  // file), -1 with the socket layer's error, IdFileMoveFileFailed or
  // IdFileMoveNotOffered.
  int32_t SendFromFile(intptr_t AFile, int32_t ALength, int32_t AMSec, int32_t& VFileError);
  // Waits up to AMSec (-1 and -2: no limit) until a send can make progress
  // (room in the send buffer, or the connection failed); raises
  // EIdConnClosedGracefully when no socket is held.
  bool Writable(int32_t AMSec = IdTimeoutDefault);
  // Whether the socket is in non-blocking mode (ReceiveNow and SendWithin
  // switch it on first use; a new socket starts blocking).
  bool NonBlocking() const { return FNonBlocking; }
  void SendTo(const String& AIP, uint16_t APort, const TIdBytes& ABuffer,
              TIdIPVersion AIPVersion = ID_DEFAULT_IP_VERSION);
  void SendTo(const String& AIP, uint16_t APort, const TIdBytes& ABuffer, int32_t AOffset, int32_t ASize,
              TIdIPVersion AIPVersion = ID_DEFAULT_IP_VERSION);
  int32_t RecvFrom(TIdBytes& ABuffer, String& VIP, uint16_t& VPort, TIdIPVersion& VIPVersion);
  // To AIP (empty: 255.255.255.255), always IPv4, with the broadcast option
  // on for the send and back to BroadcastEnabled afterwards.
  void Broadcast(const String& AData, uint16_t APort, const String& AIP = String(),
                 const IIdTextEncodingPtr& AByteEncoding = nullptr);
  void Broadcast(const TIdBytes& AData, uint16_t APort, const String& AIP = String());
  // Waits up to AMSec (-1 and -2: no limit) for data; raises
  // EIdConnClosedGracefully when no socket is held.
  bool Readable(int32_t AMSec = IdTimeoutDefault);
  // For a reader of a long stream: asks the system to wake a read wait only
  // once about ABytes have arrived (or the peer closed or failed), so the
  // reader wakes once per large block instead of once per packet; 0 or 1
  // turns it off. Where the system has no such mark nothing changes. While
  // a mark holds, a read wait still looks every few milliseconds whether
  // anything arrived, so data that trickles in below the mark is read and
  // the wait's time-out means what it meant. Raises nothing.
  void SetReceiveLowWater(int32_t ABytes);
  bool Select(int32_t ATimeout = IdTimeoutInfinite);
  virtual void CloseSocket();
  virtual void Disconnect();
  // Ends the connection from any thread without closing the socket: both
  // directions are shut down, which wakes a read or write blocked in
  // another thread (that thread then closes the socket itself: closing it
  // here could hand its number to a new socket while it is still in use),
  // and a zero linger time makes that close reset the connection instead
  // of ending it in order. Nothing without a socket; raises nothing.
  void AbortConnection();
  // Forgets the socket without closing it.
  void Reset(bool AResetLocal = true);
  void SetPeer(const String& AIP, uint16_t APort, TIdIPVersion AIPVersion = ID_DEFAULT_IP_VERSION);
  void SetBinding(const String& AIP, uint16_t APort, TIdIPVersion AIPVersion = ID_DEFAULT_IP_VERSION);
  void UpdateBindingLocal();
  void UpdateBindingPeer();
  void GetSockOpt(TIdSocketOptionLevel ALevel, TIdSocketOption AOptName, int32_t& VOptVal);
  void SetSockOpt(TIdSocketOptionLevel ALevel, TIdSocketOption AOptName, int32_t AOptVal);
  void SetKeepAliveValues(bool AEnabled, int32_t ATimeMS, int32_t AInterval);
  void SetTTL(int32_t AValue);
  void SetNagleOpt(bool AEnabled);
  void SetLoopBack(bool AValue);
  void SetMulticastTTL(uint8_t AValue);
  void AddMulticastMembership(const String& AGroupIP);
  void DropMulticastMembership(const String& AGroupIP);
  void Assign(const TPersistent* Source) override;

  TIdStackSocketHandle Handle() const { return FHandle; }
  bool HandleAllocated() const { return FHandleAllocated.load(); }
  const String& IP() const { return FIP; }
  void SetIP(const String& value) { FIP = value; }
  uint16_t Port() const { return FPort; }
  void SetPort(uint16_t value) { FPort = value; }
  const String& PeerIP() const { return FPeerIP; }
  uint16_t PeerPort() const { return FPeerPort; }
  TIdIPVersion IPVersion() const { return FIPVersion; }
  void SetIPVersion(TIdIPVersion value);
  uint16_t ClientPortMin() const { return FClientPortMin; }
  void SetClientPortMin(uint16_t value) { FClientPortMin = value; }
  uint16_t ClientPortMax() const { return FClientPortMax; }
  void SetClientPortMax(uint16_t value) { FClientPortMax = value; }
  TIdReuseSocket ReuseSocket() const { return FReuseSocket; }
  void SetReuseSocket(TIdReuseSocket value) { FReuseSocket = value; }
  bool UseNagle() const { return FUseNagle; }
  void SetUseNagle(bool value);
  bool BroadcastEnabled() const { return FBroadcastEnabled; }
  void SetBroadcastEnabled(bool value);
  bool OverLapped() const { return FOverLapped; }
  void SetOverLapped(bool value) { FOverLapped = value; }
  int32_t SocketType() const { return FSocketType; }
  String ClassName() const override { return u"TIdSocketHandle"; }

 protected:
  // Every change of the handle's socket, including to none.
  void SetHandle(TIdStackSocketHandle AHandle);
  bool TryBind(uint16_t APort);
  // Switches the socket to non-blocking mode once; false when the stack
  // cannot (then the calls that need it wait for readiness first).
  bool EnsureNonBlocking();
  // One wait of up to AMSec for readability or (AForWrite) room to send,
  // in slices when the anti-freeze hooks ask for it or a receive low-water
  // mark holds.
  bool WaitFor(int32_t AMSec, bool AForWrite);
  // Whether received bytes wait to be read (below the mark, say).
  bool BytesWaiting();
  // Tells the anti-freeze hook that a wait ended (AReady: with the socket
  // ready); answers AReady.
  bool ReportWait(bool AReady);
  // Waits up to AMSec for room to send; on time-out false, with
  // Id_WSAETIMEDOUT as the socket layer's error.
  bool WaitForRoom(int32_t AMSec);

  TIdStackSocketHandle FHandle = Id_INVALID_SOCKET;
  std::atomic<bool> FHandleAllocated{false};
  String FIP;
  uint16_t FPort = 0;
  String FPeerIP;
  uint16_t FPeerPort = 0;
  TIdIPVersion FIPVersion = ID_DEFAULT_IP_VERSION;
  uint16_t FClientPortMin = 0;
  uint16_t FClientPortMax = 0;
  TIdReuseSocket FReuseSocket = rsOSDependent;
  bool FUseNagle = true;
  bool FBroadcastEnabled = false;
  bool FOverLapped = false;
  int32_t FSocketType = 0;
  std::unique_ptr<TIdSocketList> FReadSocketList;
  // Created on the first wait for room to send.
  std::unique_ptr<TIdSocketList> FWriteSocketList;
  std::unique_ptr<TIdSocketList> FErrorSocketList;
  bool FNonBlocking = false;
  // The receive low-water mark in force (1: the system's own).
  int32_t FReceiveLowWater = 1;
  TCriticalSection FConnectionHandle;
};

}  // namespace vlk
