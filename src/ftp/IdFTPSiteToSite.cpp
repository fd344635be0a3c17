#include "ftp/IdFTPSiteToSite.h"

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

}  // namespace vlk
