// The checks before a site-to-site copy, as a table: which pair of sessions
// fails with which exception and text, and when the secure path is taken.
#include <gtest/gtest.h>

#include <functional>

#include "ftp/IdFTPSiteToSite.h"

namespace vlk {
namespace {

TEST(SiteToSiteChecks, Table) {
  // The sessions hold only pointers to these lists, so the lists must outlive the table of cases.
  const TStringList none;
  const TStringList sscn{u"SSCN"};
  const TStringList cpsv{u"CPSV"};
  using Session = TIdFTPSiteToSiteSession;
  // Secure is compared only in rows that pass; where Error is set, the call raises and returns
  // nothing.
  struct Case {
    const char* Name;
    Session Sender, Recipient;
    bool RecipientPassive;
    const char16_t* Error;  // nullptr: passes
    bool Secure;
  };
  // Each session starts from the defaults and changes only what its row is about.
  auto s = [](std::function<void(Session&)> AChange) {
    Session x;
    AChange(x);
    return x;
  };
  const Session plain;
  // The passive side is the one that must not be fast-tracked: the same recipient fails when it is
  // passive and passes when the sender is. CPSV likewise counts on the passive side, while SSCN on
  // the sender alone is enough.
  const Case cases[] = {
      {"plain pair", plain, plain, true, nullptr, false},
      {"recipient fast-tracked, recipient passive", plain, s([](Session& x) { x.UsingNATFastTrack = true; }), true,
       u"No Site to Site transfers are permitted with a FTP NAT fastracked connection.", false},
      {"recipient fast-tracked, sender passive", plain, s([](Session& x) { x.UsingNATFastTrack = true; }), false,
       nullptr, false},
      {"sender fast-tracked, sender passive", s([](Session& x) { x.UsingNATFastTrack = true; }), plain, false,
       u"No Site to Site transfers are permitted with a FTP NAT fastracked connection.", false},
      {"IPv4 and IPv6", plain, s([](Session& x) { x.IPVersion = Id_IPv6; }), true,
       u"Transport protocols must be the same.", false},
      {"stream and deflate", s([](Session& x) { x.TransferMode = dmDeflate; }), plain, true,
       u"Transfer modes must be the same.", false},
      {"TLS on one side", s([](Session& x) { x.UsingSFTP = true; }), plain, true,
       u"Can't use dataprotection on site to site transfer.", false},
      {"TLS, no SSCN, passive side without CPSV", s([&](Session& x) {
         x.UsingSFTP = true;
         // CPSV on the sender does not help, because the recipient is the passive side and offers
         // nothing.
         x.Capabilities = &cpsv;
       }),
       s([&](Session& x) {
         x.UsingSFTP = true;
         x.Capabilities = &none;
       }),
       true, u"SSCN is not supported on both servers.", true},
      {"TLS, passive side offers CPSV", s([&](Session& x) { x.UsingSFTP = true; }), s([&](Session& x) {
         x.UsingSFTP = true;
         x.Capabilities = &cpsv;
       }),
       true, nullptr, true},
      {"TLS, sender offers SSCN", s([&](Session& x) {
         x.UsingSFTP = true;
         x.Capabilities = &sscn;
       }),
       s([&](Session& x) { x.UsingSFTP = true; }), true, nullptr, true},
      {"TLS over IPv6 needs neither", s([&](Session& x) {
         x.UsingSFTP = true;
         // With IPv6 on both sides the pair passes although neither session is given SSCN or CPSV,
         // and the secure path is still reported.
         x.IPVersion = Id_IPv6;
       }),
       s([&](Session& x) {
         x.UsingSFTP = true;
         x.IPVersion = Id_IPv6;
       }),
       true, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Error == nullptr) {
      EXPECT_EQ(CheckSiteToSiteSessions(c.Sender, c.Recipient, c.RecipientPassive), c.Secure);
      continue;
    }
    try {
      CheckSiteToSiteSessions(c.Sender, c.Recipient, c.RecipientPassive);
      // ADD_FAILURE records the miss and lets the remaining rows run, where FAIL would leave the
      // test.
      ADD_FAILURE() << "no exception";
    } catch (const EIdFTPSiteToSiteTransfer& e) {
      EXPECT_EQ(e.Message(), c.Error);
    }
  }
}

TEST(SiteToSiteChecks, ExceptionClasses) {
  TIdFTPSiteToSiteSession a, b;
  b.IPVersion = Id_IPv6;
  EXPECT_THROW(CheckSiteToSiteSessions(a, b, true), EIdFTPSToSIPProtoMustBeSame);
  // Back to the defaults, so that each check meets a single difference; a leftover IPv6 could
  // raise its own error in place of the expected one.
  b = {};
  b.TransferMode = dmDeflate;
  EXPECT_THROW(CheckSiteToSiteSessions(a, b, true), EIdFTPSToSTransModesMustBeSame);
  b = {};
  b.UsingSFTP = true;
  EXPECT_THROW(CheckSiteToSiteSessions(a, b, true), EIdFTPSToSNoDataProtection);
  b = {};
  b.UsingNATFastTrack = true;
  EXPECT_THROW(CheckSiteToSiteSessions(a, b, true), EIdFTPSToSNATFastTrack);
  // EXPECT_THROW also accepts derived classes, so this shows that a caller can catch the specific
  // error through EIdFTPException.
  EXPECT_THROW(CheckSiteToSiteSessions(a, b, true), EIdFTPException);
}

}  // namespace
}  // namespace vlk
