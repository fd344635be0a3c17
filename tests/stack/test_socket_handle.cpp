// The socket handle and the Windows binding over loopback, IPv4 and IPv6.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "global/IdGlobal.h"
#include "platform/rtl/Files.h"
#include "platform/rtl/ScopeExit.h"
#include "platform/rtl/Streams.h"
#include "stack/IdSocketHandle.h"
#include "stack/IdStackWindows.h"
#include "support/Loopback.h"

namespace vlk {
namespace {

class SocketTest : public ::testing::Test {
 protected:
  TIdStackUsage usage;
  TIdStackWindows& stack = *static_cast<TIdStackWindows*>(GlobalStack);

  // A listening handle on an ephemeral loopback port.
  std::unique_ptr<TIdSocketHandle> Listener(TIdIPVersion v) {
    auto h = std::make_unique<TIdSocketHandle>();
    h->SetIPVersion(v);
    h->SetIP(v == Id_IPv4 ? u"127.0.0.1" : u"::1");
    h->AllocateSocket();
    h->Bind();
    h->Listen();
    return h;
  }

  // AClient connected over IPv4 loopback to APeer, its accepted end.
  void ConnectPair(TIdSocketHandle& AClient, TIdSocketHandle& APeer) {
    auto server = Listener(Id_IPv4);
    AClient.AllocateSocket();
    AClient.SetPeer(u"127.0.0.1", server->Port());
    AClient.Connect();
    ASSERT_TRUE(APeer.Accept(server->Handle()));
  }
};

using test::HostSocketOption;

int NativeOpt(TIdStackSocketHandle s, HostSocketOption option) {
  const int v = test::ReadHostSocketOption(static_cast<test::NativeSocket>(s), option);
  EXPECT_NE(v, -1);
  return v;
}

class SocketFamilies : public SocketTest, public ::testing::WithParamInterface<TIdIPVersion> {};

TEST_P(SocketFamilies, ConnectAcceptSendReceiveAndNames) {
  const TIdIPVersion v = GetParam();
  const String loop = v == Id_IPv4 ? u"127.0.0.1" : u"0:0:0:0:0:0:0:1";
  auto server = Listener(v);
  ASSERT_NE(server->Port(), 0);
  EXPECT_EQ(server->IP(), loop);

  TIdSocketHandle client;
  client.SetIPVersion(v);
  client.AllocateSocket();
  client.SetPeer(GlobalStack->ResolveHost(v == Id_IPv4 ? u"localhost" : u"::1", v), server->Port(), v);
  client.Connect();
  EXPECT_EQ(client.PeerIP(), loop);
  EXPECT_EQ(client.PeerPort(), server->Port());
  EXPECT_EQ(client.IP(), loop);
  EXPECT_NE(client.Port(), 0);

  TIdSocketHandle conn;
  ASSERT_TRUE(server->Readable(5000));  // a pending connection reads as readable
  ASSERT_TRUE(conn.Accept(server->Handle()));
  EXPECT_EQ(conn.IPVersion(), v);
  EXPECT_EQ(conn.PeerIP(), client.IP());
  EXPECT_EQ(conn.PeerPort(), client.Port());
  EXPECT_EQ(conn.Port(), server->Port());

  EXPECT_EQ(client.Send(u"hello"), 5);
  const TIdBytes more{'!', '!'};
  EXPECT_EQ(client.Send(more, 1, -1), 1);
  // An offset beyond the buffer sends nothing.
  EXPECT_EQ(client.Send(more, 10, -1), 0);
  TIdBytes buf(64);
  String got;
  for (int i = 0; i < 10 && got.size() < 6; ++i) {
    ASSERT_TRUE(conn.Readable(5000));
    const int32_t n = conn.Receive(buf);
    ASSERT_GT(n, 0);
    got += StringOfBytes(buf, 0, n);
  }
  EXPECT_EQ(got, u"hello!");

  // Silence: the wait ends with its time-out.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(conn.Readable(100));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));

  // Orderly close: readable, then 0 bytes.
  client.CloseSocket();
  EXPECT_FALSE(client.HandleAllocated());
  ASSERT_TRUE(conn.Readable(5000));
  EXPECT_EQ(conn.Receive(buf), 0);
}

INSTANTIATE_TEST_SUITE_P(Loopback, SocketFamilies, ::testing::Values(Id_IPv4, Id_IPv6),
                         [](const auto& info) { return info.param == Id_IPv4 ? "IPv4" : "IPv6"; });

TEST_F(SocketTest, ConnectToAClosedPortIsRefused) {
  uint16_t port;
  {
    auto server = Listener(Id_IPv4);
    port = server->Port();
  }
  TIdSocketHandle client;
  client.AllocateSocket();
  client.SetPeer(u"127.0.0.1", port);
  try {
    client.Connect();
    FAIL() << "connected to a closed port";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), 10061);
    EXPECT_EQ(e.Message(), u"Socket Error # 10061\r\nConnection refused.");
  }
  // The socket is still held and can be closed normally.
  EXPECT_TRUE(client.HandleAllocated());
  client.CloseSocket();
  client.CloseSocket();
}

