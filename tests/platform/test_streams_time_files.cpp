/*
 * Checks date arithmetic, file and memory streams, path helpers, file replacement, threads, events
 * and the host clock against fixed values and real files. The file tests draw a fresh path from
 * TempName and keep each stream in an inner block, so the file is closed before its size is taken
 * or it is opened again. Counter does its work on a second thread, and its Value may be read only
 * after WaitFor has returned.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/rtl/DateTime.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Files.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Threads.h"
#include "platform/rtl/WinApi.h"
#include "support/FileSizeLimit.h"

using namespace vlk;

namespace {
// mkstemp creates a file just to find an unused name. It is closed and removed at once, and the
// tag is appended, so the returned path does not exist yet.
String TempName(const char* tag) {
  char buf[] = "/tmp/vlk-rtl-XXXXXX";
  const int fd = mkstemp(buf);
  close(fd);
  unlink(buf);
  return Utf8ToString(std::string(buf) + tag);
}
}  // namespace

TEST(DateTime, EncodeDecodeAndValidation) {
  // Day 0 is 30 December 1899 and the value counts days from there, which puts 1 January 1970 at
  // 25569.
  EXPECT_DOUBLE_EQ(EncodeDate(1899, 12, 30), 0.0);
  EXPECT_DOUBLE_EQ(EncodeDate(1970, 1, 1), 25569.0);
  EXPECT_DOUBLE_EQ(EncodeDate(2000, 3, 1), 36586.0);
  uint16_t y, m, d, h, mi, s, ms;
  // The last millisecond of a leap day: a fraction rounded up would carry into 1 March and change
  // every field after the year.
  DecodeDateTime(EncodeDateTime(2024, 2, 29, 23, 59, 59, 999), y, m, d, h, mi, s, ms);
  EXPECT_EQ((std::vector<int>{y, m, d, h, mi, s, ms}), (std::vector<int>{2024, 2, 29, 23, 59, 59, 999}));
  DecodeDate(EncodeDate(1600, 12, 31), y, m, d);
  EXPECT_EQ((std::vector<int>{y, m, d}), (std::vector<int>{1600, 12, 31}));
  struct Bad {
    int y, m, d, h, mi, s, ms;
  };
  // Each row breaks a single field. 29 February is wrong only because 2021 is not a leap year.
  const Bad bad[] = {{2020, 13, 1, 0, 0, 0, 0}, {2020, 1, 0, 0, 0, 0, 0},  {2021, 2, 29, 0, 0, 0, 0},
                     {2020, 1, 1, 24, 0, 0, 0}, {2020, 1, 1, 0, 60, 0, 0}, {2020, 1, 1, 0, 0, 0, 1000}};
  for (const auto& b : bad)
    EXPECT_THROW(EncodeDateTime(b.y, b.m, b.d, b.h, b.mi, b.s, b.ms), EConvertError) << b.m << " " << b.d;
  // Days are numbered from Sunday as 1.
  EXPECT_EQ(DayOfWeek(EncodeDate(2026, 12, 15)), 3);  // a Tuesday
  // This time is not a whole number of days, so it must survive the trip through the day fraction
  // to the second.
  EXPECT_EQ(DateTimeToUnix(UnixToDateTime(1700000000)), 1700000000);
}

TEST(FileStream, ModesCreateTruncateOpenAndRefuse) {
  const String name = TempName("a.bin");
  {
    TFileStream f(name, fmCreate);
    f.WriteBuffer("0123456789", 10);
  }
  EXPECT_EQ(FileSizeOf(name), 10);
  {
    TFileStream f(name, fmOpenReadWrite | fmShareDenyWrite);
    EXPECT_EQ(f.Size(), 10);
    f.Seek(0, soEnd);
    f.WriteBuffer("ab", 2);
    // A second writer is refused while we hold deny-write with write access.
    EXPECT_THROW(TFileStream(name, fmOpenReadWrite | fmShareDenyWrite), EFOpenError);
    // A deny-none reader still gets in.
    TFileStream r(name, fmOpenRead | fmShareDenyNone);
    char buf[12];
    // The writer is still open, so its last two bytes must already have reached the file and not
    // wait in the stream.
    r.ReadBuffer(buf, 12);
    EXPECT_EQ(std::string(buf, 12), "0123456789ab");
    // ReadBuffer delivers the full count or throws; at the end of the file even one byte is too
    // many.
    EXPECT_THROW(r.ReadBuffer(buf, 1), EReadError);
  }
  {
    TFileStream f(name, fmCreate);
    EXPECT_EQ(f.Size(), 0);
  }
  try {
    TFileStream f(name + u".missing", fmOpenRead);
    FAIL();
  } catch (const EFOpenError& e) {
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the rest of the message open.
    EXPECT_EQ(e.Message().rfind(u"Cannot open file \"", 0), 0u);
  }
  EXPECT_THROW(TFileStream(u"/nonexistent-dir/x", fmCreate), EFCreateError);
  EXPECT_TRUE(DeleteFile(name));
  EXPECT_FALSE(FileExists(name));
}

#ifndef _WIN32
TEST(FileStream, ALargeWriteLandsWholeAndInOrderOrStopsWhereTheFileStopsGrowing) {
  // Not a multiple of any block size, so pieces and limits fall mid-block.
  std::string data(300007, '\0');
  // i * 131 alone repeats every 256 bytes. The slowly growing i / 4099 makes distant blocks
  // differ, so a swapped or repeated piece shows up.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
  const String name = TempName("big.bin");
  {
    TFileStream f(name, fmCreate);
    f.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  }
  {
    TFileStream r(name, fmOpenRead);
    std::string back(data.size(), '\0');
    r.ReadBuffer(back.data(), static_cast<int64_t>(back.size()));
    // Comparing inside EXPECT_TRUE keeps a failure from printing 300007 bytes.
    EXPECT_TRUE(back == data) << "the file does not hold the bytes written, in order";
  }
  constexpr int64_t kRoom = 70003;
  {
    TFileStream f(name, fmCreate);
    test::FileSizeLimit limit(static_cast<rlim_t>(kRoom));
    ASSERT_TRUE(limit.Set());
    // One call reports exactly what fit; the rest is refused with the error.
    EXPECT_EQ(f.Write(data.data(), static_cast<int64_t>(data.size())), kRoom);
    // Write reports a short count, while WriteBuffer turns the same shortage into an exception.
    EXPECT_THROW(f.WriteBuffer(data.data() + kRoom, 10), EWriteError);
  }
  EXPECT_EQ(FileSizeOf(name), kRoom);
  {
    TFileStream r(name, fmOpenRead);
    std::string back(static_cast<size_t>(kRoom), '\0');
    r.ReadBuffer(back.data(), kRoom);
    EXPECT_TRUE(back == data.substr(0, static_cast<size_t>(kRoom)));
  }
  EXPECT_TRUE(DeleteFile(name));
}
#endif

TEST(MemoryStream, ReadWriteSeekCopy) {
  TMemoryStream m;
  m.WriteBuffer("hello", 5);
  m.SetPosition(1);
  char b[4] = {};
  // Only four bytes lie after position 1, so a request for ten stops there and just fills b.
  EXPECT_EQ(m.Read(b, 10), 4);
  EXPECT_EQ(std::string(b, 4), "ello");
  TMemoryStream n;
  // A count of 0 copies the whole source from its start, although m has already been read to its
  // end.
  n.CopyFrom(m, 0);
  EXPECT_EQ(n.Size(), 5);
  // Cutting the stream below its position pulls the position back to the new end.
  m.SetSize(2);
  EXPECT_EQ(m.Position(), 2);
}

TEST(Files, PathPieces) {
  EXPECT_EQ(ExtractFileName(u"/a/b/c.exe"), u"c.exe");
  EXPECT_EQ(ExtractFilePath(u"/a/b/c.exe"), u"/a/b/");
  EXPECT_EQ(ExtractFileDir(u"/a/b/c.exe"), u"/a/b");
  EXPECT_EQ(ExtractFileName(u"C:\\x\\y.txt"), u"y.txt");
  // The dot belongs to a directory, so the name has no extension.
  EXPECT_EQ(ExtractFileExt(u"/a.b/c"), u"");
  EXPECT_EQ(ExtractFileExt(u"c.tar.gz"), u".gz");
  EXPECT_FALSE(ApplicationExeName().empty());
  EXPECT_TRUE(FileExists(ApplicationExeName()));
}

TEST(Files, ReplaceFileDurablyPutsTheNewFileInPlaceOrLeavesTheOld) {
  const String target = TempName("target.bin");
  const String fresh = TempName("fresh.bin");
  auto write = [](const String& name, const char* text) {
    TFileStream f(name, fmCreate);
    f.WriteBuffer(text, static_cast<int64_t>(std::strlen(text)));
  };
  write(target, "old");
  write(fresh, "newer");
  ASSERT_TRUE(ReplaceFileDurably(fresh, target));
  // The two texts differ in length, so the size tells which file is in place: 5 for "newer", 3 for
  // "old".
  EXPECT_EQ(FileSizeOf(target), 5);
  EXPECT_FALSE(FileExists(fresh));
  // A missing source changes nothing.
  EXPECT_FALSE(ReplaceFileDurably(fresh, target));
  EXPECT_EQ(FileSizeOf(target), 5);
  DeleteFile(target);
}

namespace {
class Counter : public TThread {
 public:
  // The wait belongs in this destructor: once it has finished, Value and the Execute override are
  // gone while the thread could still be using them.
  ~Counter() override { WaitFor(); }
  int Value = 0;

 protected:
  void Execute() override {
    for (int i = 0; i < 1000 && !Terminated(); ++i) ++Value;
    // Leaves Execute on purpose. The thread has to catch and keep it, since an exception escaping
    // a plain std::thread ends the process.
    throw EThread(u"done");
  }
};
}  // namespace

TEST(Threads, ThreadRunsAndKeepsItsException) {
  Counter c;
  c.Start();
  EXPECT_TRUE(c.WaitFor(5000));
  EXPECT_EQ(c.Value, 1000);
  EXPECT_TRUE(c.FatalException() != nullptr);
  TEvent e(false, false);
  EXPECT_EQ(e.WaitFor(10), wrTimeout);
  e.SetEvent();
  // The first successful wait uses up the signal, so the next one times out.
  EXPECT_EQ(e.WaitFor(10), wrSignaled);
  EXPECT_EQ(e.WaitFor(0), wrTimeout);  // auto-reset
}

TEST(HostServices, TicksAndZone) {
  // The tick count moves in steps (about 16 ms on Windows; under Wine it is
  // a shared value the server refreshes on its own timer, seen 9 ms behind),
  // so the sleep is long against a step and the bound leaves two steps.
  const uint32_t a = GetTickCount();
  Sleep(200);
  const uint32_t b = GetTickCount();
  // Unsigned subtraction stays right when the counter wraps: from 0xFFFFFFF0 to 0xB8 it gives 200.
  EXPECT_GE(static_cast<uint32_t>(b - a), 160u);
  EXPECT_LT(static_cast<uint32_t>(b - a), 60000u);
  TIME_ZONE_INFORMATION tz;
  EXPECT_NE(GetTimeZoneInformation(tz), TIME_ZONE_ID_INVALID);
  EXPECT_EQ(GetHostVersion().Major, 10u);
}
