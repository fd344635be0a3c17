// The fake server is what every FTP sequence test stands on, so it is checked
// here against a raw socket client: exact bytes out, exact commands in, and
// that every way a script can go wrong fails the test.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/FakeFtpServer.h"
#include "support/Loopback.h"

using namespace vlk::test;
using namespace std::chrono_literals;

namespace {

// Sent for a command the script does not allow at that point. The cases below read exactly its
// size, 25 bytes with the line end.
const std::string kUnexpected = "500 Unexpected command.\r\n";

// Returns fewer bytes than asked when the time runs out, the peer closes or the read fails, so a
// caller's comparison shows what did arrive. One deadline covers the whole call: a peer that
// trickles bytes cannot extend it.
std::string ReadExactly(NativeSocket fd, size_t count, std::chrono::milliseconds timeout = 5s) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !WaitReadable(fd, left)) break;
    char chunk[4096];
    // Never asks for more than is still missing, so the bytes of a following reply stay in the
    // socket for the next call.
    long n = ReceiveSome(fd, chunk, std::min(sizeof chunk, count - out.size()));
    if (n <= 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  return out;
}

// True when nothing (not even a close) arrives within the time.
bool StaysSilent(NativeSocket fd, std::chrono::milliseconds time) { return !WaitReadable(fd, time); }

struct Exchange {
  std::string send;      // bytes the client sends (empty: nothing)
  std::string expected;  // exact bytes the client then receives
};

// One script with the client's side of the conversation. The commands are the lines the server
// must have recorded, in order and without their line ends.
struct SequenceCase {
  const char* name;
  std::function<void(FakeFtpServer&)> script;
  std::vector<Exchange> exchanges;
  std::vector<std::string> commands;
};

}  // namespace

TEST(FakeFtpServer, RunsScriptsWithExactBytesAndRecordsCommands) {
  const std::vector<SequenceCase> cases = {
      {"greeting and single-line replies",
       [](FakeFtpServer& s) {
         // The star only loosens the match: the record must still hold the full "PASS secret".
         s.Reply("220 Ready").Expect("USER bob", "331 Need password").Expect("PASS *", "230 In");
       },
       {{"", "220 Ready\r\n"}, {"USER bob\r\n", "331 Need password\r\n"}, {"PASS secret\r\n", "230 In\r\n"}},
       {"USER bob", "PASS secret"}},
      {"multi-line reply in one piece",
       [](FakeFtpServer& s) { s.Expect("FEAT", "211-Features:\n SIZE\n211 End"); },
       {{"FEAT\r\n", "211-Features:\r\n SIZE\r\n211 End\r\n"}},
       {"FEAT"}},
      {"raw bytes as given",
       [](FakeFtpServer& s) { s.Expect("NOOP").SendRaw("200 a\n200 b\r\r\n"); },
       {{"NOOP\r\n", "200 a\n200 b\r\r\n"}},
       {"NOOP"}},
      {"star masks a port, line end LF alone is accepted",
       [](FakeFtpServer& s) { s.Expect("PORT 127,0,0,1,*", "200 ok").Expect("TYPE I", "200 type"); },
       {{"PORT 127,0,0,1,195,80\r\n", "200 ok\r\n"}, {"TYPE I\n", "200 type\r\n"}},
       {"PORT 127,0,0,1,195,80", "TYPE I"}},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFtpServer server;
    // The steps are set before the client connects, so a greeting is ready for the new connection.
    c.script(server);
    UniqueFd client = ConnectLoopback(server.Port());
    ASSERT_TRUE(client.Valid());
    for (const Exchange& e : c.exchanges) {
      // A greeting comes without any command, so its exchange sends nothing and only reads.
      if (!e.send.empty()) {
        ASSERT_TRUE(SendAll(client.Get(), e.send));
      }
      EXPECT_EQ(ReadExactly(client.Get(), e.expected.size()), e.expected);
    }
    // Finish fails the test when steps are left over, so a case passes only if its script ran to
    // the end.
    server.Finish();
    EXPECT_EQ(server.Commands(), c.commands);
  }
}

