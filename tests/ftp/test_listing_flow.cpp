// Listing, verification and site-to-site operations of the FTP client against
// the scripted server: the commands sent, the listing kept and parsed, the
// events, and the failures.
#include <gtest/gtest.h>

#include "ftp/FtpSession.h"
#include "ftp/IdFTPSiteToSite.h"

namespace vlk::test {
namespace {

// FEAT reply for the tests that need MLST, XCRC or COMB. "211-" opens the multi-line reply, each
// feature line starts with a space, and "211 " closes it.
const char* kMLSFeat = "211-Features:\n MLST type*;size*;modify*;\n XCRC\n COMB\n211 End";

TEST(FtpListing, NameListInASCIIAndBack) {
  FtpSession s;
  s.ftp->SetTransferType(ftBinary);
  s.ScriptOpening(kMLSFeat, {}, {}, "220 Fake FTP ready", "I");
  s.ftp->Connect();
  s.ftp->SetPassive(true);
  std::vector<std::string> events;
  s.ftp->SetOnRetrievedDir([&](TObject*) { events.push_back("retrieved"); });
  s.ftp->SetOnDirParseStart([&](TObject*) { events.push_back("start"); });
  s.ftp->SetOnDirParseEnd([&](TObject*) { events.push_back("end"); });
  s.server.Expect("TYPE A", "200 ok").Expect("PASV", s.server.PasvReply()).AcceptData();
  // Four lines, the third of them empty. The raw listing keeps all four, while the parsed one
  // drops the empty line and has three items.
  s.server.Expect("NLST", "150 ok").SendData("README.TXT\r\nReadMe.txt\r\n\r\nsub\r\n").CloseData();
  s.server.Reply("226 done").Expect("TYPE I", "200 ok");
  TStringList dest;
  // A leftover entry shows that List replaces the contents of dest: had it appended, the count
  // below would be 5, not 4.
  dest.Add(u"old");
  s.ftp->List(&dest, u"", false);
  EXPECT_TRUE(s.server.WaitUntilScriptDone());
  EXPECT_EQ(dest.Count(), 4);
  EXPECT_EQ(s.ftp->ListResult().Count(), 4);
  EXPECT_FALSE(s.ftp->ListResult().Details());
  EXPECT_FALSE(s.ftp->ListResult().UsedMLS());
  EXPECT_EQ(s.ftp->TransferType(), ftBinary);
  // No parse event yet: fetching the listing only stores the raw lines.
  EXPECT_EQ(events, (std::vector<std::string>{"retrieved"}));

  TIdFTPListItems* items = s.ftp->DirectoryListing();
  ASSERT_EQ(items->Count(), 3);
  // A name wholly in upper case is lowered for local use, so README.TXT becomes readme.txt. The
  // mixed-case ReadMe.txt stays as it is.
  EXPECT_EQ(items->Items(0)->LocalFileName(), u"readme.txt");
  EXPECT_EQ(items->Items(1)->LocalFileName(), u"ReadMe.txt");
  EXPECT_EQ(s.ftp->DirFormat(), u"NLST");
  EXPECT_EQ(s.ftp->ListParserClass(), TIdFTPLPNList::Instance());
  // The getter and the build each announce the start.
  EXPECT_EQ(events, (std::vector<std::string>{"retrieved", "start", "start", "end"}));
  // A second call returns the same list and raises no further events, so the parse runs once per
  // listing.
  EXPECT_EQ(s.ftp->DirectoryListing(), items);
  EXPECT_EQ(events.size(), 4u);
}

// Here the client is binary too, yet no TYPE command is scripted around MLSD, so sending one would
// break the script.
TEST(FtpListing, DetailsUseMLSDWithoutTypeCommands) {
  FtpSession s;
  s.ftp->SetTransferType(ftBinary);
  s.ScriptOpening(kMLSFeat, {}, {}, "220 Fake FTP ready", "I");
  s.ftp->Connect();
  ASSERT_TRUE(s.ftp->CanUseMLS());
  s.ftp->SetPassive(true);
  s.server.Expect("PASV", s.server.PasvReply()).AcceptData().Expect("MLSD pub", "150 ok");
  // The literal is split before "e.txt" because a hex escape takes every hex digit that follows
  // it, and "e" is one.
  s.server
      .SendData(
          "type=cdir; .\r\ntype=file;size=10;modify=20210610102345; gr\xc3\xbc\xc3\x9f"
          "e.txt\r\n")
      .CloseData()
      .Reply("226 done");
  bool supplied = false;
  // The handler supplies the list object through the reference parameter. release() gives up
  // ownership here, so the list must be freed by whoever receives it.
  s.ftp->SetOnCreateFTPList([&](TObject*, TIdFTPListItems*& VList) {
    VList = Create<TIdFTPListItems>().release();
    supplied = true;
  });
  s.ftp->List(u"pub", true);
  EXPECT_TRUE(s.server.WaitUntilScriptDone());
  EXPECT_TRUE(s.ftp->ListResult().UsedMLS());
  EXPECT_EQ(s.ftp->DirFormat(), u"MLST");
  TIdFTPListItems* items = s.ftp->DirectoryListing();
  EXPECT_TRUE(supplied);
  // The cdir entry for "." is not filtered out: it comes first, as a directory, and the file is
  // item 1.
  ASSERT_EQ(items->Count(), 2);
  EXPECT_EQ(items->Items(0)->ItemType(), ditDirectory);
  EXPECT_EQ(items->Items(1)->FileName(), Utf8ToString("grüße.txt"));
  EXPECT_EQ(items->Items(1)->Size(), 10);
}

// LIST output of each detailed form through the client: decoded with the
// session's encoding, detected, and parsed into DirectoryListing.
TEST(FtpListing, DetailedListingsOfEachForm) {
  // Feat sets the encoding of the session and Data holds raw bytes in that encoding. Format is
  // compared with both DirFormat and the ident of the chosen parser.
  struct Case {
    const char* What;
    const char* Feat;
    const char* Data;
    const char16_t* Format;
    std::vector<std::string> Names;  // UTF-8
  };
  // The same name arrives as c3 bc c3 9f in the UTF-8 session and as fc df in the 8-bit one, and
  // both must decode alike. The "total 8" line yields no item, and "link -> data.bin" yields just
  // "link".
  const Case cases[] = {
      {"Unix, UTF-8 session",
       "211-Features:\n UTF8\n211 End",
       "total 8\r\n-rw-r--r--   1 0  0  6 Mar  4  2019 gr\xc3\xbc\xc3\x9f"
       "e.txt\r\nlrwxrwxrwx   1 0  0  8 Mar  4  2019 link -> data.bin\r\n",
       u"Unix",
       {"grüße.txt", "link"}},
      {"Unix, 8-bit session",
       "500 FEAT not understood",
       "-rw-r--r--   1 0  0  6 Mar  4  2019 gr\xfc\xdf"
       "e.txt\r\n",
       u"Unix",
       {"grüße.txt"}},
      {"Windows",
       "500 FEAT not understood",
       "10-23-20  03:15PM       <DIR>          aspnet_client\r\n10-23-20  03:15PM                  689 "
       "iisstart.htm\r\n",
       u"Windows",
       {"aspnet_client", "iisstart.htm"}},
      {"EPLF",
       "500 FEAT not understood",
       "+i8388621.29609,m824255902,/,\tdev\r\n+r,s280,\tnotes\r\n",
       u"EPLF",
       {"dev", "notes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    // A fresh session for each case keeps the encoding and the detected format of one case out of
    // the next.
    FtpSession s;
    s.Open(c.Feat);
    s.ftp->SetPassive(true);
    s.server.Expect("PASV", s.server.PasvReply()).AcceptData().Expect("LIST", "150 ok");
    s.server.SendData(c.Data).CloseData().Reply("226 done");
    s.ftp->List();
    EXPECT_TRUE(s.server.WaitUntilScriptDone());
    TIdFTPListItems* items = s.ftp->DirectoryListing();
    EXPECT_EQ(s.ftp->DirFormat(), c.Format);
    // This has to stop the test, since the next line dereferences the parser class.
    ASSERT_NE(s.ftp->ListParserClass(), nullptr);
    EXPECT_EQ(s.ftp->ListParserClass()->GetIdent(), c.Format);
    std::vector<std::string> names;
    for (int32_t i = 0; i < items->Count(); ++i) names.push_back(StringToUtf8(items->Items(i)->FileName()));
    EXPECT_EQ(names, c.Names);
  }
}

TEST(FtpListing, DetailedListNobodyReadsAndRefusedListing) {
  FtpSession s;
  s.Open();
  s.ftp->SetPassive(true);
  s.server.Expect("PASV", s.server.PasvReply()).AcceptData().Expect("LIST", "150 ok");
  // A line that fits none of the parsers, so detection fails when the listing is first read, not
  // in List.
  s.server.SendData("f 5 bytes, written Jan 1\r\n").CloseData().Reply("226 done");
  s.ftp->List();
  int ends = 0;
  s.ftp->SetOnDirParseEnd([&](TObject*) { ++ends; });
  // Outcome turns a call into text: "ok" if nothing is thrown, otherwise the exception class with
  // its message, or with the reply code for EIdReplyRFCError.
  EXPECT_EQ(Outcome([&] { s.ftp->DirectoryListing(); }),
            "EIdFTPListParseError: No FTP list parsers have been registered.");
  // The end event is raised even though the parse threw, so start and end handlers stay paired.
  EXPECT_EQ(ends, 1);
  // The failure is reported once. The next call returns an empty list without throwing, and the
  // raw line is still there.
  EXPECT_EQ(s.ftp->DirectoryListing()->Count(), 0);
  EXPECT_EQ(s.ftp->ListResult().Count(), 1);

  // A refused listing keeps the previous one.
  s.server.Expect("PASV", s.server.PasvReply()).AcceptData().Expect("NLST x", "550 no such file").CloseData();
  EXPECT_EQ(Outcome([&] { s.ftp->List(u"x", false); }), "EIdReplyRFCError 550");
  EXPECT_EQ(s.ftp->ListResult().Count(), 1);
  // The refused request asked for names only, so a Details flag that is still true must come from
  // the earlier LIST.
  EXPECT_TRUE(s.ftp->ListResult().Details());
}

TEST(FtpListing, SingleEntryWithMLST) {
  FtpSession s;
  s.Open(kMLSFeat);
  // The entry travels in the reply itself, so no PASV or data connection is scripted. The first
  // and last reply lines are dropped, as is the leading space of the middle one.
  s.server.Expect("MLST f.txt", "250-Listing f.txt\n type=file;size=5;unique=u7; f.txt\n250 End");
  TStringList dest;
  TIdFTPListItems items;
  s.ftp->ExtListItem(&dest, &items, u"f.txt");
  ASSERT_EQ(dest.Count(), 1);
  EXPECT_EQ(dest.Strings(0), u"type=file;size=5;unique=u7; f.txt");
  ASSERT_EQ(items.Count(), 1);
  EXPECT_EQ(As<TIdMLSTFTPListItem>(items.Items(0))->UniqueID(), u"u7");
  s.server.Expect("MLST gone", "550 not found");
  EXPECT_EQ(Outcome([&] { s.ftp->ExtListItem(&dest, u"gone"); }), "EIdReplyRFCError 550");
  // dest held one line from the first call. A refused MLST leaves it empty rather than keeping the
  // old entry.
  EXPECT_EQ(dest.Count(), 0);
}

TEST(FtpVerify, CommandsOnTheWire) {
  FtpSession s;
  s.Open(kMLSFeat);
  TMemoryStream local;
  // Writing leaves the stream position at 6. The match below therefore needs the checksum to cover
  // the stream from its start, with 0, 0 meaning the whole of it and adding no range to the
  // command.
  local.WriteBuffer("hello\n", 6);
  EXPECT_TRUE(s.ftp->SupportsVerification());
  // CRC-32 of "hello\n" is 363A3020.
  s.server.Expect("XCRC \"my file.txt\"", "250-Computing CRC32 digest\n250 363a3020");
  EXPECT_TRUE(s.ftp->VerifyFile(&local, u"my file.txt", 0, 0));
  s.server.Expect("XCRC f", "250 00000000");
  EXPECT_FALSE(s.ftp->VerifyFile(&local, u"f", 0, 0));
  s.server.Expect("XCRC f", "550 refused");
  // A refused XCRC counts as "not verified" and does not throw, unlike the refused COMB further
  // down.
  EXPECT_FALSE(s.ftp->VerifyFile(&local, u"f", 0, 0));
  s.server.Expect("XCRC \"a b\" 10 20", "250 1A2B");
  EXPECT_EQ(s.ftp->CRC(u"a b", 10, 20), 0x1A2B);
  s.server.Expect("XCRC \"a\"", "250 not-hex");
  // An answer that is not hexadecimal gives -1, the same value as when no checksum command is
  // offered. Note that CRC quotes even a name without a space, while VerifyFile sends f bare.
  EXPECT_EQ(s.ftp->CRC(u"a"), -1);
  TStringList parts{u"p1", u"p 2"};
  s.server.Expect("COMB \"all\" p1 p 2", "250 ok");
  s.ftp->CombineFiles(u"all", &parts);
  s.server.Expect("COMB \"all\" p1 p 2", "550 refused");
  EXPECT_EQ(Outcome([&] { s.ftp->CombineFiles(u"all", &parts); }), "EIdReplyRFCError 550");
  TStringList none;
  s.ftp->CombineFiles(u"all", &none);  // nothing sent: the script would fail on it
  EXPECT_TRUE(s.server.WaitUntilScriptDone());
  // A missing local file throws, so callers can tell it from a checksum that differs, which
  // returns false.
  EXPECT_THROW(s.ftp->VerifyFile(u"/nonexistent/file.bin"), Exception);
}

// Without the features, CRC returns -1 and CombineFiles returns quietly. Neither sends a command,
// as none is scripted after Open.
TEST(FtpVerify, NothingOfferedMeansNoCRC) {
  FtpSession s;
  s.Open();
  EXPECT_FALSE(s.ftp->SupportsVerification());
  EXPECT_EQ(s.ftp->CRC(u"f"), -1);
  TStringList parts{u"p1"};
  s.ftp->CombineFiles(u"t", &parts);
  EXPECT_TRUE(s.server.WaitUntilScriptDone());
}

// The client only relays the address: the one B gives in its PASV reply goes to A in PORT, here
// port 200 * 256 + 10 = 51210. RETR and STOR then run on separate control connections, and both
// final replies must be read.
TEST(FtpSiteToSite, PlainCopyBetweenTwoServers) {
  FtpSession a, b;
  a.Open();
  b.Open();
  // Upload from A to B: B listens, A connects there.
  b.server.Expect("PASV", "227 Entering Passive Mode (127,0,0,1,200,10)");
  a.server.Expect("PORT 127,0,0,1,200,10", "200 ok");
  a.server.Expect("RETR src.bin", "150 sending").Reply("226 sent");
  b.server.Expect("STOR src.bin", "150 storing").Reply("226 stored");
  a.ftp->SiteToSiteUpload(b.ftp.get(), u"src.bin");
  EXPECT_TRUE(a.server.WaitUntilScriptDone());
  EXPECT_TRUE(b.server.WaitUntilScriptDone());
}

TEST(FtpSiteToSite, RefusedRetrAbortsTheStore) {
  FtpSession a, b;
  a.Open();
  b.Open();
  // Download to B from A: A sends and, as the other side, listens.
  a.server.Expect("PASV", "227 Entering Passive Mode (127,0,0,1,200,11)");
  b.server.Expect("PORT 127,0,0,1,200,11", "200 ok");
  // With the sender listening, STOR goes out first, so B already has a transfer under way when A
  // refuses RETR and it has to be aborted.
  b.server.Expect("STOR dst.bin", "150 storing");
  a.server.Expect("RETR src.bin", "550 no such file");
  // A new port closes the one B's server is connected to (a server that
  // keeps it open would leave B's store waiting on it)...
  a.server.Expect("PASV", "227 Entering Passive Mode (127,0,0,1,200,13)");
  // ...then the store ends and ABOR is answered: both replies are taken.
  b.server.Expect("ABOR", "426 Transfer aborted\n226 Abort successful");
  // The caller sees the 550 that caused the failure, not the 426 from the clean-up.
  EXPECT_EQ(Outcome([&] { b.ftp->SiteToSiteDownload(a.ftp.get(), u"src.bin", u"dst.bin"); }), "EIdReplyRFCError 550");
  // NOOP shows that the session is in step: a reply left unread from the abort would be taken as
  // its answer.
  b.server.Expect("NOOP", "200 ok");
  EXPECT_EQ(Outcome([&] { b.ftp->Noop(); }), "ok");
  EXPECT_TRUE(a.server.WaitUntilScriptDone());
  EXPECT_TRUE(b.server.WaitUntilScriptDone());
}

// When the recipient listens, RETR goes first: real servers answer STOR in
// passive mode only once the data connection is there, and the sender's
// server makes it only when it gets RETR.
TEST(FtpSiteToSite, ToAListeningRecipientRetrGoesFirst) {
  struct Case {
    const char* Name;
    const char* RetrReply;
    const char* StorReply;    // nullptr: STOR is never sent
    const char* AborReplies;  // nullptr: ABOR is never sent
    const char* Outcome;
  };
  // In the first case the 550 to RETR ends everything before STOR. In the second A is already
  // sending when B answers 553, so A's transfer must be ended as well.
  const Case cases[] = {
      {"sender refuses: nothing reaches the recipient", "550 no such file", nullptr, nullptr, "EIdReplyRFCError 550"},
      {"recipient refuses: it drops its port, the sender is aborted", "150 sending", "553 not allowed",
       "426 Connection closed; transfer aborted\n226 Abort successful", "EIdReplyRFCError 553"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FtpSession a, b;
    a.Open();
    b.Open();
    b.server.Expect("PASV", "227 Entering Passive Mode (127,0,0,1,200,12)");
    a.server.Expect("PORT 127,0,0,1,200,12", "200 ok");
    a.server.Expect("RETR src.bin", c.RetrReply);
    if (c.StorReply != nullptr) b.server.Expect("STOR dst.bin", c.StorReply);
    // The second PASV makes B give up port 51212 for 51214. It is scripted only together with
    // ABOR, since both belong to the case where RETR had been accepted.
    if (c.AborReplies != nullptr) b.server.Expect("PASV", "227 Entering Passive Mode (127,0,0,1,200,14)");
    if (c.AborReplies != nullptr) a.server.Expect("ABOR", c.AborReplies);
    EXPECT_EQ(Outcome([&] { a.ftp->SiteToSiteUpload(b.ftp.get(), u"src.bin", u"dst.bin"); }), c.Outcome);
    // Both sessions are in step afterwards.
    a.server.Expect("NOOP", "200 ok");
    b.server.Expect("NOOP", "200 ok");
    EXPECT_EQ(Outcome([&] { a.ftp->Noop(); }), "ok");
    EXPECT_EQ(Outcome([&] { b.ftp->Noop(); }), "ok");
    EXPECT_TRUE(a.server.WaitUntilScriptDone());
    EXPECT_TRUE(b.server.WaitUntilScriptDone());
  }
}

// The protocols are compared before PASV or PORT, so both scripts end with their opening and both
// sessions stay untouched.
TEST(FtpSiteToSite, ChecksFailBeforeAnyCommand) {
  FtpSession a, b;
  a.Open();
  b.Open(kMLSFeat);
  b.ftp->SetIPVersion(Id_IPv6);  // a different protocol on one side
  EXPECT_EQ(Outcome([&] { a.ftp->SiteToSiteUpload(b.ftp.get(), u"f"); }),
            "EIdFTPSToSIPProtoMustBeSame: Transport protocols must be the same.");
  EXPECT_TRUE(a.server.WaitUntilScriptDone());
  EXPECT_TRUE(b.server.WaitUntilScriptDone());
}

}  // namespace
}  // namespace vlk::test
