/*
 * Plays a scripted FTP conversation on a background thread and turns departures from the script
 * into test failures. The test thread appends steps through Add; Run copies them out one by one
 * and hands them to RunStep, which accepts, reads, sends or connects as the step asks. The script,
 * its position, the stop flags and the recorded traffic are shared under mutex_, while the control
 * and data sockets belong to the server thread until Finish has joined it. Signals on wake_
 * interrupt its waits when steps are added or a stop is asked for. Problems are collected by Fail
 * and reported only in Finish.
 */
#include "support/FakeFtpServer.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace vlk::test {

using Clock = std::chrono::steady_clock;

namespace {

// Ends the last line as well, whether or not the input did: "220-Hi\n220 Ready" becomes
// "220-Hi\r\n220 Ready\r\n". An input that already ends in '\n' therefore gains an empty line.
std::string WithLineEnds(std::string_view lines) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t lf = lines.find('\n', start);
    out.append(lines.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start));
    out += "\r\n";
    if (lf == std::string_view::npos) return out;
    start = lf + 1;
  }
}

// Only s is converted to upper case, so the prefix must be given in capitals. The cast to unsigned
// char is needed because toupper is undefined for negative values.
bool StartsWithNoCase(const std::string& s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// "PORT h1,h2,h3,h4,p1,p2" or "EPRT |af|address|port|" into address and port.
bool ParseDataAddress(const std::string& command, std::string& address, uint16_t& port) {
  // The caller passes only commands that start with "PORT " or "EPRT ", both five characters long,
  // so substr cannot throw.
  std::string args = command.substr(5);
  if (StartsWithNoCase(command, "PORT ")) {
    unsigned h[4], p[2];
    char tail;
    // The extra %c catches trailing text: "127,0,0,1,4,1x" converts seven items instead of six and
    // is rejected.
    if (std::sscanf(args.c_str(), "%u,%u,%u,%u,%u,%u%c", &h[0], &h[1], &h[2], &h[3], &p[0], &p[1], &tail) != 6)
      return false;
    for (unsigned v : h)
      if (v > 255) return false;
    if (p[0] > 255 || p[1] > 255) return false;
    address =
        std::to_string(h[0]) + "." + std::to_string(h[1]) + "." + std::to_string(h[2]) + "." + std::to_string(h[3]);
    // The high byte comes first: 4,1 gives 4 * 256 + 1 = 1025.
    port = static_cast<uint16_t>(p[0] * 256 + p[1]);
    return true;
  }
  if (args.size() < 2) return false;
  char delim = args[0];
  std::vector<std::string> fields;
  size_t start = 1;
  for (size_t end; (end = args.find(delim, start)) != std::string::npos; start = end + 1)
    fields.push_back(args.substr(start, end - start));
  if (fields.size() != 3) return false;
  char* rest = nullptr;
  unsigned long value = std::strtoul(fields[2].c_str(), &rest, 10);
  // strtoul returns 0 for an empty field and stops at the first non-digit, so both have to be
  // checked apart from the range.
  if (fields[2].empty() || *rest != '\0' || value > 65535) return false;
  address = fields[1];
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

FakeFtpServer::FakeFtpServer(LoopbackFamily family) : family_(family) {
  // The listener is opened before the thread starts, so a client can connect as soon as the
  // constructor returns, even if Run has not accepted yet.
  listener_ = ListenLoopback(port_, 4, family);
  thread_ = std::thread([this] { Run(); });
}

FakeFtpServer::~FakeFtpServer() { Finish(); }

FakeFtpServer& FakeFtpServer::Add(Kind kind, std::string text) {
  {
    // The lock is released before the wake-up, so the woken thread does not run straight into a
    // held mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    steps_.push_back(Step{kind, std::move(text)});
  }
  WakeThread();
  return *this;
}

FakeFtpServer& FakeFtpServer::Reply(std::string_view lines) { return Add(Kind::Reply, WithLineEnds(lines)); }
// Shares the Reply kind but skips WithLineEnds, so the bytes go out untouched.
FakeFtpServer& FakeFtpServer::SendRaw(std::string_view bytes) { return Add(Kind::Reply, std::string(bytes)); }
FakeFtpServer& FakeFtpServer::Expect(std::string_view pattern) { return Add(Kind::Expect, std::string(pattern)); }
FakeFtpServer& FakeFtpServer::Expect(std::string_view pattern, std::string_view reply_lines) {
  // This adds two steps, which matters when a failure message counts them.
  return Expect(pattern).Reply(reply_lines);
}
FakeFtpServer& FakeFtpServer::CloseControl() { return Add(Kind::CloseControl, {}); }
FakeFtpServer& FakeFtpServer::AcceptData() { return Add(Kind::AcceptData, {}); }
FakeFtpServer& FakeFtpServer::ConnectData() { return Add(Kind::ConnectData, {}); }
FakeFtpServer& FakeFtpServer::SendData(std::string_view bytes) { return Add(Kind::SendData, std::string(bytes)); }
FakeFtpServer& FakeFtpServer::ReceiveData() { return Add(Kind::ReceiveData, {}); }
FakeFtpServer& FakeFtpServer::CloseData() { return Add(Kind::CloseData, {}); }
FakeFtpServer& FakeFtpServer::ResetData() { return Add(Kind::ResetData, {}); }
FakeFtpServer& FakeFtpServer::Pause(std::chrono::milliseconds duration) {
  // A step carries only text, so the duration travels as a decimal number that RunStep parses
  // back.
  return Add(Kind::Pause, std::to_string(duration.count()));
}

uint16_t FakeFtpServer::PassivePort() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Opened under the lock because the server thread reads passive_listener_ in AcceptData. Later
  // calls find it valid and return the same port.
  if (!passive_listener_.Valid()) passive_listener_ = ListenLoopback(passive_port_, 1, family_);
  return passive_port_;
}

std::string FakeFtpServer::PasvReply() {
  uint16_t p = PassivePort();
  // Port 50000 is announced as 195,80, since 195 * 256 + 80 = 50000.
  return "227 Entering Passive Mode (127,0,0,1," + std::to_string(p / 256) + "," + std::to_string(p % 256) + ").";
}

std::string FakeFtpServer::EpsvReply() {
  return "229 Entering Extended Passive Mode (|||" + std::to_string(PassivePort()) + "|)";
}

std::vector<std::string> FakeFtpServer::Commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

std::string FakeFtpServer::DataReceived() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return data_received_;
}