TEST_F(SocketTest, ClosedOrNeverOpenedHandlesFailCleanly) {
  TIdSocketHandle h;
  EXPECT_FALSE(h.HandleAllocated());
  try {
    h.Readable(0);
    FAIL();
  } catch (const EIdConnClosedGracefully& e) {
    EXPECT_EQ(e.Message(), u"Connection Closed Gracefully.");
  }
  TIdBytes buf(4);
  EXPECT_THROW(h.Receive(buf), EIdNotASocket);
  EXPECT_THROW(h.Send(u"x"), EIdNotASocket);
  h.AllocateSocket();
  h.CloseSocket();
  EXPECT_THROW(h.Readable(10), EIdConnClosedGracefully);
  // A failed accept leaves no socket and no addresses.
  h.SetBinding(u"127.0.0.1", 1234);
  h.SetPeer(u"127.0.0.2", 5678);
  EXPECT_FALSE(h.Accept(Id_INVALID_SOCKET));
  EXPECT_FALSE(h.HandleAllocated());
  EXPECT_EQ(h.IP(), u"");
  EXPECT_EQ(h.Port(), 0);
  EXPECT_EQ(h.PeerIP(), u"");
  EXPECT_EQ(h.PeerPort(), 0);
}

// Set by the wait hook when a socket wait begins.
std::atomic<bool> gWaitBegan{false};

// Lets another thread act the moment a socket wait begins: the wait hooks
// are asked then. Release puts the previous hooks back and lets that thread
// go even if no wait began, so it never waits past the test.
class WaitBeganSignal {
 public:
  WaitBeganSignal() : FSaved(SocketWaitHooks()) {
    TIdSocketWaitHooks hooks;
    hooks.ShouldUse = [] {
      gWaitBegan = true;
      gWaitBegan.notify_all();
      return false;
    };
    hooks.IdleTimeOut = [] { return 0u; };  // asked for only with both set; never used
    gWaitBegan = false;
    SetSocketWaitHooks(hooks);
  }
  ~WaitBeganSignal() { Release(); }
  WaitBeganSignal(const WaitBeganSignal&) = delete;
  WaitBeganSignal& operator=(const WaitBeganSignal&) = delete;

  static void AwaitWait() { gWaitBegan.wait(false); }
  void Release() {
    if (FReleased) return;
    FReleased = true;
    SetSocketWaitHooks(FSaved);
    gWaitBegan = true;
    gWaitBegan.notify_all();
  }

 private:
  TIdSocketWaitHooks FSaved;
  bool FReleased = false;
};

TEST_F(SocketTest, CloseFromAnotherThreadEndsABlockedWait) {
  TIdSocketHandle client;
  TIdSocketHandle conn;
  ConnectPair(client, conn);
  // The wait hooks tell when the reader is about to wait; the close comes then.
  WaitBeganSignal waitBegan;
  std::thread closer([&] {
    WaitBeganSignal::AwaitWait();
    conn.CloseSocket();
  });
  // Ends within the bound: either readable (a closed socket reads at once)
  // or an error for the closed handle, never a hang.
  const auto start = std::chrono::steady_clock::now();
  try {
    conn.Readable(5000);
  } catch (const EIdException&) {
  }
  waitBegan.Release();  // the closer never waits past the reader
  closer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));
  EXPECT_FALSE(conn.HandleAllocated());
}

// Cutting a connection from another thread wakes the blocked reader without
// closing its socket under it, and makes the owner's close a reset: a server
// waiting to send must not wait for its own time-out.
TEST_F(SocketTest, AbortConnectionWakesABlockedReaderAndResetsThePeer) {
  TIdSocketHandle client;
  TIdSocketHandle peer;
  ConnectPair(client, peer);
  const TIdBytes data{'x', 'y'};
  peer.Send(data, 0, -1);
  std::atomic<bool> woke{false};
  std::atomic<int32_t> error{0};
  std::thread reader([&] {
    // Waits for more than the two bytes: blocks until the cut.
    (void)client.Readable(IdTimeoutInfinite);
    TIdBytes buffer(64);
    try {
      while (client.Receive(buffer) > 0) {
      }
    } catch (const EIdSocketError& e) {
      error = e.LastError();
    }
    woke = true;
  });
  client.AbortConnection();
  reader.join();
  EXPECT_TRUE(woke);
  // A receive on a shut-down socket ends (POSIX) or says so (Windows).
  EXPECT_TRUE(error == 0 || error == Id_WSAESHUTDOWN) << error;
  EXPECT_TRUE(client.HandleAllocated());  // still the owner's to close
  // The close that follows resets the connection: lingering on, for no
  // time (the option's two 16-bit fields, read as one number).
  int32_t linger = -1;
  client.GetSockOpt(Id_SOL_SOCKET, Id_SO_LINGER, linger);
  EXPECT_EQ(linger & 0xFFFF, 1);
  EXPECT_EQ(linger >> 16, 0);
  client.CloseSocket();
  // Nothing happens without a socket.
  client.AbortConnection();
}