// Each client drives its script into one mistake, and Finish must then report it.
// EXPECT_NONFATAL_FAILURE wants exactly one failure containing the given text, and sees only
// failures raised on this thread, so the server has to hold its findings until Finish is called
// here.
TEST(FakeFtpServer, FailsTheTestOnEveryScriptMismatch) {
  struct FailureCase {
    const char* name;
    std::function<void(FakeFtpServer&)> script;
    std::function<void(FakeFtpServer&, NativeSocket client)> client;
    const char* failure;
  };
  // Builds a client that sends one wrong line and reads the 500 reply. The inner lambda keeps only
  // the pointer, so the line must outlive the table, as a string literal does.
  auto send_and_read_500 = [](const char* line) {
    return [line](FakeFtpServer&, NativeSocket fd) {
      SendAll(fd, std::string(line) + "\r\n");
      EXPECT_EQ(ReadExactly(fd, kUnexpected.size()), kUnexpected);
    };
  };
  const std::vector<FailureCase> cases = {
      {"wrong command", [](FakeFtpServer& s) { s.Expect("USER a", "331 ok"); }, send_and_read_500("USER b"),
       "unexpected command \"USER b\", the script expected \"USER a\""},
      {"command after the end of the script", [](FakeFtpServer& s) { s.Expect("NOOP", "200 ok"); },
       [](FakeFtpServer&, NativeSocket fd) {
         SendAll(fd, "NOOP\r\n");
         EXPECT_EQ(ReadExactly(fd, 8), "200 ok\r\n");
         // The script's only step was used up by NOOP, so this command has nothing to match.
         SendAll(fd, "QUIT\r\n");
         EXPECT_EQ(ReadExactly(fd, kUnexpected.size()), kUnexpected);
       },
       "after the end of the script: \"QUIT\""},
      {"expectation left over", [](FakeFtpServer& s) { s.Reply("220 hi").Expect("QUIT"); },
       [](FakeFtpServer&, NativeSocket fd) { EXPECT_EQ(ReadExactly(fd, 8), "220 hi\r\n"); },
       "never got to step 2 of 2: Expect(\"QUIT\")"},
      {"client closes while a command is expected", [](FakeFtpServer& s) { s.Reply("220 hi").Expect("QUIT"); },
       [](FakeFtpServer& s, NativeSocket fd) {
         EXPECT_EQ(ReadExactly(fd, 8), "220 hi\r\n");
         // Ends the connection but leaves the descriptor to the UniqueFd that owns it.
         ShutdownBoth(fd);
         // Lets the server notice the close before Finish runs. The case above has the same script
         // without a close, and there Finish reports a step never reached instead.
         EXPECT_TRUE(s.WaitUntilScriptDone());
       },
       "closed the control connection; the script expected Expect(\"QUIT\")"},
      {"silent client times out a step",
       [](FakeFtpServer& s) {
         // The client sends nothing, so this case lasts as long as the step timeout; 100 ms keeps
         // it short.
         s.SetStepTimeout(100ms);
         s.Expect("NOOP");
       },
       [](FakeFtpServer& s, NativeSocket) { EXPECT_TRUE(s.WaitUntilScriptDone()); },
       "timed out waiting for Expect(\"NOOP\")"},
      {"data address outside loopback is refused", [](FakeFtpServer& s) { s.Expect("PORT *", "200 ok").ConnectData(); },
       [](FakeFtpServer& s, NativeSocket fd) {
         SendAll(fd, "PORT 10,0,0,1,0,21\r\n");
         EXPECT_EQ(ReadExactly(fd, 8), "200 ok\r\n");
         EXPECT_TRUE(s.WaitUntilScriptDone());
       },
       "refusing to connect to 10.0.0.1"},
      {"data step without a data connection", [](FakeFtpServer& s) { s.Expect("RETR x").SendData("abc"); },
       [](FakeFtpServer& s, NativeSocket fd) {
         // The command itself matches. The failure comes from SendData, since no ConnectData or
         // AcceptData step precedes it.
         SendAll(fd, "RETR x\r\n");
         EXPECT_TRUE(s.WaitUntilScriptDone());
       },
       "SendData(3 bytes) without a data connection"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFtpServer server;
    c.script(server);
    UniqueFd client = ConnectLoopback(server.Port());
    ASSERT_TRUE(client.Valid());
    c.client(server, client.Get());
    EXPECT_NONFATAL_FAILURE(server.Finish(), c.failure);
  }
}

TEST(FakeFtpServer, StaysSilentAfterTheScriptAndAcceptsAReconnect) {
  FakeFtpServer server;
  // One script spans two control connections: the reply after CloseControl goes to the next client
  // that connects.
  server.Reply("220 first").CloseControl().Reply("220 second");
  UniqueFd first = ConnectLoopback(server.Port());
  // Returns when the server closes, so this also checks that CloseControl took effect.
  EXPECT_EQ(ReceiveUntilClosed(first.Get()), "220 first\r\n");
  UniqueFd second = ConnectLoopback(server.Port());
  EXPECT_EQ(ReadExactly(second.Get(), 12), "220 second\r\n");
  EXPECT_TRUE(server.WaitUntilScriptDone());
  EXPECT_TRUE(StaysSilent(second.Get(), 100ms));
}

TEST(FakeFtpServer, OpensTheDataConnectionToTheAnnouncedAddress) {
  struct ActiveCase {
    LoopbackFamily family;
    const char* command_pattern;
  };
  // Large enough that the server has to wait for the client to read.
  std::string payload(1 << 20, '\0');
  // 7 is odd, so each run of 256 bytes holds every byte value once, with NUL, CR and LF among them
  // (i = 37 gives 259, stored as 3). A line-end conversion or a cut at NUL would change the
  // payload.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  for (ActiveCase c : {ActiveCase{LoopbackFamily::IPv4, "PORT *"}, ActiveCase{LoopbackFamily::IPv6, "EPRT *"}}) {
    SCOPED_TRACE(c.command_pattern);
    FakeFtpServer server(c.family);
    server.Expect(c.command_pattern, "200 ok")
        .Expect("RETR file", "150 Opening")
        .ConnectData()
        .SendData(payload)
        .CloseData()
        .Reply("226 Done");
    uint16_t data_port = 0;
    // Fills in data_port. It has to listen before the port is announced, because the server
    // connects to it as soon as the script reaches ConnectData.
    UniqueFd data_listener = ListenLoopback(data_port, 1, c.family);
    UniqueFd control = ConnectLoopback(server.Port(), c.family);
    ASSERT_TRUE(control.Valid());
    // PORT carries the port as two bytes, high one first: 50000 becomes 195,80, as 195 * 256 + 80
    // = 50000. EPRT writes it as a plain decimal number.
    std::string announce = c.family == LoopbackFamily::IPv4 ? "PORT 127,0,0,1," + std::to_string(data_port / 256) +
                                                                  "," + std::to_string(data_port % 256)
                                                            : "EPRT |2|::1|" + std::to_string(data_port) + "|";
    SendAll(control.Get(), announce + "\r\n");
    EXPECT_EQ(ReadExactly(control.Get(), 8), "200 ok\r\n");
    SendAll(control.Get(), "RETR file\r\n");
    EXPECT_EQ(ReadExactly(control.Get(), 13), "150 Opening\r\n");
    UniqueFd data = AcceptWithin(data_listener.Get(), 5s);
    ASSERT_TRUE(data.Valid());
    // Needs CloseData to end the read. Comparing inside EXPECT_TRUE keeps a mismatch from printing
    // a megabyte of binary data.
    EXPECT_TRUE(ReceiveUntilClosed(data.Get()) == payload);
    EXPECT_EQ(ReadExactly(control.Get(), 10), "226 Done\r\n");
  }
}

