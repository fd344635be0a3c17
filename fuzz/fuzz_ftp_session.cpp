// A whole FTP control session against a server that says whatever the input
// says: greeting, login (with OTP challenges and account prompts), FEAT and
// the settings that follow from it, then the commands whose replies the
// client reads values from (PWD, SIZE, MDTM, XCRC, STAT, HELP, SITE ZONE
// effects). The server's bytes arrive through a scripted I/O handler in
// pieces of a chosen size; no data connection is ever opened.
//
// Input: byte 0 picks the receive size and login details, byte 1 the kind of
// FTP proxy the login goes through, the rest is the server's side of the conversation. Expected failures: the
// EIdException family (reply errors, the peer closing, an over-long line, OTP errors) and EConvertError where a reply
// value is documented to raise it (a 227 port field or MDTM stamp that is not one). Everything else is a fault.
#include <cstdint>

#include "FuzzSupport.h"
#include "ftp/IdFTP.h"
#include "platform/rtl/Exceptions.h"
#include "support/ScriptedIOHandler.h"

using namespace vlk;

namespace {

template <typename TStep>
void Step(TIdFTP& AFtp, TStep AStep) {
  if (!AFtp.Connected()) return;
  try {
    AStep();
  } catch (const EIdException&) {
  } catch (const EConvertError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  fuzz::TInput in(AData, ASize);
  const uint8_t mode = in.Byte();
  const uint8_t proxy = in.Byte();
  const std::vector<uint8_t> wire = in.Rest();

  auto ftp = Create<TIdFTP>();
  auto* handler = CreateOwned<test::TScriptedIOHandler>(*ftp);
  ftp->SetIOHandler(handler);
  ftp->SetManagedIOHandler(true);
  handler->SetMaxReceive(mode & 7);
  handler->SetMaxLineLength(1024);
  handler->QueueData(wire);
  handler->QueueClose();
  ftp->SetHost(u"127.0.0.1");
  ftp->SetPort(21);
  ftp->SetUsername(u"bob");
  ftp->SetPassword(u"secret");
  ftp->SetAccount((mode & 8) ? u"acct" : u"");
  ftp->SetAutoIssueFEAT((mode & 16) == 0);
  // The login sequences of the FTP proxies and firewalls.
  ftp->ProxySettings().SetProxyType(static_cast<TIdFtpProxyType>(proxy % (fpcmCustomProxy + 1)));
  ftp->ProxySettings().SetHost(u"127.0.0.2");
  ftp->ProxySettings().SetPort(2121);
  ftp->ProxySettings().SetUserName(u"proxyuser");
  ftp->ProxySettings().SetPassword(u"proxysecret");

  try {
    ftp->Connect();
  } catch (const EIdException&) {
    return 0;
  } catch (const EConvertError&) {
    return 0;
  }
  Step(*ftp, [&] { (void)ftp->RetrieveCurrentDir(); });
  Step(*ftp, [&] { (void)ftp->Size(u"readme.txt"); });
  Step(*ftp, [&] { (void)ftp->FileDate(u"readme.txt", (mode & 32) != 0); });
  Step(*ftp, [&] { (void)ftp->IsExtSupported(u"MLST"); });
  Step(*ftp, [&] {
    TStringList facts;
    ftp->ExtractFeatFacts(u"MLST", facts);
  });
  Step(*ftp, [&] { (void)ftp->CRC(u"readme.txt", 0, 0); });
  Step(*ftp, [&] {
    TStringList lines;
    ftp->Status(lines);
  });
  Step(*ftp, [&] {
    TStringList lines;
    ftp->Help(lines);
  });
  Step(*ftp, [&] { ftp->ChangeDir(u"pub"); });
  Step(*ftp, [&] { ftp->Quit(); });
  return 0;
}
