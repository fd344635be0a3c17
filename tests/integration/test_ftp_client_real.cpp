// TIdFTP against the real servers on loopback: session commands, login
// failures, and transfers in active and passive mode, plain and extended.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/IdExceptionCore.h"
#include "ftp/IdFTP.h"
#include "support/Loopback.h"
#include "support/RealServer.h"
#include "support/TransferData.h"

namespace vlk {
namespace {

using test::RandomBytes;
using test::StreamBytes;

using test::RealServer;
using test::TempDir;

// Runs the FTP client against real server programs, once per server kind named here. Each test
// fills a temporary directory, starts a server on it, connects a client with the test account, and
// then compares what arrived in memory or on disk with the original bytes. Connection options such
// as passive mode and IP version are set before Connect. Very large files are sparse, and their
// downloads go to a stream that only counts, so sizes beyond 4 GiB cost little memory or disk.
const char* const kKinds[] = {"vsftpd", "pure-ftpd", "proftpd", "pyftpdlib"};

// GoogleTest accepts only letters, digits and underscores in parameter names, so "pure-ftpd"
// becomes "pure_ftpd".
std::string ParamName(const ::testing::TestParamInfo<const char*>& info) {
  std::string n = info.param;
  for (auto& c : n)
    if (c == '-') c = '_';
  return n;
}

// Counts what is written without keeping it, so a very large download needs
// no memory or disk.
class CountingStream : public TStream {
 public:
  int64_t Read(void*, int64_t) override { return 0; }
  // Reports the whole block as written without touching the data. The size grows only when the
  // position passes it: rewriting earlier bytes leaves it alone.
  int64_t Write(const void*, int64_t Count) override {
    FPos += Count;
    if (FPos > FSize) FSize = FPos;
    return Count;
  }
  // An offset from the end is added, so it is normally negative. Nothing is clamped, and moving
  // past the end does not change the size until something is written: at size 10, Seek to 20 and
  // then writing 5 gives 25.
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    FPos = Origin == soBeginning ? Offset : Origin == soCurrent ? FPos + Offset : FSize + Offset;
    return FPos;
  }
  int64_t Size() override { return FSize; }

