// Transfers between a file and a data connection that go wrong part-way: a
// reset after some data, a destination that cannot take the data or stops
// growing, a peer that stops reading an upload. Files may travel by another road than
// memory (the system moving the bytes itself), so every case runs with a
// file and with a memory stream, and both must end the same way.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "FtpSession.h"
#include "platform/rtl/Files.h"
#include "support/FileSizeLimit.h"
#include "support/Loopback.h"
#include "support/NothingLeftBehind.h"

namespace vlk {
namespace {

using test::FtpSession;
using test::Outcome;

String TempPath(const char* name) {
  return Utf8ToString(std::string(::testing::TempDir()) + "vlk_faults_" + name + "_" +
                      std::to_string(static_cast<long long>(TickCount32())));
}

// A pattern that shows a lost, doubled or shifted block.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

std::string Contents(TStream& AStream) {
  std::string s(static_cast<size_t>(AStream.Size()), '\0');
  AStream.SetPosition(0);
  AStream.ReadBuffer(s.data(), static_cast<int64_t>(s.size()));
  return s;
}

// A memory stream, or a new file at APath.
std::unique_ptr<TStream> MakeStream(bool AFile, const String& APath) {
  if (AFile) return std::make_unique<TFileStream>(APath, fmCreate);
  return std::make_unique<TMemoryStream>();
}

// Binary, passive, logged in.
void OpenPassiveBinary(FtpSession& s) {
  s.ftp->SetTransferType(ftBinary);
  s.ftp->SetPassive(true);
  s.ScriptOpening("500 no", {}, {}, "220 Fake FTP ready", "I");
  s.ftp->Connect();
}

// More than the sockets on both sides of a loopback connection hold.
constexpr int64_t kUploadSize = 48LL << 20;

// kUploadSize zeros in memory or in a new file at APath, at position 0.
std::unique_ptr<TStream> ZerosToUpload(bool AFile, const String& APath) {
  auto source = MakeStream(AFile, APath);
  source->SetSize(kUploadSize);
  source->SetPosition(0);
  return source;
}

TEST(FtpFileTransferFaults, AResetRaisesAfterEverythingThatArrivedIsWrittenAndCounted) {
  // Wine's receive reports a reset connection as an orderly end (measured:
  // 0 where Windows gives WSAECONNRESET), so no reset reaches the client.
  if (test::RunningUnderWine()) GTEST_SKIP() << "Wine reports a reset as an orderly end";
  // Small enough to reach the client before the reset does.
  const std::string sent = Pattern(40000);
  const String path = TempPath("reset");
  for (const bool toFile : {false, true}) {
    SCOPED_TRACE(toFile ? "into a file" : "into memory");
    test::NothingLeftBehind nothingLeft;
    {
      FtpSession s;
      OpenPassiveBinary(s);
      int64_t counted = 0;
      s.ftp->SetOnWork([&](TObject*, TWorkMode, int64_t n) { counted = n; });
      s.server.Expect("PASV", s.server.PasvReply()).AcceptData().Expect("RETR f", "150 ok");
      s.server.SendData(sent).ResetData().Reply("426 Connection closed; transfer aborted.");
      auto dest = MakeStream(toFile, path);
      EXPECT_EQ(Outcome([&] { s.ftp->Get(u"f", dest.get()); }), "EIdSocketError 10054");
      EXPECT_EQ(Contents(*dest), sent);
      EXPECT_EQ(counted, static_cast<int64_t>(sent.size()));
      EXPECT_EQ(s.ftp->DataChannel(), nullptr);
      s.server.Finish();
    }
    DeleteFile(path);
  }
}

#ifndef _WIN32
TEST(FtpFileTransferFaults, ADestinationThatCannotTakeTheDataEndsTheDownloadWithTheWriteError) {
  test::NothingLeftBehind nothingLeft;
  FtpSession s;
  OpenPassiveBinary(s);
  bool afterGet = false;
  s.ftp->SetOnAfterGet([&](TObject*, TStream*) { afterGet = true; });
  s.server.Expect("PASV", s.server.PasvReply()).AcceptData().Expect("RETR f", "150 ok");
  s.server.SendData(Pattern(300000)).CloseData().Reply("226 Transfer complete");
  {
    // A device that is always full: every write fails with "no space".
    TFileStream full(u"/dev/full", fmOpenWrite);
    EXPECT_EQ(Outcome([&] { s.ftp->Get(u"f", &full); }), "EWriteError: Stream write error");
  }
  EXPECT_FALSE(afterGet);
  EXPECT_EQ(s.ftp->DataChannel(), nullptr);
  s.server.Finish();
}

TEST(FtpFileTransferFaults, AFileThatStopsGrowingEndsTheDownloadWithTheWriteErrorAndKeepsWhatFit) {
  const std::string sent = Pattern(600000);
  // Not a multiple of any block size, so the limit falls inside a block.
  constexpr int64_t kRoom = 200003;
  const String path = TempPath("limit");
  {
    test::NothingLeftBehind nothingLeft;
    FtpSession s;
    OpenPassiveBinary(s);
    bool afterGet = false;
    int64_t counted = 0;
    s.ftp->SetOnAfterGet([&](TObject*, TStream*) { afterGet = true; });
    s.ftp->SetOnWork([&](TObject*, TWorkMode, int64_t n) { counted = n; });
    s.server.Expect("PASV", s.server.PasvReply()).AcceptData().Expect("RETR f", "150 ok");
    s.server.SendData(sent).CloseData().Reply("226 Transfer complete");
    {
      TFileStream dest(path, fmCreate);
      test::FileSizeLimit limit(static_cast<rlim_t>(kRoom));
      ASSERT_TRUE(limit.Set());
      EXPECT_EQ(Outcome([&] { s.ftp->Get(u"f", &dest); }), "EWriteError: Stream write error");
    }
    EXPECT_FALSE(afterGet);
    // Progress never counts more than the file holds.
    EXPECT_GT(counted, 0);
    EXPECT_LE(counted, kRoom);
    EXPECT_EQ(s.ftp->DataChannel(), nullptr);
    s.server.Finish();
  }
  {
    // What fit is the start of the data, whole: nothing lost, shifted or
    // doubled before the point where the file stopped growing.
    TFileStream written(path, fmOpenRead);
    EXPECT_EQ(Contents(written), sent.substr(0, static_cast<size_t>(kRoom)));
  }
  DeleteFile(path);
}
#endif

TEST(FtpFileTransferFaults, AnUploadThePeerStopsReadingEndsAtTheReadTimeOut) {
  const String path = TempPath("stalled");
  for (const bool fromFile : {false, true}) {
    SCOPED_TRACE(fromFile ? "from a file" : "from memory");
    test::NothingLeftBehind nothingLeft;
    {
      FtpSession s;
      // Short: this case waits for it once; nothing here measures time.
      s.ftp->SetReadTimeout(400);
      OpenPassiveBinary(s);
      int64_t counted = 0;
      s.ftp->SetOnWork([&](TObject*, TWorkMode, int64_t n) { counted = n; });
      // The data connection is taken and never read; no final reply comes.
      s.server.Expect("PASV", s.server.PasvReply()).Expect("STOR f").AcceptData().Reply("150 ok");
      auto source = ZerosToUpload(fromFile, path);
      EXPECT_EQ(Outcome([&] { s.ftp->Put(source.get(), u"f"); }), "EIdSocketError 10060");
      EXPECT_GT(counted, 0);
      EXPECT_LT(counted, kUploadSize);
      EXPECT_EQ(s.ftp->DataChannel(), nullptr);
      s.server.Finish();
    }
    DeleteFile(path);
  }
}

TEST(FtpFileTransferFaults, AnUploadThePeerResetsRaisesTheReset) {
  // A send into a connection the peer has reset must be an error, not a
  // signal that ends the process.
  const String path = TempPath("upreset");
  for (const bool fromFile : {false, true}) {
    SCOPED_TRACE(fromFile ? "from a file" : "from memory");
    test::NothingLeftBehind nothingLeft;
    {
      FtpSession s;
      OpenPassiveBinary(s);
      s.server.Expect("PASV", s.server.PasvReply()).Expect("STOR f").AcceptData().Reply("150 ok");
      s.server.ResetData().Reply("426 Connection closed; transfer aborted.");
      auto source = ZerosToUpload(fromFile, path);
      // The kernel tells of the reset at the first send that meets it and
      // as "not connected" after that, whichever the client's first is.
      const std::string outcome = Outcome([&] { s.ftp->Put(source.get(), u"f"); });
      EXPECT_TRUE(outcome == "EIdSocketError 10054" || outcome == "EIdSocketError 10057") << outcome;
      EXPECT_EQ(s.ftp->DataChannel(), nullptr);
      s.server.Finish();
    }
    DeleteFile(path);
  }
}

}  // namespace
}  // namespace vlk