TEST(FakeFtpServer, AcceptsAPassiveDataConnectionAndRecordsTheUpload) {
  FakeFtpServer server;
  // Asked for before the script is built, because the PASV reply has to name the real port.
  const std::string pasv = server.PasvReply();
  uint16_t p = server.PassivePort();
  EXPECT_EQ(pasv,
            "227 Entering Passive Mode (127,0,0,1," + std::to_string(p / 256) + "," + std::to_string(p % 256) + ").");
  EXPECT_EQ(server.EpsvReply(), "229 Entering Extended Passive Mode (|||" + std::to_string(p) + "|)");
  server.Expect("PASV", pasv).Expect("STOR up.bin", "150 Go").AcceptData().ReceiveData().Reply("226 Stored");
  UniqueFd control = ConnectLoopback(server.Port());
  SendAll(control.Get(), "PASV\r\n");
  EXPECT_EQ(ReadExactly(control.Get(), pasv.size() + 2), pasv + "\r\n");
  SendAll(control.Get(), "STOR up.bin\r\n");
  EXPECT_EQ(ReadExactly(control.Get(), 8), "150 Go\r\n");
  {
    // The inner block closes the client's end after the upload. That close ends ReceiveData and
    // lets the 226 follow; with the connection still open, the read below would run into its
    // deadline.
    UniqueFd data = ConnectLoopback(p);
    ASSERT_TRUE(data.Valid());
    // The length is given because the text holds a NUL: without it the string would stop after
    // "bin".
    SendAll(data.Get(), std::string("bin\0ary\r\n", 9));
  }
  EXPECT_EQ(ReadExactly(control.Get(), 12), "226 Stored\r\n");
  // Read only after the 226, which the script sends once ReceiveData is done, so the upload is
  // complete.
  EXPECT_EQ(server.DataReceived(), std::string("bin\0ary\r\n", 9));
}