// Bytes between a file and a connection by the socket library's own kernel
// moves: where they exist (Linux), whole and in order both ways, with a
// reset reported as one however often the sender tries, and a file that
// cannot be sent from declined before anything moves; where they do not
// (Windows), declined.
TEST_F(SocketTest, FilesMoveThroughTheKernelBothWaysOrAreDeclined) {
  TIdSocketHandle client;
  TIdSocketHandle peer;
  ConnectPair(client, peer);
  std::string pattern(300000, '\0');
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  const String path = Utf8ToString(std::string(::testing::TempDir()) + "vlk_kernel_move_" +
                                   std::to_string(static_cast<long long>(TickCount32())));
  const auto cleanup = ScopeExit([&] { DeleteFile(path); });
  int32_t fileError = 0;
#ifdef _WIN32
  TFileStream file(path, fmCreate);
  EXPECT_EQ(client.SendFromFile(file.Handle(), 10, 1000, fileError), IdFileMoveNotOffered);
  EXPECT_EQ(client.ReceiveToFile(file.Handle(), 10, fileError), IdFileMoveNotOffered);
#else
  {
    // Out of a file: everything from its position to its end, then 0.
    TFileStream file(path, fmCreate);
    file.WriteBuffer(pattern.data(), static_cast<int64_t>(pattern.size()));
    file.SetPosition(5);
    std::string received;
    std::thread reader([&] {
      TIdBytes buffer(65536);
      while (received.size() < pattern.size() - 5) {
        const int32_t n = peer.Receive(buffer);
        if (n <= 0) break;
        received.append(buffer.begin(), buffer.begin() + n);
      }
    });
    int64_t sent = 0;
    for (int32_t n; (n = client.SendFromFile(file.Handle(), 65536, 5000, fileError)) > 0;) sent += n;
    reader.join();
    EXPECT_EQ(sent, static_cast<int64_t>(pattern.size()) - 5);
    EXPECT_TRUE(received == pattern.substr(5));
  }
  {
    // Into a file: what arrives, at the file's position, until the close.
    TFileStream file(path, fmCreate);
    file.WriteBuffer("head", 4);
    std::thread writer([&] {
      peer.Send(TIdBytes(pattern.begin(), pattern.end()));
      peer.CloseSocket();
    });
    int32_t n;
    while ((n = client.ReceiveToFile(file.Handle(), 65536, fileError)) != 0) {
      if (n < 0) {
        ASSERT_EQ(stack.WSGetLastError(), Id_WSAEWOULDBLOCK);
        ASSERT_TRUE(client.Readable(5000));
      }
    }
    writer.join();
    EXPECT_EQ(file.Size(), static_cast<int64_t>(pattern.size()) + 4);
    std::string back(static_cast<size_t>(file.Size()), '\0');
    file.SetPosition(0);
    file.ReadBuffer(back.data(), static_cast<int64_t>(back.size()));
    EXPECT_TRUE(back == "head" + pattern);
  }
  {
    // A pipe is no file to send from: declined, nothing sent.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ASSERT_EQ(::write(ends[1], "abc", 3), 3);
    EXPECT_EQ(client.SendFromFile(ends[0], 3, 1000, fileError), IdFileMoveNotOffered);
    char back[3];
    EXPECT_EQ(::read(ends[0], back, 3), 3);
    ::close(ends[0]);
    ::close(ends[1]);
  }
  {
    // Sending after the peer reset the connection: an error every time
    // (the second try is the one the kernel calls a broken pipe), and the
    // process lives on.
    TIdSocketHandle client2;
    TIdSocketHandle peer2;
    ConnectPair(client2, peer2);
    peer2.AbortConnection();
    peer2.CloseSocket();
    TFileStream file(path, fmOpenRead);
    ASSERT_TRUE(client2.Readable(5000));
    for (int attempt = 0; attempt < 2; ++attempt) {
      SCOPED_TRACE(attempt);
      file.SetPosition(0);
      EXPECT_EQ(client2.SendFromFile(file.Handle(), 65536, 1000, fileError), -1);
      EXPECT_EQ(stack.WSGetLastError(), Id_WSAECONNRESET);
    }
  }
#endif
}