bool FakeFtpServer::WaitUntilScriptDone(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A failure or the end of the thread also ends the wait, because next_step_ would then never
  // reach the end. A true result thus means that the script is over, not that it succeeded; false
  // means the time ran out.
  return changed_.wait_for(lock, timeout,
                           [this] { return next_step_ == steps_.size() || stopped_on_failure_ || thread_done_; });
}

void FakeFtpServer::Finish() {
  if (finished_) return;
  finished_ = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag is set before the signal, so the woken thread is sure to see it.
    stopping_ = true;
  }
  WakeThread();
  // After the join no other thread touches the sockets, failures_ or steps_, so the rest of this
  // method reads and closes them without the lock.
  thread_.join();
  control_.Reset();
  data_.Reset();
  passive_listener_.Reset();
  listener_.Reset();
  wake_.Close();
  for (const std::string& f : failures_) ADD_FAILURE() << f;
  // A script that stopped on a failure has steps left over as a matter of course, so they are not
  // reported a second time.
  if (!stopped_on_failure_ && next_step_ < steps_.size())
    ADD_FAILURE() << "fake FTP server: the client never got to step " << next_step_ + 1 << " of " << steps_.size()
                  << ": " << Describe(steps_[next_step_]);
}

void FakeFtpServer::WakeThread() { wake_.Signal(); }

void FakeFtpServer::Fail(std::string message) {
  // Closing the connections first lets a client that is blocked on them notice the end. The lock
  // is taken here, so callers must not hold mutex_.
  control_.Reset();
  data_.Reset();
  std::lock_guard<std::mutex> lock(mutex_);
  failures_.push_back("fake FTP server: " + std::move(message));
  stopped_on_failure_ = true;
  changed_.notify_all();
}

