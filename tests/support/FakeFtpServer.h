// A scripted fake FTP server for tests.
//
// The test writes a script of steps; a server thread listening on a free
// loopback port runs them in order against the client under test:
//
//   vlk::test::FakeFtpServer server;
//   server.Reply("220 Ready")
//       .Expect("USER anonymous", "331 Password required")
//       .Expect("PASS *", "230 Logged in")
//       .Expect("QUIT", "221 Bye");
//   ... let the client connect to 127.0.0.1:server.Port() ...
//   server.Finish();                     // optional; the destructor does it too
//   EXPECT_EQ(server.Commands()[0], "USER anonymous");
//
// Rules:
// - Control steps (Reply, SendRaw, Expect, CloseControl) accept the next
//   control connection first when none is open, so the first one waits for
//   the client to connect and a step after CloseControl waits for a reconnect.
// - Expect patterns match a whole command line (without CR LF); '*' matches
//   any run of characters, so "PORT *" masks an ephemeral port.
// - A command that does not match, or any command after the last step, fails
//   the test: the server answers "500 Unexpected command." and closes the
//   control connection, and the script stops there.
// - After the last step the server stays silent and keeps its connections
//   open until Finish (use this for read time-outs).
// - Finish stops the thread (letting it complete what the client already
//   sent), then fails the test for every problem seen and for a step that
//   was never reached. Every wait of the server thread is bounded by the step
//   time-out; nothing here sleeps.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/Loopback.h"

namespace vlk::test {

class FakeFtpServer {
 public:
  explicit FakeFtpServer(LoopbackFamily family = LoopbackFamily::IPv4);
  ~FakeFtpServer();
  FakeFtpServer(const FakeFtpServer&) = delete;
  FakeFtpServer& operator=(const FakeFtpServer&) = delete;

  uint16_t Port() const { return port_; }
  // The loopback address the server listens on ("127.0.0.1" or "::1").
  std::string Host() const { return LoopbackAddress(family_); }

  // --- script steps, run in the order they are added ---
  // Sends the text with every '\n'-separated line ended by CR LF, in one send.
  FakeFtpServer& Reply(std::string_view lines);
  // Sends bytes exactly as given (partial lines, odd line ends).
  FakeFtpServer& SendRaw(std::string_view bytes);
  // Waits for the next command and checks it against the pattern.
  FakeFtpServer& Expect(std::string_view pattern);
  // Expect followed by Reply.
  FakeFtpServer& Expect(std::string_view pattern, std::string_view reply_lines);
  FakeFtpServer& CloseControl();
  // Waits the given time before the next step: a slow server, not one that
  // waits for something (a stop of the server ends the pause early).
  FakeFtpServer& Pause(std::chrono::milliseconds duration);
  // Accepts the client's data connection on the passive listener (PassivePort).
  FakeFtpServer& AcceptData();
  // Connects to the loopback address of the last PORT or EPRT command.
  FakeFtpServer& ConnectData();
  FakeFtpServer& SendData(std::string_view bytes);
  // Reads the data connection until the client closes it (see DataReceived).
  FakeFtpServer& ReceiveData();
  FakeFtpServer& CloseData();
  // Closes the data connection with a reset instead of an orderly end.
  FakeFtpServer& ResetData();

  // --- passive mode ---
  // Port of the passive data listener, which is opened on the first call.
  uint16_t PassivePort();
  // "227 Entering Passive Mode (127,0,0,1,p1,p2)." for PassivePort.
  std::string PasvReply();
  // "229 Entering Extended Passive Mode (|||port|)" for PassivePort.
  std::string EpsvReply();

  // --- results (safe to read at any time) ---
  // Every command line received, in order, without CR LF.
  std::vector<std::string> Commands() const;
  // Everything ReceiveData steps read.
  std::string DataReceived() const;
  // Waits until every step ran (or the script stopped on a failure).
  bool WaitUntilScriptDone(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Bounds every wait of the server thread (default 10 s).
  void SetStepTimeout(std::chrono::milliseconds timeout) { step_timeout_ms_ = timeout.count(); }

  // The pattern rule of Expect: whole-line match, '*' matches any run.
  static bool Matches(std::string_view pattern, std::string_view text);

  // Stops the server and reports problems as test failures. Idempotent.
  void Finish();

 private:
  enum class Kind {
    Reply,
    Expect,
    CloseControl,
    Pause,
    AcceptData,
    ConnectData,
    SendData,
    ReceiveData,
    CloseData,
    ResetData
  };
  struct Step {
    Kind kind;
    std::string text;
  };
  enum class WaitResult { Ready, TimedOut, Stopped };

  FakeFtpServer& Add(Kind kind, std::string text);
  void Run();
  bool RunStep(const Step& step);
  bool EnsureControl(const Step& step);
  bool ReadCommand(std::string& line, const Step& step);
  bool SendOn(NativeSocket fd, std::string_view bytes, const Step& step);
  bool ConnectToAnnouncedAddress(const Step& step);
  WaitResult Wait(NativeSocket fd, bool for_write);
  void Fail(std::string message);
  void WakeThread();
  static std::string Describe(const Step& step);

  LoopbackFamily family_;
  uint16_t port_ = 0;
  UniqueFd listener_;
  WakeSignal wake_;  // new steps or stop
  UniqueFd control_;
  UniqueFd data_;
  UniqueFd passive_listener_;
  uint16_t passive_port_ = 0;
  std::string control_pending_;  // received bytes not yet split into lines
  std::atomic<int64_t> step_timeout_ms_{10000};

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Step> steps_;
  size_t next_step_ = 0;
  bool stopped_on_failure_ = false;
  bool stopping_ = false;
  bool thread_done_ = false;
  bool finished_ = false;
  std::vector<std::string> commands_;
  std::string data_received_;
  std::vector<std::string> failures_;

  std::thread thread_;
};

}  // namespace vlk::test
