// Byte arrays and strings on streams, and the four file streams used for
// downloads and uploads.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "global/IdGlobal.h"
#include "global/IdStream.h"
#include "platform/rtl/Files.h"
#include "support/RealServer.h"

namespace vlk {
namespace {

using test::TempDir;

// Takes ints so that character literals and values above 127, such as 0xC5, can stand in one list
// without casts; each is narrowed to a byte.
TIdBytes B(std::initializer_list<int> v) {
  TIdBytes r;
  for (int x : v) r.push_back(static_cast<uint8_t>(x));
  return r;
}

// The position is set back to 0 because writing leaves it at the end, where a read would find
// nothing. An empty array skips the write, as its data() may be null.
std::unique_ptr<TMemoryStream> StreamOf(const TIdBytes& b) {
  auto s = std::make_unique<TMemoryStream>();
  if (!b.empty()) s->WriteBuffer(b.data(), static_cast<int64_t>(b.size()));
  s->SetPosition(0);
  return s;
}

// Hands out at most two bytes per read, as pipes and sockets may.
class TrickleStream : public TMemoryStream {
 public:
  // A request for 7 bytes is therefore met in four reads of 2, 2, 2 and 1. Counts below 2 pass
  // through unchanged.
  int64_t Read(void* Buffer, int64_t Count) override { return TMemoryStream::Read(Buffer, Count < 2 ? Count : 2); }
};

TEST(StreamHelper, ReadBytesGrowsNeverShrinksAndReportsWhatCame) {
  struct Case {
    const char* Name;
    TIdBytes Start;    // VBytes before
    int64_t Position;  // stream position before
    // A count of -1 asks for everything from the current position on, so position 3 of the five
    // bytes yields 2.
    int64_t Count;
    int32_t Offset;
    int64_t Read;
    // Holds the whole array, so a row also proves that bytes outside the range read were left
    // alone.
    TIdBytes After;
  };
  // In the "grows" row, offset 2 plus count 3 makes five elements: the old 9 stays, index 1 is
  // filled with 0 and the stream's bytes land at 2 to 4. In the last row the array is sized for
  // all ten requested bytes though two came, so only the return value tells how many are real.
  const Case cases[] = {
      {"all from start", {}, 0, -1, 0, 5, B({1, 2, 3, 4, 5})},
      {"rest from middle", {}, 3, -1, 0, 2, B({4, 5})},
      {"at end, count -1", B({9, 9}), 5, -1, 0, 0, B({9, 9})},
      {"count 0", B({9}), 0, 0, 0, 0, B({9})},
      {"into offset of a longer array", B({9, 9, 9, 9, 9, 9}), 0, 2, 1, 2, B({9, 1, 2, 9, 9, 9})},
      {"grows to offset plus count", B({9}), 0, 3, 2, 3, B({9, 0, 1, 2, 3})},
      {"stream shorter than count", {}, 3, 10, 0, 2, B({4, 5, 0, 0, 0, 0, 0, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    auto s = StreamOf(B({1, 2, 3, 4, 5}));
    s->SetPosition(c.Position);
    // ReadBytes changes the array in place, so each row works on a copy.
    TIdBytes v = c.Start;
    EXPECT_EQ(TIdStreamHelperVCL::ReadBytes(*s, v, c.Count, c.Offset), c.Read) << c.Name;
    EXPECT_EQ(v, c.After) << c.Name;
  }
  // A single read returns two bytes here, so the expected 7 is reached only if ReadBytes keeps
  // reading until the rest has come.
  TrickleStream trickle;
  trickle.WriteBuffer("abcdefg", 7);
  trickle.SetPosition(0);
  TIdBytes v;
  EXPECT_EQ(TIdStreamHelper::ReadBytes(trickle, v), 7);
  EXPECT_EQ(v, B({'a', 'b', 'c', 'd', 'e', 'f', 'g'}));
}

TEST(StreamHelper, WriteTakesTheAvailableRange) {
  struct Case {
    int64_t Count;
    int32_t Offset;
    TIdBytes Written;
  };
  // A count of -1 or one that is too large is cut to what the array holds after the offset: count
  // 10 at offset 2 of four bytes writes 3 and 4. An offset at or past the end writes nothing and
  // raises no error.
  const Case cases[] = {
      {-1, 0, B({1, 2, 3, 4})}, {2, 1, B({2, 3})}, {10, 2, B({3, 4})}, {-1, 4, {}}, {0, 0, {}}, {-1, 9, {}},
  };
  for (const Case& c : cases) {
    TMemoryStream s;
    EXPECT_EQ(TIdStreamHelperVCL::Write(s, B({1, 2, 3, 4}), c.Count, c.Offset), static_cast<int64_t>(c.Written.size()));
    EXPECT_EQ(s.Bytes(), c.Written);
  }
  TMemoryStream s;
  EXPECT_EQ(TIdStreamHelperVCL::Write(s, TIdBytes()), 0);
  BytesToStream(s, B({7, 8}));
  // The count comes before the offset: one byte from index 2, the 9. Swapped, the call would
  // append 8 and 9 instead.
  BytesToStream(s, B({7, 8, 9}), 1, 2);
  EXPECT_EQ(s.Bytes(), B({7, 8, 9}));
  EXPECT_EQ(TIdStreamHelperVCL::Seek(s, 1, soBeginning), 1);
  TIdBytes back;
  EXPECT_EQ(BytesFromStream(s, back), 2);
  EXPECT_EQ(back, B({8, 9}));
}

TEST(StreamHelper, StringsOnStreams) {
  auto s = StreamOf(B({'a', 'b', 'c', 'd', 'e'}));
  s->SetPosition(2);
  EXPECT_EQ(StringFromStream(*s, 10), u"cde");  // exactly the three bytes left
  EXPECT_EQ(s->Position(), 5);
  EXPECT_EQ(StringFromStream(*s), u"");
  s->SetPosition(0);
  EXPECT_EQ(StringFromStream(*s, 2), u"ab");

  TMemoryStream out;
  StringToStream(out, u"");
  EXPECT_EQ(out.Size(), 0);
  // The 13 characters become 14 bytes, because ş takes two in UTF-8 (C5 9F).
  StringToStream(out, u"HATA Oluştu: ", UTF8TextEncoding());
  // ASCII has no ş, so a question mark is written in its place.
  StringToStream(out, u"ş");  // default ASCII
  EXPECT_EQ(out.Bytes(), B({'H', 'A', 'T', 'A', ' ', 'O', 'l', 'u', 0xC5, 0x9F, 't', 'u', ':', ' ', '?'}));
  out.SetPosition(0);
  // The count is in bytes, not characters: 14 covers the UTF-8 text and stops just before the
  // question mark.
  EXPECT_EQ(StringFromStream(out, 14, UTF8TextEncoding()), u"HATA Oluştu: ");
}

// GoogleTest builds a new fixture for each test, so every test gets its own FDir and file names
// may repeat between tests.
class FileStreams : public ::testing::Test {
 protected:
  String PathOf(const std::string& name) { return Utf8ToString(FDir.File(name)); }
  TempDir FDir;
};

TEST_F(FileStreams, CreateTruncatesAndStartsAtTheBeginning) {
  FDir.Write("f.bin", std::string(100, 'x'));
  {
    // The inner block closes the stream before the file is read back by name below.
    TIdFileCreateStream f(PathOf("f.bin"));
    EXPECT_EQ(f.Size(), 0);
    EXPECT_EQ(f.Position(), 0);
    f.WriteBuffer("new", 3);
    f.SetPosition(0);
    char buf[3];
    f.ReadBuffer(buf, 3);  // read access too
    EXPECT_EQ(std::string(buf, 3), "new");
  }
  EXPECT_EQ(FDir.Read("f.bin"), "new");
  {
    TIdFileCreateStream f(PathOf("fresh.bin"));
    EXPECT_EQ(f.Size(), 0);
  }
  // Nothing was written to this stream, so opening alone must create the file.
  EXPECT_TRUE(FileExists(PathOf("fresh.bin")));
}

TEST_F(FileStreams, AppendKeepsTheOldBytesAndWritesAtTheEnd) {
  FDir.Write("part.bin", std::string(100, 'a'));
  {
    TIdAppendFileStream f(PathOf("part.bin"));
    EXPECT_EQ(f.Position(), 100);
    f.WriteBuffer("bc", 2);
  }
  EXPECT_EQ(FDir.Read("part.bin"), std::string(100, 'a') + "bc");
  {
    // Appending to a missing file creates it, and its end is then position 0.
    TIdAppendFileStream f(PathOf("missing.bin"));
    EXPECT_EQ(f.Position(), 0);
    f.WriteBuffer("z", 1);
  }
  EXPECT_EQ(FDir.Read("missing.bin"), "z");
}

TEST_F(FileStreams, ReadStreamsOpenExistingFilesReadOnly) {
  FDir.Write("up.bin", "payload");
  // Both reader classes must behave alike for a lone reader; they differ only in what they let
  // others do.
  for (int exclusive = 0; exclusive < 2; ++exclusive) {
    std::unique_ptr<TFileStream> f;
    if (exclusive)
      f = std::make_unique<TIdReadFileExclusiveStream>(PathOf("up.bin"));
    else
      f = std::make_unique<TIdReadFileNonExclusiveStream>(PathOf("up.bin"));
    EXPECT_EQ(f->Position(), 0);
    TIdBytes b;
    EXPECT_EQ(BytesFromStream(*f, b), 7);
    EXPECT_EQ(std::string(b.begin(), b.end()), "payload");
    // A refused Write reports 0 bytes instead of raising, so a caller has to look at the result.
    EXPECT_EQ(f->Write("x", 1), 0);  // no write access
  }
  EXPECT_EQ(FDir.Read("up.bin"), "payload");
}

TEST_F(FileStreams, MissingOrUncreatableFilesRaiseTheFileErrors) {
  // Each stream is a local of its lambda, so one that did open would be closed again at once.
  const std::function<void()> opens[] = {
      [&] { TIdReadFileExclusiveStream f(PathOf("none.bin")); },
      [&] { TIdReadFileNonExclusiveStream f(PathOf("none.bin")); },
  };
  for (const auto& open : opens) {
    try {
      open();
      ADD_FAILURE() << "opened a missing file";
    } catch (const EFOpenError& e) {
      // rfind with position 0 matches only at the start, which makes this a prefix check; the text
      // after the file name is left open.
      EXPECT_EQ(e.Message().rfind(u"Cannot open file \"" + PathOf("none.bin") + u"\". ", 0), 0u);
    }
  }
  const std::function<void()> creates[] = {
      [&] { TIdFileCreateStream f(PathOf("no/such/dir.bin")); },
      [&] { TIdAppendFileStream f(PathOf("no/such/dir.bin")); },
  };
  for (const auto& create : creates) {
    try {
      create();
      ADD_FAILURE() << "created in a missing folder";
    } catch (const EFCreateError& e) {
      EXPECT_EQ(e.Message().rfind(u"Cannot create file \"", 0), 0u);
    }
  }
}

// Which second open succeeds while a first stream holds the file. The
// writers deny others writing; the exclusive reader lets others only read;
// the non-exclusive reader lets everyone in.
TEST_F(FileStreams, SharingBetweenOpenStreams) {
  using Opener = std::function<std::unique_ptr<TFileStream>(const String&)>;
  const Opener create = [](const String& p) { return std::make_unique<TIdFileCreateStream>(p); };
  const Opener append = [](const String& p) { return std::make_unique<TIdAppendFileStream>(p); };
  const Opener readExcl = [](const String& p) { return std::make_unique<TIdReadFileExclusiveStream>(p); };
  const Opener readShared = [](const String& p) { return std::make_unique<TIdReadFileNonExclusiveStream>(p); };
  struct Case {
    const char* Name;
    Opener First;
    Opener Second;
    bool SecondOpens;
  };
  // Sharing is checked both ways. A second stream is refused if the first denies its access, and
  // also if the second denies access the first already has: the exclusive reader cannot join an
  // open writer, while the shared reader can.
  const Case cases[] = {
      {"two exclusive readers", readExcl, readExcl, true},
      {"exclusive reader then shared reader", readExcl, readShared, true},
      {"exclusive reader then writer", readExcl, create, false},
      {"exclusive reader then appender", readExcl, append, false},
      {"writer then exclusive reader", create, readExcl, false},
      {"writer then shared reader", create, readShared, true},
      {"appender then writer", append, create, false},
      {"shared reader then writer", readShared, create, true},
  };
  for (const Case& c : cases) {
    // Written anew for each row, since a successful create empties the file.
    FDir.Write("shared.bin", "0123456789");
    auto first = c.First(PathOf("shared.bin"));
    bool opened = false;
    // The one handler has to cover refused readers and refused writers alike, so it names the base
    // of both errors.
    try {
      auto second = c.Second(PathOf("shared.bin"));
      opened = true;
    } catch (const EFileStreamError&) {
    }
    EXPECT_EQ(opened, c.SecondOpens) << c.Name;
    first.reset();
  }
  // A refused create leaves the file as it was.
  FDir.Write("keep.bin", "keep me");
  {
    TIdReadFileExclusiveStream reader(PathOf("keep.bin"));
    // The refusal has to come before any truncation, or the check below would find an empty file.
    EXPECT_THROW(TIdFileCreateStream(PathOf("keep.bin")), EFCreateError);
  }
  EXPECT_EQ(FDir.Read("keep.bin"), "keep me");
}

}  // namespace
}  // namespace vlk
