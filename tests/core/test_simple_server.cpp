// The one-connection listening server over real loopback sockets: accept,
// accept time-out, abort from another thread, handler rules, and nothing
// left open afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/IdExceptionCore.h"
#include "core/IdIOHandlerStack.h"
#include "core/IdSimpleServer.h"
#include "stack/IdStack.h"
#include "support/Loopback.h"
#include "support/NothingLeftBehind.h"
#include "support/ScriptedIOHandler.h"
#include "support/TempFile.h"

using namespace vlk;
using namespace vlk::test;
using namespace std::chrono_literals;

namespace {

// Listen has to end by throwing EIdAcceptTimeout. A normal return is recorded as a non-fatal
// failure, so the caller's later checks still run. An exception of another type is not caught here
// and fails the test.
void ExpectAcceptTimeout(TIdSimpleServer& server, int32_t timeout) {
  try {
    server.Listen(timeout);
    ADD_FAILURE() << "accepted";
  } catch (const EIdAcceptTimeout& e) {
    EXPECT_EQ(e.Message(), u"Accept timed out.");
  }
}

}  // namespace

TEST(SimpleServer, AcceptsOneConnectionAndStopsListening) {
  // Declared first so that it is destroyed last, after the server and the client sockets have
  // gone.
  NothingLeftBehind check;
  struct Case {
    TIdIPVersion version;
    String boundIP;
    LoopbackFamily family;
  };
  for (const Case& c : {Case{Id_IPv4, u"127.0.0.1", LoopbackFamily::IPv4}, Case{Id_IPv4, u"", LoopbackFamily::IPv4},
                        Case{Id_IPv6, u"::1", LoopbackFamily::IPv6}}) {
    SCOPED_TRACE(StringToUtf8(c.boundIP));
    // Probes for IPv6 by opening a listener. Its returned descriptor is dropped at once, so the
    // probe holds no port while the case itself runs.
    if (c.family == LoopbackFamily::IPv6) {
      try {
        uint16_t p;
        ListenLoopback(p, 1, LoopbackFamily::IPv6);
      } catch (const std::exception&) {
        continue;  // no IPv6 loopback here
      }
    }
    auto server = Create<TIdSimpleServer>();
    server->SetIPVersion(c.version);
    server->SetBoundIP(c.boundIP);
    int before = 0, after = 0;
    server->SetOnBeforeBind([&](TObject*) { ++before; });
    server->SetOnAfterBind([&](TObject*) { ++after; });
    server->BeginListen();
    EXPECT_EQ(before, 1);
    EXPECT_EQ(after, 1);
    // No bound port was set, so the real number has to be read back after BeginListen. Without a
    // port the rest of the case is pointless, hence the ASSERT.
    const uint16_t port = server->Binding()->Port();
    ASSERT_NE(port, 0);

    // The client can connect before Listen is called because the system completes the connection
    // in the listen queue. That lets one thread play both sides.
    UniqueFd client = ConnectLoopback(port, c.family);
    ASSERT_TRUE(client.Valid());
    server->Listen(5000);
    EXPECT_TRUE(server->Connected());
    EXPECT_EQ(server->Binding()->PeerPort() != 0, true);
    // The binding now belongs to the accepted connection, which keeps the local port of the
    // listener.
    EXPECT_EQ(server->Binding()->Port(), port);
    // The listening socket is gone: nobody else gets in.
    EXPECT_FALSE(ConnectLoopback(port, c.family, 500ms).Valid());

    // An ordinary connection from here on.
    SendAll(client.Get(), "hello\r\n");
    EXPECT_EQ(server->IOHandler()->ReadLn(), u"hello");
    server->IOHandler()->WriteLn(u"back");
    LineReader reader(client.Get());
    std::string line;
    ASSERT_TRUE(reader.ReadLine(line));
    EXPECT_EQ(line, "back");
    server->Disconnect();
    // The line reader has already taken "back", so an empty rest shows that Disconnect closed the
    // socket without sending anything more.
    EXPECT_EQ(ReceiveUntilClosed(client.Get()), "");
  }
}

TEST(SimpleServer, PeerAddressIsTheConnectingSocket) {
  NothingLeftBehind check;
  auto server = Create<TIdSimpleServer>();
  server->SetBoundIP(u"127.0.0.1");
  server->BeginListen();
  UniqueFd client = ConnectLoopback(server->Binding()->Port());
  // Taken from the client's own end of the socket, so the port the server reports is checked
  // against an independent source.
  const uint16_t clientPort = test::LocalPort(client.Get());
  server->Listen(5000);
  EXPECT_EQ(server->Binding()->PeerIP(), u"127.0.0.1");
  EXPECT_EQ(server->Binding()->PeerPort(), clientPort);
}