// A peer that resets the connection while a send waits for room: the send
// reports the reset at once, not a time-out when the wait ends.
TEST_F(SocketTest, AResetWhileASendWaitsForRoomIsTheReset) {
  TIdSocketHandle client;
  TIdSocketHandle peer;
  ConnectPair(client, peer);
  TIdStackWindows& stack = *static_cast<TIdStackWindows*>(GlobalStack);
  // Fill the connection: the peer reads nothing.
  std::vector<uint8_t> block(1 << 20);
  for (int i = 0; i < 256 && client.SendWithin(block.data(), static_cast<int32_t>(block.size()), 0) > 0; ++i) {
  }
  ASSERT_EQ(stack.WSGetLastError(), Id_WSAETIMEDOUT) << "the connection never filled";
  WaitBeganSignal waitBegan;
  std::thread resetter([&] {
    WaitBeganSignal::AwaitWait();
    peer.AbortConnection();
    peer.CloseSocket();
  });
  const int32_t n = client.SendWithin(block.data(), static_cast<int32_t>(block.size()), 20000);
  const int32_t error = stack.WSGetLastError();
  waitBegan.Release();  // the resetter never waits past the sender
  resetter.join();
  EXPECT_EQ(n, -1);
  EXPECT_TRUE(error == Id_WSAECONNRESET || error == Id_WSAECONNABORTED || error == Id_WSAENOTCONN) << error;
}

// Two adjacent free loopback ports, both held by listeners of ours.
bool HoldTwoAdjacentPorts(SocketTest&, std::unique_ptr<TIdSocketHandle>& a, std::unique_ptr<TIdSocketHandle>& b) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    a = std::make_unique<TIdSocketHandle>();
    a->SetIP(u"127.0.0.1");
    a->AllocateSocket();
    a->Bind();
    if (a->Port() >= 65535) continue;
    b = std::make_unique<TIdSocketHandle>();
    b->SetIP(u"127.0.0.1");
    b->SetPort(static_cast<uint16_t>(a->Port() + 1));
    b->AllocateSocket();
    try {
      b->Bind();
      return true;
    } catch (const EIdCouldNotBindSocket&) {
    }
  }
  return false;
}

TEST_F(SocketTest, BindWithinAPortRange) {
  std::unique_ptr<TIdSocketHandle> low, high;
  ASSERT_TRUE(HoldTwoAdjacentPorts(*this, low, high));
  const uint16_t min = low->Port(), max = high->Port();

  // Both taken: the range error names the range.
  TIdSocketHandle h;
  h.SetIP(u"127.0.0.1");
  h.SetClientPortMin(min);
  h.SetClientPortMax(max);
  h.AllocateSocket();
  try {
    h.Bind();
    FAIL();
  } catch (const EIdCanNotBindPortInRange& e) {
    EXPECT_EQ(e.Message(), u"Can not bind in port range (" + IntToStr(min) + u" - " + IntToStr(max) + u")");
  }
  EXPECT_TRUE(h.HandleAllocated());

  // The top of the range is tried first.
  high.reset();
  h.Bind();
  EXPECT_EQ(h.Port(), max);
  h.CloseSocket();
  // max is free again and min still taken: max once more.
  TIdSocketHandle next;
  next.SetIP(u"127.0.0.1");
  next.SetClientPortMin(min);
  next.SetClientPortMax(max);
  next.AllocateSocket();
  next.Bind();
  EXPECT_EQ(next.Port(), max);

  // Reversed range.
  TIdSocketHandle bad;
  bad.SetClientPortMin(6000);
  bad.SetClientPortMax(5000);
  bad.AllocateSocket();
  try {
    bad.Bind();
    FAIL();
  } catch (const EIdInvalidPortRange& e) {
    EXPECT_EQ(e.Message(), u"Invalid Port Range (6000 - 5000)");
  }

  // Only one limit set: the port itself is bound (0: any).
  TIdSocketHandle one;
  one.SetIP(u"127.0.0.1");
  one.SetClientPortMin(min);
  one.AllocateSocket();
  one.Bind();
  EXPECT_NE(one.Port(), 0);

  // A taken port, asked for directly.
  TIdSocketHandle clash;
  clash.SetIP(u"127.0.0.1");
  clash.SetPort(next.Port());
  clash.AllocateSocket();
  try {
    clash.Bind();
    FAIL();
  } catch (const EIdCouldNotBindSocket& e) {
    EXPECT_EQ(e.Message(), u"Could not bind socket. Address and port are already in use.");
  }
}

TEST_F(SocketTest, EmptyAddressBindsToAnyAddressAndAnEphemeralPort) {
  TIdSocketHandle h;
  h.AllocateSocket();
  h.Bind();
  EXPECT_EQ(h.IP(), u"0.0.0.0");
  EXPECT_NE(h.Port(), 0);
}