TEST(FakeFtpServer, LeavesNoThreadOrDescriptorBehind) {
  const int fds_before = CountOpenFds();
  const int threads_before = CountThreads();
  {
    FakeFtpServer server;
    server.PassivePort();
    // Five steps, since an Expect with a reply counts as two: reply, expect, reply, accept,
    // receive. Hence "step 5 of 5" below.
    server.Reply("220 hi").Expect("STOR x", "150 go").AcceptData().ReceiveData();
    UniqueFd control = ConnectLoopback(server.Port());
    SendAll(control.Get(), "STOR x\r\n");
    EXPECT_EQ(ReadExactly(control.Get(), 16), "220 hi\r\n150 go\r\n");
    UniqueFd data = ConnectLoopback(server.PassivePort());
    // Shows that the count does see the server at work; otherwise the equal counts at the end
    // would prove nothing.
    EXPECT_GT(CountThreads(), threads_before);
    // Finish runs while the client still holds the data connection open:
    // the unfinished ReceiveData is reported, not waited for.
    EXPECT_NONFATAL_FAILURE(server.Finish(), "never got to step 5 of 5: ReceiveData()");
  }
  // Compared after the block, when the sockets and the server have been destroyed.
  EXPECT_EQ(CountOpenFds(), fds_before);
  EXPECT_EQ(CountThreads(), threads_before);
}

TEST(FakeFtpServer, PatternMatching) {
  struct MatchCase {
    const char* pattern;
    const char* text;
    bool matches;
  };
  // A star matches any run of characters, even none, and everything else must match exactly, case
  // included. "A*B*C" fits "AxxBxBxC" because the second star takes "xBx"; "PORT *,*" fails on
  // "PORT 1" for want of a comma.
  const MatchCase cases[] = {
      {"NOOP", "NOOP", true},
      {"NOOP", "NOOP ", false},
      {"NOOP", "noop", false},
      {"PASS *", "PASS secret", true},
      {"PASS *", "PASS ", true},
      {"PASS *", "PASS", false},
      {"*", "", true},
      {"A*B*C", "AxxBxBxC", true},
      {"A*B*C", "AxxBxBx", false},
      {"*LIST", "NLIST", true},
      {"PORT *,*", "PORT 1", false},
      {"", "", true},
  };
  for (const MatchCase& c : cases)
    EXPECT_EQ(FakeFtpServer::Matches(c.pattern, c.text), c.matches) << c.pattern << " vs " << c.text;
}