TEST(SimpleServer, AcceptTimeOutClosesTheListeningSocket) {
  NothingLeftBehind check;
  struct Case {
    const char* name;
    int32_t acceptWait;
    int32_t timeout;
  };
  // A time-out of 0 looks once. With slices of 50 and a time-out of 120 the wait has to go on past
  // the second slice, and 60 is shorter than a single slice of 1000. The outcome is checked, not
  // the elapsed time.
  for (const Case& c : {Case{"a poll", 1000, 0}, Case{"several slices", 50, 120}, Case{"one short wait", 1000, 60}}) {
    SCOPED_TRACE(c.name);
    auto server = Create<TIdSimpleServer>();
    server->SetBoundIP(u"127.0.0.1");
    server->SetAcceptWait(c.acceptWait);
    server->BeginListen();
    // Read before the time-out, because afterwards the binding has no handle left and the port is
    // still needed for the last check.
    const uint16_t port = server->Binding()->Port();
    ExpectAcceptTimeout(*server, c.timeout);
    EXPECT_FALSE(server->Binding()->HandleAllocated());
    EXPECT_FALSE(server->Connected());
    EXPECT_FALSE(ConnectLoopback(port, LoopbackFamily::IPv4, 500ms).Valid());
  }
}

// A connection the filter refuses is closed and the wait goes on for the
// one expected; a wait of 0 still looks at a connection already queued.
TEST(SimpleServer, AcceptFilterPassesRefusedPeersBy) {
  NothingLeftBehind check;
  struct Case {
    const char* name;
    int refuse;  // how many connections the filter refuses before accepting
    int connections;
    int32_t timeout;
    bool accepted;
  };
  for (const Case& c :
       {Case{"the second connection is the one", 1, 2, 5000, true}, Case{"one look with a wait of 0", 0, 1, 0, true},
        Case{"refused, then nothing more in time", 1, 1, 0, false},
        Case{"refused, then nothing in a short wait", 1, 1, 100, false}}) {
    SCOPED_TRACE(c.name);
    auto server = Create<TIdSimpleServer>();
    server->SetBoundIP(u"127.0.0.1");
    std::vector<String> peers;
    server->SetAcceptFilter([&](const String& APeerIP) {
      peers.push_back(APeerIP);
      // The current peer is already counted in the list. With refuse = 1 the first call compares 1
      // > 1 and refuses, the second compares 2 > 1 and accepts; with refuse = 0 the first call
      // accepts.
      return static_cast<int>(peers.size()) > c.refuse;
    });
    server->BeginListen();
    std::vector<UniqueFd> clients;
    // The connections are all queued before Listen starts, in the order they were made. That makes
    // the filter's choice predictable, even with a wait of 0.
    for (int i = 0; i < c.connections; ++i) clients.push_back(ConnectLoopback(server->Binding()->Port()));
    if (c.accepted) {
      server->Listen(c.timeout);
      EXPECT_TRUE(server->Connected());
      // The accepted connection is the last one made.
      SendAll(clients.back().Get(), "last\r\n");
      EXPECT_EQ(server->IOHandler()->ReadLn(), u"last");
    } else {
      ExpectAcceptTimeout(*server, c.timeout);
    }
    EXPECT_EQ(server->RefusedCount(), c.refuse);
    // The expected list takes its length from the actual one, so this checks the address of each
    // entry and leaves the count to RefusedCount.
    EXPECT_EQ(peers, std::vector<String>(peers.size(), u"127.0.0.1"));
    // A refused connection was closed, not left hanging.
    if (c.refuse > 0) {
      // The first client is the refused one. The limit of 5000 ms keeps the test from hanging if
      // its socket were left open.
      EXPECT_EQ(ReceiveUntilClosed(clients.front().Get(), 5000ms), "");
    }
  }
}

TEST(SimpleServer, ListenWithoutBeginListenBindsFirst) {
  NothingLeftBehind check;
  auto server = Create<TIdSimpleServer>();
  server->SetBoundIP(u"127.0.0.1");
  // Nothing was prepared, so Listen itself has to create the handler and bind before it can time
  // out. The two checks below show that the handler it made is a managed socket handler.
  ExpectAcceptTimeout(*server, 0);
  EXPECT_EQ(server->IOHandler()->ClassName(), u"TIdIOHandlerStack");
  EXPECT_TRUE(server->ManagedIOHandler());
}

