#include "ftp/IdFTPSiteToSite.h"

#include "ftp/IdFTP.h"

namespace vlk {

namespace {

bool Offers(const TIdFTPSiteToSiteSession& ASession, const String& ACmd) {
  return ASession.Capabilities != nullptr && CapabilitiesHave(*ASession.Capabilities, ACmd);
}

}  // namespace

bool CheckSiteToSiteSessions(const TIdFTPSiteToSiteSession& ASender, const TIdFTPSiteToSiteSession& ARecipient,
                             bool ARecipientPassive) {
  const TIdFTPSiteToSiteSession& passive = ARecipientPassive ? ARecipient : ASender;
  if (passive.UsingNATFastTrack) throw EIdFTPSToSNATFastTrack(RSFTPNoSToSWithNATFastTrack);
  if (ASender.IPVersion != ARecipient.IPVersion) throw EIdFTPSToSIPProtoMustBeSame(RSFTPSToSProtocolsMustBeSame);
  if (ASender.TransferMode != ARecipient.TransferMode)
    throw EIdFTPSToSTransModesMustBeSame(RSFTPSToSTransferModesMustBeSame);
  if (ASender.UsingSFTP != ARecipient.UsingSFTP) throw EIdFTPSToSNoDataProtection(RSFTPSToSNoDataProtection);
  const bool secure = ASender.UsingSFTP && ARecipient.UsingSFTP;
  if (secure && !Offers(ASender, u"SSCN") && !Offers(ARecipient, u"SSCN") && ARecipient.IPVersion == Id_IPv4 &&
      !Offers(passive, u"CPSV"))
    throw EIdFTPSToSNATFastTrack(RSFTPSToSSSCNNotEnabled);
  return secure;
}

// ---------------------------------------------------------------------------
// TIdFTP members

namespace {

TIdFTPSiteToSiteSession SessionOf(TIdFTP& AFTP) {
  TIdFTPSiteToSiteSession s;
  s.UsingNATFastTrack = AFTP.UsingNATFastTrack();
  s.IPVersion = AFTP.IPVersion();
  s.TransferMode = AFTP.CurrentTransferMode();
  s.UsingSFTP = AFTP.UsingSFTP();
  s.Capabilities = &AFTP.Capabilities();
  return s;
}

}  // namespace

void TIdFTP::SiteToSiteUpload(TIdFTP* AToSite, const String& ASourceFile, const String& ADestFile) {
  if (CheckSiteToSitePair(this, AToSite, true))
    RunSecureSiteToSite(this, AToSite, true, ADestFile, ASourceFile);
  else
    RunPlainSiteToSite(this, AToSite, true, ADestFile, ASourceFile);
}

void TIdFTP::SiteToSiteDownload(TIdFTP* AFromSite, const String& ASourceFile, const String& ADestFile) {
  if (CheckSiteToSitePair(AFromSite, this, true))
    RunSecureSiteToSite(AFromSite, this, false, ADestFile, ASourceFile);
  else
    RunPlainSiteToSite(AFromSite, this, false, ADestFile, ASourceFile);
}

bool TIdFTP::CheckSiteToSitePair(TIdFTP* ASender, TIdFTP* ARecipient, bool ARecipientPassive) {
  if (ASender == nullptr || ARecipient == nullptr)
    throw EIdFTPSiteToSiteTransfer(u"Site to site transfers need two sessions.");
  return CheckSiteToSiteSessions(SessionOf(*ASender), SessionOf(*ARecipient), ARecipientPassive);
}

void TIdFTP::RunPlainSiteToSite(TIdFTP* ASender, TIdFTP* ARecipient, bool ARecipientPassive,
                                const String& ADestFile, const String& ASourceFile) {
  NegotiateSiteToSiteDataPort(ASender, ARecipient, ARecipientPassive);
  ExchangeSiteToSiteCommands(ASender, ARecipient, ADestFile, ASourceFile);
}

void TIdFTP::RunSecureSiteToSite(TIdFTP* ASender, TIdFTP* ARecipient, bool ARecipientPassive,
                                 const String& ADestFile, const String& ASourceFile) {
  // With SSCN one server runs as the TLS client of the data connection and
  // the other as its server; the data port is still negotiated as usual,
  // since without it there is no data connection at all.
  if (ASender->SwitchSSCNOn()) {
    ARecipient->SwitchSSCNOff();
    NegotiateSiteToSiteDataPort(ASender, ARecipient, ARecipientPassive);
  } else if (ARecipient->SwitchSSCNOn()) {
    ASender->SwitchSSCNOff();
    NegotiateSiteToSiteDataPort(ASender, ARecipient, ARecipientPassive);
  } else if (ARecipient->IPVersion() == Id_IPv4) {
    TIdFTP* passive = ARecipientPassive ? ARecipient : ASender;
    TIdFTP* active = ARecipientPassive ? ASender : ARecipient;
    String ip;
    uint16_t port = 0;
    passive->RequestCPSVAddress(ip, port);
    active->SendPortCommand(ip, port);
  }
  ExchangeSiteToSiteCommands(ASender, ARecipient, ADestFile, ASourceFile);
}

void TIdFTP::NegotiateSiteToSiteDataPort(TIdFTP* ASender, TIdFTP* ARecipient, bool ARecipientPassive) {
  TIdFTP* passive = ARecipientPassive ? ARecipient : ASender;
  TIdFTP* active = ARecipientPassive ? ASender : ARecipient;
  String ip;
  uint16_t port = 0;
  if (passive->UsingExtDataPort())
    passive->RequestEPSVAddress(ip, port);
  else
    passive->RequestPASVAddress(ip, port);
  if (active->UsingExtDataPort())
    active->SendEprtCommand(ip, port, passive->IPVersion());
  else
    active->SendPortCommand(ip, port);
}

void TIdFTP::ExchangeSiteToSiteCommands(TIdFTP* ASender, TIdFTP* ARecipient, const String& ADestFile,
                                        const String& ASourceFile) {
  ARecipient->SendCmd(u"STOR " + (ADestFile.empty() ? ASourceFile : ADestFile), TIdReplyCodes{110, 125, 150});
  try {
    ASender->SendCmd(u"RETR " + ASourceFile, TIdReplyCodes{110, 125, 150});
  } catch (...) {
    ARecipient->Abort();
    throw;
  }
  ARecipient->GetInternalResponse();
  ASender->GetInternalResponse();
  ARecipient->CheckResponse(static_cast<int16_t>(ARecipient->LastCmdResult()->NumericCode()),
                            TIdReplyCodes{225, 226, 250});
  ASender->CheckResponse(static_cast<int16_t>(ASender->LastCmdResult()->NumericCode()), TIdReplyCodes{225, 226, 250});
}

bool TIdFTP::SwitchSSCNOn() {
  if (!FUsingSFTP || FDataPortProtection != ftpdpsPrivate) return false;
  // Only a server that announces SSCN understands it.
  if (!IsExtSupported(u"SSCN")) return false;
  if (!FSSCNOn) {
    SendCmd(u"SSCN ON", TIdReplyCodes{200});
    FSSCNOn = true;
  }
  return true;
}

}  // namespace vlk