void FakeFtpServer::Run() {
  for (;;) {
    Step step{Kind::Reply, {}};
    bool have_step = false;
    bool stopping = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopped_on_failure_) break;
      stopping = stopping_;
      have_step = next_step_ < steps_.size();
      // The step is copied because Add may grow the vector, and so move its elements, while the
      // step runs.
      if (have_step) step = steps_[next_step_];
    }
    if (have_step) {
      // A step that fails or is stopped does not advance next_step_, which lets Finish name it as
      // the one not completed.
      if (!RunStep(step)) break;
      std::lock_guard<std::mutex> lock(mutex_);
      ++next_step_;
      changed_.notify_all();
      continue;
    }
    // After the last step: stay silent, but a command here is one too many.
    if (control_.Valid() && control_pending_.find('\n') == std::string::npos) {
      SocketWait waits[2] = {{wake_.Socket()}, {control_.Get()}};
      // While stopping, the wait is 0, so bytes the client has already sent are still picked up
      // without waiting for more.
      if (WaitSockets(waits, 2, stopping ? 0 : -1) < 0) break;
      if (waits[0].ready) wake_.Drain();
      if (waits[1].ready) {
        char chunk[4096];
        long n = ReceiveSome(control_.Get(), chunk, sizeof chunk);
        if (n > 0)
          control_pending_.append(chunk, static_cast<size_t>(n));
        else
          control_.Reset();
      }
    }
    {
      // Steps added while we waited (the test scripts the next exchange
      // before it starts it) come before judging a command as one too many.
      std::lock_guard<std::mutex> lock(mutex_);
      // The bytes read stay in control_pending_, so an added Expect step judges them in the normal
      // way.
      if (next_step_ < steps_.size()) continue;
    }
    if (control_.Valid() && control_pending_.find('\n') != std::string::npos) {
      std::string line;
      // A whole line is already pending, so this returns at once and also records the command. The
      // blank steps only fill the parameter used for failure messages.
      ReadCommand(line, Step{Kind::Expect, {}});
      SendOn(control_.Get(), "500 Unexpected command.\r\n", Step{Kind::Reply, {}});
      Fail("unexpected command after the end of the script: \"" + line + "\"");
      break;
    }
    // Tested only after the check for a surplus command, so that a stop does not hide one.
    if (stopping) break;
    if (!control_.Valid()) {
      // Nothing to watch but the wake-up: new steps or the stop. The flag is
      // read again because the poll above may have consumed the stop's wake-up.
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ || next_step_ < steps_.size()) continue;
      }
      SocketWait wake{wake_.Socket()};
      if (WaitSockets(&wake, 1, -1) < 0) break;
      wake_.Drain();
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Each way out of the loop ends here, so WaitUntilScriptDone does not sit out its time-out on a
  // finished thread.
  thread_done_ = true;
  changed_.notify_all();
}