TEST(SimpleServer, AbortFromAnotherThreadEndsAnUnlimitedWait) {
  NothingLeftBehind check;
  auto server = Create<TIdSimpleServer>();
  server->SetBoundIP(u"127.0.0.1");
  server->SetAcceptWait(50);
  server->BeginListen();
  // Nothing synchronises the two threads: Abort may run before Listen begins to wait or during the
  // wait. Both orders must end in the accept time-out error.
  std::thread aborter([&] { server->Abort(); });
  ExpectAcceptTimeout(*server, TimeoutInfinite);
  // Joined before the next round, so that the abort belongs to the first one. Destroying a thread
  // that is still joinable would also end the program.
  aborter.join();
  // A new round starts without the old request.
  server->BeginListen();
  UniqueFd client = ConnectLoopback(server->Binding()->Port());
  EXPECT_NO_THROW(server->Listen(5000));
}

TEST(SimpleServer, BindFailuresLeaveNoListeningSocket) {
  NothingLeftBehind check;
  uint16_t taken = 0;
  // The occupant stays open to the end of the test, so the port remains in use for both attempts.
  UniqueFd occupant = ListenLoopback(taken);
  auto server = Create<TIdSimpleServer>();
  server->SetBoundIP(u"127.0.0.1");
  server->SetBoundPort(taken);
  try {
    server->BeginListen();
    ADD_FAILURE() << "bound a port in use";
  } catch (const EIdException& e) {
    EXPECT_EQ(e.Message(), u"Could not bind socket. Address and port are already in use.");
  }
  // The fixed port is cleared so that the range applies. A range from the taken port to the same
  // port offers no alternative, so binding must fail again.
  server->SetBoundPort(0);
  server->SetBoundPortMin(taken);
  server->SetBoundPortMax(taken);
  EXPECT_THROW(server->BeginListen(), EIdException);
}

TEST(SimpleServer, OnlySocketHandlersCanBeAssigned) {
  auto server = Create<TIdSimpleServer>();
  auto socketHandler = Create<TIdIOHandlerStack>();
  server->SetIOHandler(socketHandler.get());
  auto scripted = Create<TScriptedIOHandler>();
  try {
    server->SetIOHandler(scripted.get());
    ADD_FAILURE() << "accepted";
  } catch (const EIdCannotUseNonSocketIOHandler& e) {
    EXPECT_EQ(e.Message(), u"Cannot use a non-socket IOHandler");
  }
  // The refused assignment must leave the earlier handler in place.
  EXPECT_EQ(server->IOHandler(), socketHandler.get());
  server->SetIOHandler(nullptr);
  EXPECT_EQ(server->IOHandler(), nullptr);
  EXPECT_EQ(server->Binding(), nullptr);
  // IPVersion goes to the socket handler too.
  server->SetIOHandler(socketHandler.get());
  server->SetIPVersion(Id_IPv6);
  EXPECT_EQ(socketHandler->IPVersion(), Id_IPv6);
  // The handler is owned by this test and is destroyed before the server, so it is detached first.
  server->SetIOHandler(nullptr);
}

TEST(SimpleServer, SendsAFileOverTheAcceptedConnection) {
  NothingLeftBehind check;
  std::string content(100000, 'x');
  // The letters repeat every 26 bytes (index 25 is 'z', index 26 is 'a' again), so most lost or
  // shifted pieces change the content as well as the length.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  // Held in an optional so that the file can be deleted halfway through. The path is copied out
  // beforehand for the missing-file check.
  std::optional<test::TempFile> file(std::in_place, content);
  const std::string path = file->Path();

  for (bool transferFile : {false, true}) {
    auto server = Create<TIdSimpleServer>();
    server->SetBoundIP(u"127.0.0.1");
    server->BeginListen();
    UniqueFd client = ConnectLoopback(server->Binding()->Port());
    server->Listen(5000);
    // The client does not read until WriteFile has returned, so the content has to fit into the
    // socket buffers. A much larger file would need a reading thread.
    EXPECT_EQ(server->IOHandler()->WriteFile(Utf8ToString(path), transferFile), 100000);
    server->Disconnect();
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of 100000
    // characters.
    EXPECT_TRUE(ReceiveUntilClosed(client.Get()) == content);
  }
  file.reset();

  // A missing file is an error, not an empty success.
  auto server = Create<TIdSimpleServer>();
  server->SetBoundIP(u"127.0.0.1");
  server->BeginListen();
  UniqueFd client = ConnectLoopback(server->Binding()->Port());
  server->Listen(5000);
  // Both modes run on the same connection, so the first failure must not turn the second error
  // into one about a lost connection.
  for (bool transferFile : {false, true})
    EXPECT_THROW(server->IOHandler()->WriteFile(Utf8ToString(path), transferFile), EIdFileNotFound);
}