TEST_F(SocketTest, OptionsReachTheSocket) {
  TIdSocketHandle h;
  h.SetUseNagle(false);
  h.AllocateSocket();
  EXPECT_TRUE(h.UseNagle());  // the host's default wins on a fresh socket
  EXPECT_EQ(h.SocketType(), Id_SOCK_STREAM);
  h.SetUseNagle(false);
  EXPECT_EQ(NativeOpt(h.Handle(), HostSocketOption::NoDelay), 1);

  h.SetKeepAliveValues(true, 7000, 3000);
  int32_t on = 0;
  h.GetSockOpt(Id_SOL_SOCKET, Id_SO_KEEPALIVE, on);
  EXPECT_EQ(on, 1);
  // Wine sets the times but cannot read them back.
  if (!test::RunningUnderWine()) {
    EXPECT_EQ(NativeOpt(h.Handle(), HostSocketOption::KeepAliveIdleSeconds), 7);
    EXPECT_EQ(NativeOpt(h.Handle(), HostSocketOption::KeepAliveIntervalSeconds), 3);
  }
  h.SetKeepAliveValues(false, 7000, 3000);
  h.GetSockOpt(Id_SOL_SOCKET, Id_SO_KEEPALIVE, on);
  EXPECT_EQ(on, 0);

  h.SetTTL(33);
  EXPECT_EQ(NativeOpt(h.Handle(), HostSocketOption::Ttl), 33);
  h.SetReuseSocket(rsTrue);
  h.Bind();
  EXPECT_EQ(NativeOpt(h.Handle(), HostSocketOption::ReuseAddress), 1);

  // The version cannot change under a held socket, except to itself.
  h.SetIPVersion(Id_IPv4);
  try {
    h.SetIPVersion(Id_IPv6);
    FAIL();
  } catch (const EIdCannotSetIPVersionWhenConnected& e) {
    EXPECT_EQ(e.Message(), u"Cannot change IPVersion when connected");
  }
  h.CloseSocket();
  h.SetIPVersion(Id_IPv6);
  EXPECT_EQ(h.IPVersion(), Id_IPv6);
}

TEST_F(SocketTest, DatagramsCarryTheirSourceAndDestination) {
  for (TIdIPVersion v : {Id_IPv4, Id_IPv6}) {
    SCOPED_TRACE(v == Id_IPv4 ? "IPv4" : "IPv6");
    const String loop = v == Id_IPv4 ? u"127.0.0.1" : u"0:0:0:0:0:0:0:1";
    TIdSocketHandle rx, tx;
    rx.SetIPVersion(v);
    rx.SetIP(loop);
    rx.AllocateSocket(Id_SOCK_DGRAM, Id_IPPROTO_UDP);
    rx.Bind();
    rx.SetSockOpt(v == Id_IPv4 ? Id_IPPROTO_IP : Id_IPPROTO_IPv6, v == Id_IPv4 ? Id_IP_PKTINFO : Id_IPV6_PKTINFO, 1);
    tx.SetIPVersion(v);
    tx.AllocateSocket(Id_SOCK_DGRAM, Id_IPPROTO_UDP);
    tx.SetMulticastTTL(2);
    tx.SetLoopBack(true);
    tx.SendTo(loop, rx.Port(), TIdBytes{'a', 'b', 'c'}, v);
    ASSERT_TRUE(rx.Readable(5000));
    TIdBytes buf(16);
    String ip;
    uint16_t port = 0;
    TIdIPVersion from = Id_IPv4;
    EXPECT_EQ(rx.RecvFrom(buf, ip, port, from), 3);
    EXPECT_EQ(ip, loop);
    EXPECT_EQ(from, v);
    EXPECT_NE(port, 0);

    tx.SendTo(loop, rx.Port(), TIdBytes{'x'}, v);
    ASSERT_TRUE(rx.Readable(5000));
    TIdPacketInfo pkt;
    EXPECT_EQ(GlobalStack->ReceiveMsg(rx.Handle(), buf, pkt), 1u);
    EXPECT_EQ(pkt.SourceIP(), loop);
    EXPECT_EQ(pkt.SourceIPVersion(), v);
    EXPECT_EQ(pkt.DestIP(), loop);
    EXPECT_EQ(pkt.DestIPVersion(), v);
    EXPECT_NE(pkt.DestIF(), 0u);
  }
  TIdSocketHandle big;
  big.AllocateSocket(Id_SOCK_DGRAM, Id_IPPROTO_UDP);
  try {
    big.SendTo(u"127.0.0.1", 9, TIdBytes(70000, 0));
    FAIL();
  } catch (const EIdPackageSizeTooBig& e) {
    EXPECT_EQ(e.Message(), u"Package Size Too Big.");
  }
}