 private:
  int64_t FPos = 0;
  int64_t FSize = 0;
};

class FtpRealServer : public ::testing::TestWithParam<const char*> {};

TEST_P(FtpRealServer, SessionCommands) {
  TempDir dir(true);
  dir.Write("hello.txt", "hello\n");
  RealServer server(GetParam(), dir.Path());
  auto ftp = test::TestAccountClient(server.Port());
  ftp->Connect();
  EXPECT_TRUE(ftp->Connected());
  EXPECT_FALSE(ftp->SystemDesc().empty());
  EXPECT_GT(ftp->Capabilities().Count(), 0);
  ftp->Noop();
  String home = ftp->RetrieveCurrentDir();
  EXPECT_FALSE(home.empty());
  ftp->MakeDir(u"sub");
  ftp->ChangeDir(u"sub");
  EXPECT_NE(ftp->RetrieveCurrentDir().find(u"sub"), String::npos);
  ftp->ChangeDirUp();
  ftp->RemoveDir(u"sub");
  EXPECT_EQ(ftp->Size(u"hello.txt"), 6);
  // A missing file is reported as -1, not by an exception, which keeps it distinct from an empty
  // file of size 0.
  EXPECT_EQ(ftp->Size(u"missing.txt"), -1);
  TDateTime stamp = ftp->FileDate(u"hello.txt", true);
  // Times are counted in days, so 1.0 / 24 is one hour. The file was only just written; a local
  // time taken for UTC fails wherever the zone is more than an hour off.
  EXPECT_NEAR(stamp, NowUTC(), 1.0 / 24);
  ftp->Quit();
  EXPECT_FALSE(ftp->Connected());
}

TEST_P(FtpRealServer, WrongPasswordGivesTheServersReply) {
  TempDir dir;
  RealServer server(GetParam(), dir.Path());
  auto ftp = test::TestAccountClient(server.Port());
  ftp->SetPassword(u"not-the-password");
  try {
    ftp->Connect();
    FAIL() << "login accepted";
  } catch (const EIdReplyRFCError& e) {
    // 530 is the FTP reply for "not logged in"; the server's own code has to come through the
    // exception unchanged.
    EXPECT_EQ(e.ErrorCode(), 530);
    EXPECT_FALSE(e.Message().empty());
    EXPECT_EQ(e.Message().find(u"not-the-password"), String::npos);
  }
  // A refused login must not leave the control connection open.
  EXPECT_FALSE(ftp->Connected());
}

// The first flag decides who opens the data connection: the client when passive, the server when
// active. The second replaces PORT and PASV with EPRT and EPSV.
struct Mode {
  bool passive;
  bool extended;
  const char* name;
};
const Mode kModes[] = {{false, false, "active PORT"},
                       {true, false, "passive PASV"},
                       {false, true, "active EPRT"},
                       {true, true, "passive EPSV"}};

TEST_P(FtpRealServer, TransfersInEveryMode) {
  TempDir dir(true);
  const std::string big = RandomBytes(10 * 1024 * 1024, 7);
  dir.Write("empty.bin", "");
  dir.Write("one.bin", "1");
  dir.Write("big.bin", big);
  RealServer server(GetParam(), dir.Path());
  for (const auto& mode : kModes) {
    SCOPED_TRACE(mode.name);
    auto ftp = test::TestAccountClient(server.Port());
    ftp->SetPassive(mode.passive);
    ftp->SetUseExtensionDataPort(mode.extended);
    ftp->Connect();
    for (const char* name : {"empty.bin", "one.bin", "big.bin"}) {
      TMemoryStream m;
      ftp->Get(Utf8ToString(name), &m);
      EXPECT_EQ(StreamBytes(m), dir.Read(name)) << name;
    }
    TMemoryStream up;
    std::string payload = RandomBytes(300000, 11);
    // The write leaves the stream at its end, and Put still has to send all 300000 bytes.
    up.WriteBuffer(payload.data(), static_cast<int64_t>(payload.size()));
    ftp->Put(&up, u"up.bin");
    TMemoryStream back;
    ftp->Get(u"up.bin", &back);
    EXPECT_EQ(StreamBytes(back), payload);
    // Removed so that the next mode cannot pass by reading back the file this one stored.
    ftp->Delete(u"up.bin");
    ftp->Quit();
  }
}

TEST_P(FtpRealServer, ResumeOfACutDownload) {
  TempDir dir;
  const std::string content = RandomBytes(200000, 3);
  dir.Write("r.bin", content);
  RealServer server(GetParam(), dir.Path());
  TempDir local(true);
  // The first 1000 bytes are already here, as after an interrupted download.
  local.Write("r.bin", content.substr(0, 1000));
  auto ftp = test::TestAccountClient(server.Port());
  ftp->SetPassive(true);
  ftp->Connect();
  ASSERT_TRUE(ftp->ResumeSupported());
  // The last two arguments ask for no overwrite and for a resume. With 1000 bytes present, 199000
  // are left to fetch; comparing the whole file catches a wrong offset as well as a lost
  // beginning.
  ftp->Get(u"r.bin", Utf8ToString(local.File("r.bin")), false, true);
  EXPECT_EQ(local.Read("r.bin"), content);
}

TEST_P(FtpRealServer, AbortMidTransferThenNoop) {
  TempDir dir;
  // Large enough that the server cannot finish before the abort.
  const std::string path = dir.File("huge.bin");
  {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Extends the file to 2 GiB without writing data, so it takes almost no disk space. The
    // int64_t matters: 2 << 30 does not fit in a 32-bit int.
    ASSERT_EQ(::ftruncate(fd, int64_t{2} << 30), 0);
    ::close(fd);
  }
  RealServer server(GetParam(), dir.Path());
  for (bool passive : {false, true}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    auto ftp = test::TestAccountClient(server.Port());
    ftp->SetPassive(passive);
    ftp->Connect();
    std::mutex mu;
    std::condition_variable cv;
    bool moving = false;
    // Called while Get is moving data. Waiting for more than 1000000 bytes makes sure that the
    // abort hits a running transfer and not its setup.
    ftp->SetOnWork([&](TObject*, TWorkMode, int64_t n) {
      if (n > 1000000) {
        std::lock_guard<std::mutex> lock(mu);
        moving = true;
        cv.notify_all();
      }
    });
    // Get blocks the main thread until the transfer ends, so the abort has to come from a second
    // one.
    std::thread aborter([&] {
      std::unique_lock<std::mutex> lock(mu);
      // After 20 seconds without enough data the thread gives up without aborting, so join cannot
      // hang on it; the status check below then fails.
      if (cv.wait_for(lock, std::chrono::seconds(20), [&] { return moving; })) {
        // The work callback takes the same mutex for each report. Holding it during Abort could
        // leave the transfer waiting for the lock while Abort waits for the transfer.
        lock.unlock();
        ftp->Abort();
      }
    });
    CountingStream sink;
    std::vector<String> statuses;
    ftp->SetOnStatus([&](TObject*, TIdStatus, const String& t) { statuses.push_back(t); });
    // The abort ends the transfer, not the call: whatever the cut data
    // connection does and whichever replies the server gives to ABOR.
    EXPECT_NO_THROW(ftp->Get(u"huge.bin", &sink));
    aborter.join();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), u"Transfer aborted");
    // Fewer bytes than the file holds shows that the transfer was really cut short.
    EXPECT_LT(sink.Size(), int64_t{2} << 30);
    EXPECT_EQ(ftp->DataChannel(), nullptr);
    // The callback refers to the mutex, condition and flag of this round, which are destroyed
    // before the client is.
    ftp->SetOnWork(nullptr);
    // A server may answer ABOR with more than one reply. One left unread would be taken for the
    // answer to this command, so a working Noop shows that the session is back in step.
    ftp->Noop();
    ftp->Quit();
  }
}

