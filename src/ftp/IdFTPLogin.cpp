// Login: the TLS prologue, the user/password/account sequence of each FTP
// proxy type, one-time passwords, the scrambled login and the epilogue.
//
// The password (and a proxy password) only ever goes onto the wire: reply
// errors carry the server's text, and no status report names the commands.
#include "ftp/IdFTP.h"
#include "hash/IdFIPS.h"
#include "hash/IdOTPCalculator.h"
// The HTTP-tunnel proxy type is refused with the SOCKS client's error for a
// command it does not carry.
#include "proxy/IdSocks.h"

namespace vlk {

namespace {
// Reply codes each login step accepts; 331 asks for a password and 332 for an account, so the
// callers compare the returned code with these to choose the next command.
const std::vector<int16_t> kUserList{230, 232, 331};
const std::vector<int16_t> kProxyUserList{230, 331};
const std::vector<int16_t> kPasswordList{230, 332};
const std::vector<int16_t> kFirewallPasswordList{230, 232, 202, 332};
const std::vector<int16_t> kFirewallAccountList{230, 232, 332};
const std::vector<int16_t> kAccountList{202, 230, 500};

// Tried in this order when FAUTHCmd is tAuto; otherwise FAUTHCmd - 1 is the index, so a value of 1
// picks "TLS". The order must match the enumeration.
const char16_t* const kAuthWords[] = {u"TLS", u"SSL", u"TLS-C", u"TLS-P"};

}  // namespace

// The order matters: AUTH and the handshake come before USER and PASS, so that a negotiated TLS
// session covers the credentials, and the epilogue needs the final login reply to be still the
// last one.
void TIdFTP::Login() {
  LoginTLSPrologue();
  LoginUserSequence();
  LoginEpilogue();
}

void TIdFTP::LoginTLSPrologue() {
  // Cleared first so that nothing carries over from an earlier session. It is set only once
  // StartTLSHandshake returns, so a handshake that throws leaves it false.
  FNegotiated.UsingSFTP = false;
  if (FUseTLS == utUseRequireTLS || FUseTLS == utUseExplicitTLS) {
    if (FAUTHCmd != tAuto) {
      int16_t code = SendCmd(String(u"AUTH ") + kAuthWords[FAUTHCmd - 1]);
      if (code == 234 || code == 334) {
        StartTLSHandshake();
        FNegotiated.UsingSFTP = true;
      } else {
        ProcessTLSNegCmdFailure();
      }
    } else {
      for (const char16_t* word : kAuthWords) {
        int16_t code = SendCmd(String(u"AUTH ") + word);
        if (code == 234 || code == 334) {
          StartTLSHandshake();
          FNegotiated.UsingSFTP = true;
          break;
        }
        // A refusal of 500 or above moves on to the next word, for example from "TLS" to "SSL".
        // Another code, such as 421, ends the search as a failure.
        if (code >= 500 && code <= 999) continue;
        ProcessTLSNegCmdFailure();
        break;
      }
    }
  }
  if (!FNegotiated.UsingSFTP) ProcessTLSNotAvail();
}

String TIdFTP::LoginHost() const { return LoginHostDesignation(Host(), Port()); }

// Takes the last reply as the prompt, so it must run after USER is answered and before another
// command replaces that reply.
String TIdFTP::GetLoginPassword() { return GetLoginPassword(LastCmdResult()->Text().Text()); }

// Returns the six-word key computed from the challenge and FPassword, or FPassword itself when the
// prompt holds no challenge or no key can be generated from it.
String TIdFTP::GetLoginPassword(const String& APrompt) {
  if (HasOTPChallenge(APrompt)) {
    String key;
    if (TIdOTPCalculator::GenerateSixWordKey(APrompt, FPassword, key)) return key;
  }
  return FPassword;
}

void TIdFTP::SendAccount() {
  TIdReply* last = LastCmdResult();
  // Code 332 demands an account outright. A reply that merely contains "ACCOUNT", in capitals,
  // counts only when an account is already set, so a chance mention does not trigger the event or
  // an error.
  bool needed =
      last->NumericCode() == 332 || (last->Text().Text().find(u"ACCOUNT") != String::npos && !FAccount.empty());
  if (!needed) return;
  if (FAccount.empty() && FOnNeedAccount) FOnNeedAccount(this, FAccount);
  // With no account even after the event, the server's last reply is raised as the error instead
  // of sending an empty ACCT.
  if (FAccount.empty()) RaiseExceptionForLastCmdResult();
  SendCmd(u"ACCT " + FAccount, kAccountList);
}

void TIdFTP::SendStandardUser() {
  if (SendCmd(u"USER " + FUsername, kUserList) == 331) {
    SendCmd(u"PASS " + GetLoginPassword(), kPasswordList);
    SendAccount();
  }
}

// The key must have exactly four characters, FIPS mode must be off, and the greeting must yield
// the server key that ScrambledLoginCommand then needs.
bool TIdFTP::ScrambledLoginApplies(uint32_t& VServerKey) {
  // Without a configured key the scrambled form cannot be built, so the
  // standard sequence is used for these servers as for any other.
  if (FScrambledLoginKey.size() != 4) return false;
  if (FIPSModeQuery && FIPSModeQuery()) return false;
  return ScrambledLoginServerKey(Greeting()->Text().Text(), VServerKey);
}

String TIdFTP::ScrambledLoginCommand(uint32_t AServerKey) {
  String plain = FUsername + u":" + GetLoginPassword();
  TIdBytes bytes = DefaultTextEncoding()->GetBytes(plain);
  String scrambled = ScrambleLoginBytes(bytes, FScrambledLoginKey, AServerKey);
  // Leave no copy of the clear bytes behind in freed memory.
  std::fill(bytes.begin(), bytes.end(), 0);
  std::fill(plain.begin(), plain.end(), u'\0');
  return u"XAUT 2 " + scrambled;
}

void TIdFTP::LoginUserSequence() {
  switch (FProxySettings->ProxyType()) {
    case fpcmNone:
      LoginDirect();
      break;
    case fpcmUserSite:
      LoginToProxy(false, TIdReplyCodes{230}, true);
      LoginAsUserAtHost();
      break;
    case fpcmSite:
      LoginToProxy(false, TIdReplyCodes{230}, false);
      SendCmd(u"SITE " + LoginHost());
      SendStandardUser();
      break;
    case fpcmOpen:
      LoginToProxy(true, kPasswordList, true);
      SendCmd(u"OPEN " + LoginHost());
      SendStandardUser();
      break;
    case fpcmUserPass:
      LoginWithProxyInUserName();
      break;
    case fpcmTransparent:
      LoginToProxy(false, kPasswordList, false);
      SendStandardUser();
      break;
    case fpcmUserHostFireWallID:
      LoginThroughFirewall();
      break;
    case fpcmNovellBorder:
      LoginThroughNovellBorder();
      break;
    case fpcmHttpProxyWithFtp:
      throw EIdSocksServerCommandError(RSSocksServerCommandError);
    case fpcmCustomProxy:
      // The handler takes the place of the whole user sequence; LoginEpilogue still runs after it
      // returns.
      if (!FOnCustomFTPProxy) throw EIdFTPOnCustomFTPProxyRequired(RSFTPOnCustomFTPProxyRequired);
      FOnCustomFTPProxy(this);
      break;
  }
}

void TIdFTP::LoginDirect() {
  uint32_t serverKey = 0;
  if (ScrambledLoginApplies(serverKey)) {
    if (SendCmd(ScrambledLoginCommand(serverKey), kUserList) == 331) SendAccount();
  } else {
    SendStandardUser();
  }
}

// AUserPassword selects the FTP session's password instead of the proxy's own. An empty proxy user
// name skips the proxy login altogether, and a 230 to USER ends it without PASS or ACCT.
void TIdFTP::LoginToProxy(bool AUserPassword, const TIdReplyCodes& APasswordReplies, bool AThenAccount) {
  const TIdFtpProxySettings& proxy = *FProxySettings;
  if (proxy.UserName().empty()) return;
  if (SendCmd(u"USER " + proxy.UserName(), kProxyUserList) != 331) return;
  // The password is chosen after USER: its reply may hold a one-time
  // password challenge.
  SendCmd(u"PASS " + (AUserPassword ? GetLoginPassword() : proxy.Password()), APasswordReplies);
  if (AThenAccount) SendAccount();
}

void TIdFTP::LoginAsUserAtHost() {
  if (SendCmd(u"USER " + FUsername + u"@" + LoginHost(), kUserList) != 331) return;
  SendCmd(u"PASS " + GetLoginPassword(), kProxyUserList);
  SendAccount();
}

void TIdFTP::LoginWithProxyInUserName() {
  const TIdFtpProxySettings& proxy = *FProxySettings;
  if (SendCmd(Format(u"USER %s@%s@%s", {FUsername, proxy.UserName(), LoginHost()}), kUserList) != 331) return;
  if (proxy.Password().empty()) {
    SendCmd(u"PASS " + GetLoginPassword(), kPasswordList);
  } else {
    SendCmd(u"PASS " + GetLoginPassword() + u"@" + proxy.Password(), kPasswordList);
  }
  SendAccount();
}

void TIdFTP::LoginThroughFirewall() {
  const TIdFtpProxySettings& proxy = *FProxySettings;
  // Trim removes the trailing space left when the proxy has no user name.
  if (SendCmd(Trim(u"USER " + FUsername + u"@" + LoginHost() + u" " + proxy.UserName()), kProxyUserList) != 331) return;
  // Only 332 leads on to ACCT, which here carries the proxy password; SendAccount afterwards
  // handles a further request for the user's own account.
  if (SendCmd(u"PASS " + GetLoginPassword(), kFirewallPasswordList) != 332) return;
  SendCmd(u"ACCT " + proxy.Password(), kFirewallAccountList);
  SendAccount();
}

void TIdFTP::LoginThroughNovellBorder() {
  const TIdFtpProxySettings& proxy = *FProxySettings;
  // Proxy user, FTP user and host are joined with "$", as in "USER bob$anna$host", and PASS then
  // repeats the proxy user before the password.
  if (SendCmd(Trim(u"USER " + proxy.UserName() + u"$" + FUsername + u"$" + LoginHost()), kProxyUserList) != 331) return;
  if (SendCmd(u"PASS " + proxy.UserName() + u"$" + GetLoginPassword(), kFirewallPasswordList) == 332) SendAccount();
}

void TIdFTP::LoginEpilogue() {
  // Copied before FEAT and TYPE are sent, since their replies replace the last command result.
  FLoginMsg->Assign(LastCmdResult());
  if (FOnBannerAfterLogin) FOnBannerAfterLogin(this, FLoginMsg->FormattedReply().Text());
  if (FAutoIssueFEAT) SendFeatureQuery();
  SendTypeCommand(FTransferType);
}

}  // namespace vlk