TEST_F(SocketTest, BroadcastToALoopbackTarget) {
  TIdSocketHandle rx, tx;
  rx.SetIP(u"127.0.0.1");
  rx.AllocateSocket(Id_SOCK_DGRAM, Id_IPPROTO_UDP);
  rx.Bind();
  tx.AllocateSocket(Id_SOCK_DGRAM, Id_IPPROTO_UDP);
  tx.Broadcast(u"hi", rx.Port(), u" 127.0.0.1 ");
  EXPECT_EQ(NativeOpt(tx.Handle(), HostSocketOption::Broadcast), 0);  // back to BroadcastEnabled
  ASSERT_TRUE(rx.Readable(5000));
  TIdBytes buf(8);
  EXPECT_EQ(rx.Receive(buf), 2);
  tx.SetBroadcastEnabled(true);
  EXPECT_EQ(NativeOpt(tx.Handle(), HostSocketOption::Broadcast), 1);
}

TEST_F(SocketTest, ChecksumsWrittenIntoTheBuffer) {
  // The IPv6 checksum asks the host for the route to the destination, which
  // Wine does not answer for IPv6.
  if (test::RunningUnderWine()) GTEST_SKIP() << "Wine has no IPv6 routing query";
  TIdSocketHandle h;
  h.SetIPVersion(Id_IPv6);
  h.AllocateSocket(Id_SOCK_DGRAM, Id_IPPROTO_UDP);
  TIdBytes icmp{128, 0, 0xAA, 0xBB, 0, 1, 0, 1, 'p', 'i', 'n', 'g'};
  GlobalStack->WriteChecksum(h.Handle(), icmp, 2, u"::1", 0, Id_IPv6);
  // With the pseudo-header of ::1 to ::1 the whole sums to zero.
  TIdBytes whole(40, 0);
  whole[15] = 1;
  whole[31] = 1;
  whole[35] = static_cast<uint8_t>(icmp.size());
  whole[39] = 58;
  for (uint8_t b : icmp) whole.push_back(b);
  EXPECT_EQ(GlobalStack->CalcCheckSum(whole), 0);

  TIdBytes v4{8, 0, 0, 0, 0, 1, 0, 1};
  GlobalStack->WriteChecksum(h.Handle(), v4, 2, u"127.0.0.1", 0, Id_IPv4);
  EXPECT_EQ(GlobalStack->CalcCheckSum(v4), 0);
  EXPECT_THROW(GlobalStack->WriteChecksum(h.Handle(), v4, 7, u"127.0.0.1", 0, Id_IPv4), EIdException);
}

TEST_F(SocketTest, LocalAddressesAreThoseOfThisMachine) {
  // What the interfaces say, apart from loopback (which the list leaves out).
  std::set<String> expected;
  for (const std::string& a : test::HostIPv4Addresses()) expected.insert(Utf8ToString(a));
  TIdStackLocalAddressList addresses;
  GlobalStack->GetLocalAddressList(addresses);
  std::set<String> seen;
  for (int32_t i = 0; i < addresses.Count(); ++i) {
    const auto* a = addresses.GetAddress(i);
    if (a->IPVersion() != Id_IPv4) continue;
    seen.insert(a->IPAddress());
    const auto* v4 = dynamic_cast<const TIdStackLocalAddressIPv4*>(a);
    ASSERT_NE(v4, nullptr);
    EXPECT_FALSE(v4->SubNetMask().empty());
    EXPECT_EQ(addresses.IndexOfIP(a->IPAddress()), i);
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(addresses.IndexOfIP(u"127.0.0.1"), -1);
  const String first = GlobalStack->LocalAddress();
  EXPECT_EQ(first.empty(), expected.empty());
  EXPECT_EQ(static_cast<size_t>(GlobalStack->LocalAddresses().Count()), expected.size());
}

TEST_F(SocketTest, NamesServicesAndBlocking) {
  EXPECT_EQ(GlobalStack->HostByAddress(u"127.0.0.1"), u"localhost");
  EXPECT_FALSE(GlobalStack->HostName().empty());
  EXPECT_TRUE(GlobalStack->SupportsIPv6());
  EXPECT_TRUE(stack.CheckIPVersionSupport(Id_IPv6));
  EXPECT_EQ(stack.WSGetServByName(u"ftp"), 21);
  EXPECT_EQ(stack.WSGetServByName(u"2121"), 2121);
  try {
    stack.WSGetServByName(u"no-such-service");
    FAIL();
  } catch (const EIdInvalidServiceName& e) {
    EXPECT_EQ(e.Message(), u"no-such-service is not a valid service.");
  }
  auto names = stack.WSGetServByPort(21);
  ASSERT_GE(names->Count(), 1);
  EXPECT_EQ(names->Strings(0), u"ftp");

  struct Case {
    int32_t result, error;
    bool wouldBlock;
  };
  for (const Case& c : {Case{5, 0, true}, Case{0, 0, false}, Case{-1, 10035, true}}) {
    stack.WSSetLastError(c.error);
    EXPECT_EQ(stack.WouldBlock(c.result), c.wouldBlock) << c.result;
  }
  stack.WSSetLastError(10054);
  EXPECT_THROW(stack.WouldBlock(-1), EIdSocketError);

  // Non-blocking: a receive with nothing there would block.
  auto server = Listener(Id_IPv4);
  TIdSocketHandle client;
  client.AllocateSocket();
  client.SetPeer(u"127.0.0.1", server->Port());
  client.Connect();
  stack.SetBlocking(client.Handle(), false);
  char b;
  EXPECT_TRUE(stack.WouldBlock(stack.WSRead(client.Handle(), &b, 1, 0)));
}

TEST_F(SocketTest, SocketListWaits) {
  auto server = Listener(Id_IPv4);
  TIdSocketHandle client, conn;
  client.AllocateSocket();
  client.SetPeer(u"127.0.0.1", server->Port());
  client.Connect();
  ASSERT_TRUE(conn.Accept(server->Handle()));

  auto reads = TIdSocketList::CreateSocketList();
  reads->Add(conn.Handle());
  reads->Add(server->Handle());
  std::unique_ptr<TIdSocketList> ready;
  EXPECT_FALSE(reads->SelectReadList(ready, 50));
  EXPECT_FALSE(ready);
  client.Send(u"x");
  EXPECT_TRUE(reads->SelectRead(5000));
  EXPECT_EQ(reads->Count(), 2);  // unchanged by the wait
  EXPECT_TRUE(reads->SelectReadList(ready, 5000));
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->Count(), 1);
  EXPECT_EQ(ready->GetItem(0), conn.Handle());

  auto writes = TIdSocketList::CreateSocketList();
  writes->Add(client.Handle());
  auto readCopy = reads->Clone();
  EXPECT_TRUE(TIdSocketList::Select(readCopy.get(), writes.get(), nullptr, 5000));
  EXPECT_EQ(readCopy->Count(), 1);
  EXPECT_EQ(writes->Count(), 1);
}

}  // namespace
}  // namespace vlk