// True lets Run go on to the next step; false ends the thread, on a stop as well as on a failure.
bool FakeFtpServer::RunStep(const Step& step) {
  switch (step.kind) {
    case Kind::Reply:
      return EnsureControl(step) && SendOn(control_.Get(), step.text, step);
    case Kind::Expect: {
      std::string line;
      if (!EnsureControl(step) || !ReadCommand(line, step)) return false;
      if (Matches(step.text, line)) return true;
      // Sent before Fail, which closes the control connection.
      SendOn(control_.Get(), "500 Unexpected command.\r\n", step);
      Fail("unexpected command \"" + line + "\", the script expected \"" + step.text + "\"");
      return false;
    }
    case Kind::CloseControl:
      control_.Reset();
      control_pending_.clear();
      return true;
    case Kind::Pause: {
      // The end time is fixed once, so wake-ups from added steps do not lengthen the pause.
      const auto until = Clock::now() + std::chrono::milliseconds(std::stoll(step.text));
      for (;;) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // A stop counts the pause as done, so the steps after it still get their turn.
          if (stopping_) return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return true;
        SocketWait wake{wake_.Socket()};
        if (WaitSockets(&wake, 1, static_cast<int>(left)) < 0) return true;
        if (wake.ready) wake_.Drain();
      }
    }
    case Kind::AcceptData: {
      NativeSocket listener;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the handle is taken under the lock. Waiting while holding it would block Commands,
        // PassivePort and Finish for the whole wait.
        listener = passive_listener_.Get();
      }
      if (listener == kNoSocket) {
        Fail("AcceptData without a passive listener (call PassivePort first)");
        return false;
      }
      WaitResult r = Wait(listener, false);
      if (r == WaitResult::Stopped) return false;
      if (r == WaitResult::TimedOut) {
        Fail("no data connection came for " + Describe(step));
        return false;
      }
      // Wait has reported the listener ready, so accepting needs no time of its own.
      data_ = AcceptWithin(listener, std::chrono::milliseconds(0));
      return true;
    }
    case Kind::ConnectData:
      return ConnectToAnnouncedAddress(step);
    case Kind::SendData:
      if (!data_.Valid()) {
        Fail(Describe(step) + " without a data connection");
        return false;
      }
      return SendOn(data_.Get(), step.text, step);
    case Kind::ReceiveData:
      if (!data_.Valid()) {
        Fail(Describe(step) + " without a data connection");
        return false;
      }
      for (;;) {
        WaitResult r = Wait(data_.Get(), false);
        if (r == WaitResult::Stopped) return false;
        if (r == WaitResult::TimedOut) {
          Fail("the client did not close the data connection for " + Describe(step));
          return false;
        }
        char chunk[16384];
        long n = ReceiveSome(data_.Get(), chunk, sizeof chunk);
        // An orderly close and a read error both end the transfer. Each pass calls Wait anew, so
        // the time-out limits the gap between chunks, not the whole transfer.
        if (n <= 0) return true;
        std::lock_guard<std::mutex> lock(mutex_);
        data_received_.append(chunk, static_cast<size_t>(n));
      }
    case Kind::CloseData:
      data_.Reset();
      return true;
    case Kind::ResetData:
      ResetConnection(data_);
      return true;
  }
  return false;
}

bool FakeFtpServer::EnsureControl(const Step& step) {
  if (control_.Valid()) return true;
  WaitResult r = Wait(listener_.Get(), false);
  if (r == WaitResult::Stopped) return false;
  if (r == WaitResult::TimedOut) {
    Fail("no client connected for " + Describe(step));
    return false;
  }
  control_ = AcceptWithin(listener_.Get(), std::chrono::milliseconds(0));
  // Bytes left from an earlier connection must not be joined to the first command of this one.
  control_pending_.clear();
  return control_.Valid();
}

bool FakeFtpServer::ReadCommand(std::string& line, const Step& step) {
  for (;;) {
    size_t lf = control_pending_.find('\n');
    if (lf != std::string::npos) {
      // Takes one line and keeps the rest: "USER a\r\nPA" yields "USER a" and leaves "PA" for the
      // next read.
      line = control_pending_.substr(0, lf);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      control_pending_.erase(0, lf + 1);
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before any matching, so Commands also shows the command that broke the script.
      commands_.push_back(line);
      return true;
    }
    WaitResult r = Wait(control_.Get(), false);
    if (r == WaitResult::Stopped) return false;
    if (r == WaitResult::TimedOut) {
      Fail("timed out waiting for " + Describe(step));
      return false;
    }
    char chunk[4096];
    long n = ReceiveSome(control_.Get(), chunk, sizeof chunk);
    if (n <= 0) {
      bool stopping;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping = stopping_;
      }
      // While stopping, the step is simply left over (Finish reports it).
      if (stopping) return false;
      Fail("the client closed the control connection; the script expected " + Describe(step));
      return false;
    }
    control_pending_.append(chunk, static_cast<size_t>(n));
  }
}

bool FakeFtpServer::SendOn(NativeSocket fd, std::string_view bytes, const Step& step) {
  while (!bytes.empty()) {
    size_t sent = 0;
    SendResult result = SendNow(fd, bytes, sent);
    if (result == SendResult::Sent) {
      // A send may take only part of the bytes; the loop goes on with what remains.
      bytes.remove_prefix(sent);
      continue;
    }
    if (result == SendResult::WouldBlock) {
      WaitResult r = Wait(fd, true);
      if (r == WaitResult::Stopped) return false;
      if (r == WaitResult::TimedOut) {
        Fail("the client did not take the bytes of " + Describe(step));
        return false;
      }
      continue;
    }
    // The client went away; what it makes of that is for the test to check.
    return true;
  }
  return true;
}