TEST_P(FtpRealServer, FileLargerThan4GiB) {
  TempDir dir;
  // 4294979641 bytes. Cut to 32 bits that is 12345, so a narrow counter anywhere on the way gives
  // a plainly wrong number.
  const int64_t size = (int64_t{4} << 30) + 12345;
  {
    int fd = ::open(dir.File("sparse.bin").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  RealServer server(GetParam(), dir.Path());
  auto ftp = test::TestAccountClient(server.Port());
  ftp->SetPassive(true);
  ftp->Connect();
  EXPECT_EQ(ftp->Size(u"sparse.bin"), size);
  int64_t last = 0;
  ftp->SetOnWork([&](TObject*, TWorkMode, int64_t n) { last = n; });
  CountingStream sink;
  ftp->Get(u"sparse.bin", &sink);
  EXPECT_EQ(sink.Size(), size);
  // The progress count is checked apart from the stream's size, since it could overflow on its
  // own.
  EXPECT_EQ(last, size);
  ftp->Quit();
}

// Uploads that continue a file (APPE, and REST with STOR from a position),
// a unique name (STOU), renaming and setting a file's time.
TEST_P(FtpRealServer, AppendResumeUniqueRenameAndFileTime) {
  TempDir dir(true);
  RealServer server(GetParam(), dir.Path());
  auto ftp = test::TestAccountClient(server.Port());
  ftp->SetPassive(true);
  ftp->Connect();
  const std::string content = RandomBytes(150000, 31);
  TMemoryStream whole;
  whole.WriteBuffer(content.data(), static_cast<int64_t>(content.size()));

  // Half, then the rest appended.
  TMemoryStream half;
  half.WriteBuffer(content.data(), 70000);
  ftp->Put(&half, u"appended.bin");
  // Appends from position 70000 of the full stream: 150000 - 70000 = 80000 bytes follow the 70000
  // already stored.
  ftp->Put(&whole, u"appended.bin", true, 70000);
  EXPECT_EQ(dir.Read("appended.bin"), content);

  // An interrupted upload resumed where the server's copy ends.
  ASSERT_TRUE(ftp->ResumeSupported());
  ftp->Put(&half, u"resumed.bin");
  const int64_t have = ftp->Size(u"resumed.bin");
  ASSERT_EQ(have, 70000);
  // The same offset serves both sides: the server continues after its 70000 bytes and the client
  // skips as many in the stream. If they differed, the file would have a gap or a repeated part.
  ftp->Put(&whole, u"resumed.bin", false, have);
  EXPECT_EQ(dir.Read("resumed.bin"), content);

  ftp->Rename(u"resumed.bin", u"renamed.bin");
  EXPECT_EQ(ftp->Size(u"resumed.bin"), -1);
  EXPECT_EQ(ftp->Size(u"renamed.bin"), static_cast<int64_t>(content.size()));

  // Setting a file's time is an extension, so this part is left out for a server that announces
  // neither command.
  if (ftp->IsExtSupported(u"MFMT") || ftp->IsExtSupported(u"MDTM")) {
    const TDateTime stamp = EncodeDate(2020, 2, 29) + EncodeTime(13, 14, 15, 0);
    ftp->SetModTimeGMT(u"renamed.bin", stamp);
    // 1.0 / 86400 of a day is one second, enough for rounding when a time is converted to whole
    // seconds and back.
    EXPECT_NEAR(ftp->FileDate(u"renamed.bin", true), stamp, 1.0 / 86400);
  }

  // A server that does not offer STOU refuses it with its own reply.
  auto count = [&] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Path())) ++n;
    return n;
  };
  // The server picks the name, so the test counts directory entries instead of looking for a
  // particular file.
  const size_t before = count();
  try {
    TMemoryStream small;
    small.WriteBuffer("unique", 6);
    ftp->StoreUnique(&small);
    EXPECT_EQ(count(), before + 1);
  } catch (const EIdReplyRFCError& e) {
    // Only a permanent refusal (500 and up) is accepted; a temporary 4xx error would fail the
    // test.
    EXPECT_GE(e.ErrorCode(), 500) << StringToUtf8(e.Message());
  }
  // The session must stay usable whether the unique store was accepted or refused.
  ftp->Noop();
  ftp->Quit();
}