namespace vlk {
namespace {

// A connect that hangs (the listener's queue is full, so its SYNs go
// unanswered) ends when another thread closes the socket, as the connect
// time-out relies on. The close waits until the connect is surely under way
// (the socket got its local port, which only the connect gives it): a close
// before it would fail the connect for a closed handle instead, which proves
// nothing.
TEST_F(SocketTest, CloseEndsABlockedConnect) {
  auto server = std::make_unique<TIdSocketHandle>();
  server->SetIP(u"127.0.0.1");
  server->AllocateSocket();
  server->Bind();
  server->Listen(0);
  std::vector<std::unique_ptr<TIdSocketHandle>> fillers;
  // Fill the queue: further connects stop completing. Non-blocking tries
  // keep this bounded.
  bool blocked = false;
  for (int i = 0; i < 16 && !blocked; ++i) {
    auto c = std::make_unique<TIdSocketHandle>();
    c->AllocateSocket();
    stack.SetBlocking(c->Handle(), false);
    c->SetPeer(u"127.0.0.1", server->Port());
    try {
      c->Connect();
    } catch (const EIdSocketError& e) {
      ASSERT_EQ(e.LastError(), 10035);
    }
    auto w = TIdSocketList::CreateSocketList();
    w->Add(c->Handle());
    blocked = !TIdSocketList::Select(nullptr, w.get(), nullptr, 200);
    fillers.push_back(std::move(c));
  }
  ASSERT_TRUE(blocked) << "the listener kept accepting connections";

  TIdSocketHandle client;
  client.AllocateSocket();
  client.SetPeer(u"127.0.0.1", server->Port());
  const TIdStackSocketHandle handle = client.Handle();
  // The local port of the socket as the host reports it; 0 while unbound
  // (Windows refuses the query for an unbound socket).
  const auto localPort = [&]() -> uint16_t {
    try {
      String ip;
      uint16_t port = 0;
      GlobalStack->GetSocketName(handle, ip, port);
      return port;
    } catch (const EIdSocketError&) {
      return 0;
    }
  };
  ASSERT_EQ(localPort(), 0) << "the socket was bound before its connect";
  std::atomic<bool> finished{false};
  std::exception_ptr failure;
  std::thread connecting([&] {
    try {
      client.Connect();
    } catch (...) {
      failure = std::current_exception();
    }
    finished = true;
  });
  // Poll (bounded) until the connect has bound the socket, then close.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool underWay = false;
  while (!underWay && !finished && std::chrono::steady_clock::now() < deadline) {
    underWay = localPort() != 0;
    if (!underWay) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const bool endedBeforeClose = finished;
  client.CloseSocket();
  connecting.join();
  ASSERT_FALSE(endedBeforeClose) << "the connect ended before the close";
  ASSERT_TRUE(underWay) << "the connect never bound the socket";
  ASSERT_TRUE(failure != nullptr) << "the connect succeeded on a closed socket";
  try {
    std::rethrow_exception(failure);
  } catch (const EIdSocketError& e) {
    // Cut by the close: neither refused for a closed handle (the close came
    // first) nor run into the host's own connect time-out.
    EXPECT_NE(e.LastError(), Id_WSAENOTSOCK) << "the close came before the connect";
    EXPECT_NE(e.LastError(), Id_WSAETIMEDOUT) << "the close did not end the connect";
  } catch (...) {
    ADD_FAILURE() << "the connect failed with something other than a socket error";
  }
  EXPECT_FALSE(client.HandleAllocated());
  EXPECT_EQ(client.PeerPort(), server->Port());
}

}  // namespace
}  // namespace vlk

namespace vlk {
namespace {

std::atomic<int> gIdleCalls{0}, gBusyCalls{0};

// With a responsiveness hook in use, a wait is cut into idle slices and the
// hook runs after each; a plain wait calls it once.
TEST_F(SocketTest, WaitsRunTheResponsivenessHookInSlices) {
  auto server = Listener(Id_IPv4);
  TIdSocketHandle client, conn;
  client.AllocateSocket();
  client.SetPeer(u"127.0.0.1", server->Port());
  client.Connect();
  ASSERT_TRUE(conn.Accept(server->Handle()));

  gIdleCalls = 0;
  gBusyCalls = 0;
  TIdSocketWaitHooks hooks;
  hooks.ShouldUse = [] { return true; };
  hooks.DoProcess = [](bool AIdle, bool AOverride) {
    EXPECT_FALSE(AOverride);
    ++(AIdle ? gIdleCalls : gBusyCalls);
  };
  hooks.IdleTimeOut = []() -> uint32_t { return 20; };
  SetSocketWaitHooks(hooks);
  EXPECT_FALSE(conn.Readable(100));
  EXPECT_EQ(gIdleCalls.load(), 5);  // four 20 ms slices, then the remaining 20 ms
  EXPECT_EQ(gBusyCalls.load(), 0);
  client.Send(u"x");
  EXPECT_TRUE(conn.Readable(IdTimeoutDefault));
  EXPECT_EQ(gBusyCalls.load(), 1);

  hooks.ShouldUse = [] { return false; };
  SetSocketWaitHooks(hooks);
  gIdleCalls = 0;
  TIdBytes buf(4);
  conn.Receive(buf);
  EXPECT_FALSE(conn.Readable(60));
  EXPECT_EQ(gIdleCalls.load(), 1);
  SetSocketWaitHooks(TIdSocketWaitHooks{});
}

// A reader of a long stream asks to be woken once per large block. Bytes
// that arrive below that mark are still seen by a wait, a wait with nothing
// to read still ends at its time-out, and the mark goes again when asked.
TEST_F(SocketTest, BytesBelowTheReceiveLowWaterMarkAreSeenAndTheTimeOutHolds) {
  TIdSocketHandle client, conn;
  ConnectPair(client, conn);
  conn.SetReceiveLowWater(64 * 1024 * 1024);
#ifndef _WIN32
  // The mark holds (Windows has none for TCP: there nothing changes), and
  // stays within a quarter of the kernel's buffer, whose size the handle
  // reports as half: a larger one would clamp the receive window.
  const int mark = NativeOpt(conn.Handle(), HostSocketOption::ReceiveLowWater);
  int32_t reported = 0;
  conn.GetSockOpt(Id_SOL_SOCKET, Id_SO_RCVBUF, reported);
  EXPECT_GT(mark, 1);
  EXPECT_EQ(mark, reported / 2);
#endif
  EXPECT_FALSE(conn.Readable(60));
  client.Send(u"abc");
  EXPECT_TRUE(conn.Readable(3000));
  TIdBytes buf(16);
  EXPECT_EQ(conn.ReceiveNow(buf.data(), 16), 3);
  EXPECT_FALSE(conn.Readable(30));
  conn.SetReceiveLowWater(0);
#ifndef _WIN32
  EXPECT_EQ(NativeOpt(conn.Handle(), HostSocketOption::ReceiveLowWater), 1);
#endif
  // A new socket starts without one.
  conn.SetReceiveLowWater(4096);
  conn.CloseSocket();
  ConnectPair(client, conn);
  client.Send(u"d");
  EXPECT_TRUE(conn.Readable(3000));
#ifndef _WIN32
  EXPECT_EQ(NativeOpt(conn.Handle(), HostSocketOption::ReceiveLowWater), 1);
#endif
}

}  // namespace
}  // namespace vlk
