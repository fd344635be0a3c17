// A TIdFTP client wired to the scripted fake server, with the standard
// session opening scripted, so each test writes only the part it is about.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ftp/IdFTP.h"
#include "stack/IdStack.h"
#include "support/FakeFtpServer.h"

namespace vlk::test {

// One command the server expects and the reply lines it gives ('\n' between
// lines).
struct ScriptStep {
  std::string expect;
  std::string reply;
};
using Script = std::vector<ScriptStep>;

inline void AddSteps(FakeFtpServer& AServer, const Script& ASteps) {
  for (const auto& s : ASteps) AServer.Expect(s.expect, s.reply);
}

struct FtpSession {
  FakeFtpServer server;
  std::unique_ptr<TIdFTP> ftp = Create<TIdFTP>();

  FtpSession() {
    server.SetStepTimeout(std::chrono::seconds(5));
    ftp->SetHost(u"127.0.0.1");
    ftp->SetPort(server.Port());
    ftp->SetUsername(u"user");
    ftp->SetPassword(u"secret");
    ftp->SetReadTimeout(5000);
  }

  // Greeting, HOST (refused), USER, PASS, FEAT with AFeat, [ALoginExtra],
  // TYPE, SYST, [ASystExtra], TYPE: what Connect sends with the defaults.
  void ScriptOpening(std::string_view AFeat = "500 FEAT not understood", const Script& ALoginExtra = {},
                     const Script& ASystExtra = {}, std::string_view AGreeting = "220 Fake FTP ready",
                     std::string_view AType = "A") {
    server.Reply(AGreeting);
    server.Expect("HOST [127.0.0.1]", "500 HOST not understood");
    server.Expect("USER user", "331 Password required");
    server.Expect("PASS secret", "230 Logged in");
    server.Expect("FEAT", AFeat);
    AddSteps(server, ALoginExtra);
    std::string type = "TYPE " + std::string(AType);
    server.Expect(type, "200 Type set");
    server.Expect("SYST", "215 UNIX Type: L8");
    AddSteps(server, ASystExtra);
    server.Expect(type, "200 Type set");
  }

  void Open(std::string_view AFeat = "500 FEAT not understood") {
    ScriptOpening(AFeat);
    ftp->Connect();
  }

  // The commands after the opening steps (the first N are skipped).
  std::vector<std::string> CommandsAfter(size_t ASkip) const {
    auto all = server.Commands();
    if (all.size() <= ASkip) return {};
    return {all.begin() + static_cast<std::ptrdiff_t>(ASkip), all.end()};
  }
};

// Runs AAction and describes its outcome as "ok", "ClassName code" for a
// reply or socket error, or "ClassName: message".
template <typename F>
std::string Outcome(F&& AAction) {
  try {
    AAction();
    return "ok";
  } catch (const EIdReplyRFCError& e) {
    return StringToUtf8(e.ClassName()) + " " + std::to_string(e.ErrorCode());
  } catch (const EIdSocketError& e) {
    return "EIdSocketError " + std::to_string(e.LastError());
  } catch (const Exception& e) {
    return StringToUtf8(e.ClassName()) + ": " + StringToUtf8(e.Message());
  }
}

}  // namespace vlk::test