INSTANTIATE_TEST_SUITE_P(Kinds, FtpRealServer, ::testing::ValuesIn(kKinds), ParamName);

// The whole client over IPv6: the control connection to ::1, extended
// passive (EPSV) and active (EPRT) data connections, downloads and uploads.
class FtpRealServerIPv6 : public ::testing::TestWithParam<const char*> {};

TEST_P(FtpRealServerIPv6, TransfersInBothModes) {
  // Skipped, not failed, because a host without IPv6 says nothing about the client.
  if (!test::LoopbackAvailable(test::LoopbackFamily::IPv6)) GTEST_SKIP() << "no IPv6 loopback on this machine";
  TempDir dir(true);
  const std::string big = RandomBytes(2 * 1024 * 1024 + 3, 21);
  dir.Write("big.bin", big);
  RealServer server(GetParam(), dir.Path(), {"--ipv6"});
  for (bool passive : {true, false}) {
    SCOPED_TRACE(passive ? "EPSV" : "EPRT");
    auto ftp = test::TestAccountClient(server.Port());
    ftp->SetHost(u"::1");
    ftp->SetIPVersion(Id_IPv6);
    ftp->SetPassive(passive);
    ftp->Connect();
    // The full form of ::1, which proves that the control connection did not fall back to IPv4.
    EXPECT_EQ(ftp->Socket()->Binding()->PeerIP(), u"0:0:0:0:0:0:0:1");
    TMemoryStream m;
    ftp->Get(u"big.bin", &m);
    EXPECT_EQ(StreamBytes(m), big);
    const std::string payload = RandomBytes(100000, 22);
    TMemoryStream up;
    up.WriteBuffer(payload.data(), static_cast<int64_t>(payload.size()));
    ftp->Put(&up, u"up.bin");
    // Read straight from the server's directory, so a fault in downloading cannot hide one in
    // uploading.
    EXPECT_EQ(dir.Read("up.bin"), payload);
    ftp->Delete(u"up.bin");
    ftp->Quit();
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FtpRealServerIPv6, ::testing::Values("vsftpd", "pyftpdlib"), ParamName);

}  // namespace
}  // namespace vlk
