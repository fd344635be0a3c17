// The TCP client over real loopback sockets with the socket handler: the
// connect sequence and its failures (including the connect time-out against
// a listener whose queue is full), status reports, replies from the fake
// FTP server, and no descriptor or thread left behind.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/IdExceptionCore.h"
#include "core/IdIOHandlerStack.h"
#include "core/IdIntercept.h"
#include "core/IdReplyRFC.h"
#include "core/IdTCPClient.h"
#include "stack/IdIPAddress.h"
#include "stack/IdStack.h"
#include "support/FakeFtpServer.h"
#include "support/Loopback.h"
#include "support/NothingLeftBehind.h"

using namespace vlk;
using namespace vlk::test;
using namespace std::chrono_literals;

namespace {

// A port on which nothing listens (bound once, then closed).
uint16_t ClosedPort(LoopbackFamily family = LoopbackFamily::IPv4) {
  // The call fills in the port the system chose. The returned descriptor is discarded, so the
  // listener is closed again before the function returns.
  uint16_t port = 0;
  ListenLoopback(port, 1, family);
  return port;
}

// Finds out by actually listening on the IPv6 loopback address: ListenLoopback reports failure by
// throwing, which becomes false here.
bool HaveIPv6Loopback() {
  try {
    uint16_t port = 0;
    ListenLoopback(port, 1, LoopbackFamily::IPv6);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

struct StatusLog {
  std::vector<std::pair<TIdStatus, String>> entries;
  // The returned handler captures this object's address. The log must therefore stay where it is
  // and outlive every status report that can still arrive.
  TIdStatusEvent Handler() {
    return [this](TObject*, TIdStatus s, const String& text) { entries.emplace_back(s, text); };
  }
};

}  // namespace

TEST(TCPClient, TalksToTheFakeServerAndReportsItsProgress) {
  NothingLeftBehind check;
  struct Case {
    String host;
    std::vector<std::pair<TIdStatus, String>> connectStatuses;
  };
  // A numeric address needs no lookup and so reports no hsResolving. For "localhost" the name
  // appears in the resolving text, and the address it resolved to in the connecting text.
  const Case cases[] = {
      {u"127.0.0.1", {{hsConnecting, u"Connecting to 127.0.0.1."}, {hsConnected, u"Connected."}}},
      {u"localhost",
       {{hsResolving, u"Resolving hostname localhost."},
        {hsConnecting, u"Connecting to 127.0.0.1."},
        {hsConnected, u"Connected."}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.host));
    FakeFtpServer server;
    // The script is queued before the client connects: a two-line greeting, then two commands,
    // each with its answer.
    server.Reply("220-Welcome\n220 Ready").Expect("NOOP", "200 OK").Expect("QUIT", "221 Bye");
    auto client = Create<TIdTCPClient>();
    StatusLog log;
    client->SetOnStatus(log.Handler());
    client->Connect(c.host, server.Port());
    EXPECT_TRUE(client->Connected());
    // No handler was assigned, so Connect has to create one and mark it as managed by the client.
    EXPECT_TRUE(client->ManagedIOHandler());
    ASSERT_NE(client->Socket(), nullptr);
    EXPECT_EQ(client->IOHandler()->ClassName(), u"TIdIOHandlerStack");
    EXPECT_EQ(client->IOHandler()->WorkTarget(), client.get());
    EXPECT_EQ(client->Socket()->Binding()->PeerPort(), server.Port());
    EXPECT_EQ(log.entries, c.connectStatuses);

    EXPECT_EQ(client->GetResponse(220), 220);
    // The two lines of the greeting, "Welcome" and "Ready", are kept as separate text lines under
    // the one code 220.
    EXPECT_EQ(client->LastCmdResult()->Text().Count(), 2);
    EXPECT_EQ(client->SendCmd(u"NOOP", 200), 200);
    EXPECT_EQ(client->SendCmd(u"QUIT", 221), 221);
    // Emptied so that the comparison after Disconnect sees the closing reports alone.
    log.entries.clear();
    TIdIOHandler* handler = client->IOHandler();
    client->Disconnect();
    EXPECT_FALSE(client->Connected());
    // The handler stays for the next Connect.
    EXPECT_EQ(client->IOHandler(), handler);
    EXPECT_EQ(log.entries, (std::vector<std::pair<TIdStatus, String>>{{hsDisconnecting, u"Disconnecting."},
                                                                      {hsDisconnected, u"Disconnected."}}));
    // The script has to be finished before the list of received commands is compared, or the list
    // could still be incomplete.
    server.Finish();
    EXPECT_EQ(server.Commands(), (std::vector<std::string>{"NOOP", "QUIT"}));
  }
}

TEST(TCPClient, ConnectFailuresLeaveNoHandlerBehind) {
  NothingLeftBehind check;
  struct Case {
    const char* name;
    String host;
    uint16_t port;
    int32_t connectTimeout;
    std::function<void(TIdTCPClient&)> expect;
  };
  const uint16_t closed = ClosedPort();
  // Shared by the cases with and without a connect time-out, because both ways of connecting must
  // report a refusal identically. The message is searched for one word instead of being compared
  // whole.
  auto refused = [](TIdTCPClient& c) {
    try {
      c.Connect();
      ADD_FAILURE() << "connected";
    } catch (const EIdSocketError& e) {
      EXPECT_EQ(e.LastError(), Id_WSAECONNREFUSED);
      EXPECT_NE(e.Message().find(u"refused"), String::npos) << StringToUtf8(e.Message());
    }
  };
  // The empty host and port 0 have exception types of their own. The 5000 ms in the last case is
  // far longer than a loopback refusal takes, so a time-out error there would mean that the
  // refusal was missed.
  const Case cases[] = {
      {"empty host", u"", 21, 0, [](TIdTCPClient& c) { EXPECT_THROW(c.Connect(), EIdHostRequired); }},
      {"port 0", u"127.0.0.1", 0, 0, [](TIdTCPClient& c) { EXPECT_THROW(c.Connect(), EIdPortRequired); }},
      {"closed port", u"127.0.0.1", closed, 0, refused},
      {"closed port with a connect time-out", u"127.0.0.1", closed, 5000, refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Create<TIdTCPClient>();
    client->SetHost(c.host);
    client->SetPort(c.port);
    client->SetConnectTimeout(c.connectTimeout);
    c.expect(*client);
    // Connect creates a handler when there is none, and a failed attempt must remove it again.
    // After a successful connection the handler stays, even past Disconnect.
    EXPECT_EQ(client->IOHandler(), nullptr);
    EXPECT_FALSE(client->ManagedIOHandler());
    EXPECT_FALSE(client->Connected());
  }
}

TEST(TCPClient, ConnectTimesOutAgainstAListenerThatNeverAccepts) {
  NothingLeftBehind check;
  // A listener with a queue of one that nobody accepts on: once the queue is
  // full the host drops further connection requests, so a connect hangs
  // exactly as towards an address that does not answer.
  uint16_t port = 0;
  UniqueFd listener = ListenLoopback(port, 0);
  std::vector<UniqueFd> fillers;
  // How many connections fit depends on the system, so the loop goes on until one fails to connect
  // within 200 ms, with 8 as the upper bound.
  for (int i = 0; i < 8; ++i) {
    UniqueFd f = ConnectLoopback(port, LoopbackFamily::IPv4, 200ms);
    if (!f.Valid()) break;
    // Each filler has to stay open, since closing them could change the state of the queue that
    // the test depends on.
    fillers.push_back(std::move(f));
  }
  // At least one connection must have got through. Otherwise the listener did not work at all, and
  // the time-out below would prove nothing.
  ASSERT_FALSE(fillers.empty());

  auto client = Create<TIdTCPClient>();
  client->SetHost(u"127.0.0.1");
  client->SetPort(port);
  client->SetConnectTimeout(500);
  // The steady clock is not affected by changes to the system time.
  const auto start = std::chrono::steady_clock::now();
  try {
    client->Connect();
    ADD_FAILURE() << "connected";
  } catch (const EIdConnectTimeout& e) {
    EXPECT_EQ(e.Message(), u"Connect timed out.");
  }
  // The lower bound sits 50 ms under the time-out to allow for timer rounding. There is no upper
  // bound, so a slow machine does not fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
  EXPECT_EQ(client->IOHandler(), nullptr);
}

TEST(TCPClient, ConnectsOverIPv6Loopback) {
  if (!HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  NothingLeftBehind check;
  // Runs once without a connect time-out and once with one, so that both ways of connecting are
  // tried with an IPv6 address.
  for (int32_t timeout : {0, 5000}) {
    FakeFtpServer server(LoopbackFamily::IPv6);
    server.Reply("220 v6");
    auto client = Create<TIdTCPClient>();
    client->SetIPVersion(Id_IPv6);
    client->SetConnectTimeout(timeout);
    StatusLog log;
    client->SetOnStatus(log.Handler());
    client->Connect(u"::1", server.Port());
    EXPECT_EQ(client->GetResponse(), 220);
    EXPECT_EQ(client->Socket()->Binding()->IPVersion(), Id_IPv6);
    // Calling front() on an empty vector is undefined, so the test stops here if nothing was
    // reported.
    ASSERT_FALSE(log.entries.empty());
    // The address as the stack writes IPv6 addresses.
    EXPECT_EQ(log.entries.front(),
              (std::pair<TIdStatus, String>{hsConnecting, u"Connecting to " + CanonicalIPv6Text(u"::1") + u"."}));
    // The log was declared after the client and is destroyed before it. Disconnecting here lets
    // the closing reports arrive while the log still exists.
    client->Disconnect();
  }
}

TEST(TCPClient, AlreadyConnectedAndReconnectReusesTheHandler) {
  NothingLeftBehind check;
  FakeFtpServer server;
  // One script for two connections: the server greets and closes, then greets the client again
  // when it reconnects.
  server.Reply("220 first").CloseControl().Reply("220 second");
  auto client = Create<TIdTCPClient>();
  int handlerDisconnects = 0;
  client->SetOnStatus([&](TObject* sender, TIdStatus s, const String&) {
    // Counts the reports sent by the handler itself. The client's own hsDisconnected from
    // Disconnect has a different sender and is left out.
    if (s == hsDisconnected && sender == client->IOHandler()) ++handlerDisconnects;
  });
  client->Connect(u"127.0.0.1", server.Port());
  // The refused second Connect must not disturb the open connection: the first greeting is still
  // read normally on the next line.
  EXPECT_THROW(client->Connect(), EIdAlreadyConnected);
  EXPECT_EQ(client->GetResponse(), 220);
  TIdIOHandler* handler = client->IOHandler();
  // The server closed: the connection notices once everything was read,
  // and the handler reports it once.
  EXPECT_THROW(client->GetResponse(), EIdConnClosedGracefully);
  EXPECT_FALSE(client->Connected());
  // Asked a second time on purpose, because a repeated query must not produce a second disconnect
  // report.
  EXPECT_FALSE(client->Connected());
  EXPECT_EQ(handlerDisconnects, 1);
  client->Disconnect();
  // Without arguments, Connect goes back to the host and port given in the first call.
  client->Connect();
  EXPECT_EQ(client->IOHandler(), handler);
  EXPECT_EQ(client->GetResponse(), 220);
  // The text shows that this reply came over the new connection and is not left over from the old
  // one, which had the same code.
  EXPECT_EQ(client->LastCmdResult()->Text().Strings(0), u"second");
}

TEST(TCPClient, ReadTimeoutWhenTheServerStaysSilent) {
  NothingLeftBehind check;
  FakeFtpServer server;
  // The hyphen after the code announces more lines, so the client keeps waiting for one that
  // starts with "220 " and runs into its read time-out.
  server.Reply("220-part one");  // and never the last line
  auto client = Create<TIdTCPClient>();
  // Set while there is no handler yet. The client has to remember the value and hand it to the
  // handler that Connect creates.
  client->SetReadTimeout(200);
  client->Connect(u"127.0.0.1", server.Port());
  EXPECT_EQ(client->ReadTimeout(), 200);
  EXPECT_EQ(client->IOHandler()->ReadTimeout(), 200);
  EXPECT_THROW(client->GetResponse(), EIdReadTimeout);
  client->Disconnect();
}

TEST(TCPClient, ConnectAndGetAllReadsUntilTheServerCloses) {
  NothingLeftBehind check;
  FakeFtpServer server;
  // The last line has no line end, and the result must contain it all the same, without one being
  // added.
  server.SendRaw("line one\r\nline two without an end").CloseControl();
  auto client = Create<TIdTCPClient>();
  client->SetHost(u"127.0.0.1");
  client->SetPort(server.Port());
  EXPECT_EQ(client->ConnectAndGetAll(), u"line one\r\nline two without an end");
  // The handler object still exists after the call; what has ended is its connection.
  EXPECT_FALSE(client->IOHandler()->Opened());
}

TEST(TCPClient, SettingsReachTheHandler) {
  NothingLeftBehind check;
  auto client = Create<TIdTCPClient>();
  // These values are read before there is a handler, so they come from the client itself.
  EXPECT_EQ(client->ReadTimeout(), -1);
  EXPECT_TRUE(client->UseNagle());
  EXPECT_EQ(client->IPVersion(), Id_IPv4);
  FakeFtpServer server;
  server.Reply("220 hi");
  int bound = 0;
  client->SetOnAfterBind([&](TObject*) { ++bound; });
  auto intercept = Create<TIdConnectionIntercept>();
  int interceptConnects = 0;
  intercept->SetOnConnect([&](TObject*) { ++interceptConnects; });
  client->SetIntercept(intercept.get());
  client->SetBoundIP(u"127.0.0.1");
  // The settings above are all made before Connect, so the checks below show that they were kept
  // and passed on to the new handler.
  client->SetUseNagle(false);
  client->Connect(u"127.0.0.1", server.Port());
  EXPECT_EQ(bound, 1);
  EXPECT_EQ(interceptConnects, 1);
  EXPECT_EQ(intercept->Connection(), client.get());
  EXPECT_EQ(client->IOHandler()->Intercept(), intercept.get());
  EXPECT_EQ(client->Socket()->Binding()->IP(), u"127.0.0.1");
  EXPECT_FALSE(client->UseNagle());
  // With a handler in place, the new value must reach it at once, without another Connect.
  client->SetReadTimeout(1234);
  EXPECT_EQ(client->IOHandler()->ReadTimeout(), 1234);
  // The intercept and both counters are destroyed before the client, so the connection is closed
  // and the handler released while they still exist.
  client->Disconnect();
  client->SetIOHandler(nullptr);
}

TEST(IOHandlerStack, DestinationText) {
  struct Case {
    String host;
    int32_t port;
    uint16_t defaultPort;
    String destination;
  };
  // The port is left out when it equals the default port, which also covers 0 against a default of
  // 0. Port 21 is written for a default of 0 and dropped for a default of 21.
  const Case cases[] = {
      {u"server", 21, 0, u"server:21"},
      {u"server", 21, 21, u"server"},
      {u"server", 0, 0, u"server"},
  };
  for (const Case& c : cases) {
    auto h = Create<TIdIOHandlerStack>();
    h->SetHost(c.host);
    h->SetPort(c.port);
    h->SetDefaultPort(c.defaultPort);
    EXPECT_EQ(h->Destination(), c.destination);
  }
  struct SetCase {
    String text;
    String host;
    int32_t port;
  };
  // Text without a colon changes nothing. Otherwise the last colon separates the port, so "::1:21"
  // gives host "::1" and port 21. Spaces around the number are ignored. A port that is not a
  // number, is negative or is too large, like 70000, becomes the default port.
  const SetCase sets[] = {
      {u"no colon", u"old", 7}, {u"host:abc", u"host", 99},   {u"host: 2121 ", u"host", 2121},
      {u"::1:21", u"::1", 21},  {u"host:70000", u"host", 99}, {u"host:-5", u"host", 99},
  };
  for (const SetCase& c : sets) {
    auto h = Create<TIdIOHandlerStack>();
    // The old port 7 and the default 99 differ, so the result shows whether a port was left alone
    // or replaced by the default.
    h->SetHost(u"old");
    h->SetPort(7);
    h->SetDefaultPort(99);
    h->SetDestination(c.text);
    EXPECT_EQ(h->Host(), c.host) << StringToUtf8(c.text);
    EXPECT_EQ(h->Port(), c.port) << StringToUtf8(c.text);
  }
}

TEST(TCPClient, CommandSequencesAgainstTheFakeServer) {
  NothingLeftBehind check;
  struct Case {
    const char* name;
    std::function<void(FakeFtpServer&)> script;
    std::function<void(TIdTCPClient&)> client;
    std::vector<std::string> transcript;
  };
  // Runs a call that must throw and compares the text of the error. Catching the base class lets
  // the cases below share it, whatever exact type they raise.
  auto expectMessage = [](auto call, const String& message) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const EIdException& e) {
      EXPECT_EQ(e.Message(), message);
    }
  };
  const Case cases[] = {
      {"multi-line greeting, accepted command",
       [](FakeFtpServer& s) { s.Reply("220-Hello\n220 Ready").Expect("NOOP", "200 OK"); },
       [](TIdTCPClient& c) {
         EXPECT_EQ(c.GetResponse(220), 220);
         EXPECT_EQ(c.SendCmd(u"NOOP", 200), 200);
       },
       {"NOOP"}},
      {"reply code not accepted",
       [](FakeFtpServer& s) { s.Reply("220 hi").Expect("CWD /x", "550 No such directory"); },
       [](TIdTCPClient& c) {
         c.GetResponse();
         try {
           c.SendCmd(u"CWD /x", 250);
           ADD_FAILURE() << "accepted";
         } catch (const EIdReplyRFCError& e) {
           // The error carries the code as a number, while its message holds the text without the
           // code, each line followed by CRLF.
           EXPECT_EQ(e.ErrorCode(), 550);
           EXPECT_EQ(e.Message(), u"No such directory\r\n");
         }
       },
       {"CWD /x"}},
      {"server drops the connection inside a reply",
       [](FakeFtpServer& s) { s.Reply("220 hi").Expect("STAT").SendRaw("211-status\r\n").CloseControl(); },
       [&](TIdTCPClient& c) {
         c.GetResponse();
         expectMessage([&] { c.SendCmd(u"STAT"); }, u"Connection Closed Gracefully.");
         // The half-received 211 reply is not stored: the last result is still the greeting.
         EXPECT_EQ(c.LastCmdResult()->Code(), u"220");
       },
       {"STAT"}},
      {"line that is not a reply",
       [](FakeFtpServer& s) { s.Reply("220 hi").Expect("NOOP").SendRaw("abc is not a code\r\n"); },
       [&](TIdTCPClient& c) {
         c.GetResponse();
         // The first three characters of the line are taken as the code, so the message names
         // "abc" and not the whole line.
         expectMessage([&] { c.SendCmd(u"NOOP"); }, u"Reply Code is not valid: abc");
       },
       {"NOOP"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFtpServer server;
    c.script(server);
    auto client = Create<TIdTCPClient>();
    // Keeps a case from waiting without end if the server's script and the client's calls do not
    // match.
    client->SetReadTimeout(5000);
    client->Connect(u"127.0.0.1", server.Port());
    c.client(*client);
    client->Disconnect();
    server.Finish();
    EXPECT_EQ(server.Commands(), c.transcript);
  }
}