bool FakeFtpServer::ConnectToAnnouncedAddress(const Step& step) {
  std::string command;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Searches from the newest command backwards, so a RETR sent after the PORT is skipped and an
    // older PORT does not win.
    for (auto it = commands_.rbegin(); it != commands_.rend() && command.empty(); ++it)
      if (StartsWithNoCase(*it, "PORT ") || StartsWithNoCase(*it, "EPRT ")) command = *it;
  }
  std::string address;
  uint16_t port = 0;
  if (command.empty() || !ParseDataAddress(command, address, port)) {
    Fail(Describe(step) + " needs a valid PORT or EPRT command before it (got \"" + command + "\")");
    return false;
  }
  // The address comes from the client under test, so this check keeps a wrong one from making the
  // server connect to another machine.
  if (!IsLoopbackAddress(address)) {
    Fail("refusing to connect to " + address + ", which is not a loopback address");
    return false;
  }
  data_ = ConnectToLoopbackAddress(address, port, std::chrono::milliseconds(step_timeout_ms_.load()));
  if (!data_.Valid()) {
    Fail("could not connect to the data address " + address + ":" + std::to_string(port));
    return false;
  }
  return true;
}

FakeFtpServer::WaitResult FakeFtpServer::Wait(NativeSocket fd, bool for_write) {
  // The deadline is set once per call; a wake-up for an added step only loops with the time that
  // is left.
  auto deadline = Clock::now() + std::chrono::milliseconds(step_timeout_ms_.load());
  for (;;) {
    bool stopping;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping = stopping_;
    }
    // While stopping, the socket is polled once with no waiting, and readiness is tested before
    // Stopped, so data that has already arrived is still handled.
    int wait_ms = 0;
    if (!stopping) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return WaitResult::TimedOut;
      wait_ms = static_cast<int>(left);
    }
    SocketWait waits[2] = {{fd, for_write}, {wake_.Socket()}};
    if (WaitSockets(waits, 2, wait_ms) < 0) return WaitResult::TimedOut;
    if (waits[0].ready) return WaitResult::Ready;
    if (stopping) return WaitResult::Stopped;
    // Without draining, the signal would stay ready and the loop would spin until the deadline.
    if (waits[1].ready) wake_.Drain();
  }
}

std::string FakeFtpServer::Describe(const Step& step) {
  switch (step.kind) {
    case Kind::Reply:
      // Shows only the first line of a reply. Raw text without '\r' is shown whole, because find
      // then returns npos.
      return "Reply(\"" + step.text.substr(0, step.text.find('\r')) + "\")";
    case Kind::Expect:
      return "Expect(\"" + step.text + "\")";
    case Kind::CloseControl:
      return "CloseControl()";
    case Kind::Pause:
      return "Pause(" + step.text + " ms)";
    case Kind::AcceptData:
      return "AcceptData()";
    case Kind::ConnectData:
      return "ConnectData()";
    case Kind::SendData:
      return "SendData(" + std::to_string(step.text.size()) + " bytes)";
    case Kind::ReceiveData:
      return "ReceiveData()";
    case Kind::CloseData:
      return "CloseData()";
    case Kind::ResetData:
      return "ResetData()";
  }
  return "?";
}

bool FakeFtpServer::Matches(std::string_view pattern, std::string_view text) {
  // Glob matching with '*' only; backtracks to the last star.
  size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // The star first stands for nothing, and resume remembers where its run of text began.
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and matching resumes behind it. For
      // "A*C" on "ABCC" the star grows from nothing to "B" and then "BC", after which the final C
      // fits.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Only stars may be left once the text is used up: "QUIT*" matches "QUIT", but "PASS *" does not
  // match "PASS" because its space is left over.
  return p == pattern.size();
}

}  // namespace vlk::test
