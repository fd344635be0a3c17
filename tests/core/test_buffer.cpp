/*
 * Drives TIdBuffer, a byte queue that appends at the tail and removes from a moving head, through
 * its public calls. Most tests write known bytes, take some out and then compare contents, Size
 * and Capacity, so they pin down both the data and the storage policy. Positions passed to the
 * buffer count from the first unread byte, whatever has been removed before. Removals are observed
 * through a callback collected in TRemovals. One test also follows the stack usage that a buffer
 * holds for its byte-order conversions.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/IdBuffer.h"
#include "core/IdExceptionCore.h"
#include "stack/IdStack.h"

namespace vlk {
namespace {

TIdBytes Bytes(const std::string& s) { return TIdBytes(s.begin(), s.end()); }
// The step of 7 is odd, so 256 neighbouring bytes all differ and a head that is off by a few
// positions shows up. Index 100 gives 701, stored as 189; index 2100 gives 14701, stored as 109.
TIdBytes Filled(size_t n) {
  TIdBytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

// Records every removal notification.
struct TRemovals {
  std::vector<int32_t> Counts;
  // The returned callback captures this, so the recorder has to outlive the buffer. The tests
  // declare it before the buffer, which makes it the later of the two to be destroyed.
  TIdBufferBytesRemoved Handler() {
    return [this](TObject*, int32_t n) { Counts.push_back(n); };
  }
};

TEST(Buffer, AppendTakesExactBytesWhenEmptyAndAddsSlackWhenGrowing) {
  TIdBuffer b;
  b.Write(Filled(10));
  EXPECT_EQ(b.Capacity(), 10);
  EXPECT_EQ(b.Size(), 10);
  // The 15 bytes no longer fit in 10, so the storage becomes old size plus new bytes plus the
  // default growth of 2048, that is 2063. The next 100 bytes bring the size to 115 and fit in
  // that.
  b.Write(Filled(5));
  EXPECT_EQ(b.Capacity(), 10 + 5 + 2048);
  EXPECT_EQ(b.Size(), 15);
  // Appending within the slack does not grow the storage.
  b.Write(Filled(100));
  EXPECT_EQ(b.Capacity(), 2063);
  TIdBytes out;
  b.ExtractToBytes(out);
  TIdBytes expected = Filled(10);
  for (const TIdBytes& part : {Filled(5), Filled(100)}) expected.insert(expected.end(), part.begin(), part.end());
  EXPECT_EQ(out, expected);
}

TEST(Buffer, RemovingAdvancesTheHeadAndCompactsOnlyPastTheGrowthFactor) {
  TRemovals removals;
  TIdBuffer b(removals.Handler());
  const TIdBytes data = Filled(3000);
  b.Write(data);
  // Only the head index moves here; no bytes are copied and the capacity stays.
  b.Remove(100);
  EXPECT_EQ(b.HeadIndex(), 100);
  EXPECT_EQ(b.Capacity(), 3000);
  EXPECT_EQ(b.PeekByte(0), data[100]);
  // The head would now stand at 2100, beyond the growth factor of 2048. The 900 unread bytes are
  // therefore moved to the front and the storage is cut to 900 + 2048 = 2948.
  b.Remove(2000);
  EXPECT_EQ(b.HeadIndex(), 0);
  EXPECT_EQ(b.Size(), 900);
  EXPECT_EQ(b.Capacity(), 900 + 2048);
  EXPECT_EQ(b.PeekByte(0), data[2100]);
  EXPECT_EQ(b.PeekByte(899), data[2999]);
  // Removing at least everything releases the storage and reports the count
  // asked for.
  b.Remove(5000);
  EXPECT_EQ(b.Size(), 0);
  EXPECT_EQ(b.Capacity(), 0);
  EXPECT_EQ(removals.Counts, (std::vector<int32_t>{100, 2000, 5000}));
}

TEST(Buffer, EveryExtractionNotifiesOnceAndEmptyOnesNotAtAll) {
  TRemovals removals;
  TIdBuffer b(removals.Handler());
  b.Write(Bytes("abcdefghij0123456789"));
  TIdBytes out;
  b.ExtractToBytes(out, 3);
  EXPECT_EQ(b.ExtractToString(0), u"");
  EXPECT_EQ(b.ExtractToString(2), u"de");
  EXPECT_EQ(b.Extract(1), u"f");
  TMemoryStream ms;
  b.ExtractToStream(ms, 4);
  EXPECT_EQ(b.ExtractToByte(), '0');
  b.Write(static_cast<uint16_t>(0x1234));
  b.ExtractToBytes(out, 0);
  // The zero-length extractions and the write add no entry. The five others remove 3 + 2 + 1 + 4 +
  // 1 = 11 of 20 bytes, and the two bytes of the word bring the remaining 9 up to 11.
  EXPECT_EQ(removals.Counts, (std::vector<int32_t>{3, 2, 1, 4, 1}));
  EXPECT_EQ(std::string(ms.Bytes().begin(), ms.Bytes().end()), "ghij");
  EXPECT_EQ(out, Bytes("abc"));
  EXPECT_EQ(b.Size(), 11);
}

TEST(Buffer, ShortExtractionsRaiseWithBothCountsAndKeepTheBytes) {
  TIdBuffer b;
  b.Write(Bytes("abcd"));
  TIdBytes out;
  try {
    // The message gives the requested count first and the available one second. The check has to
    // come before any removal, as the four bytes are still expected intact after every failed call
    // below.
    b.ExtractToBytes(out, 10);
    FAIL() << "no exception";
  } catch (const EIdNotEnoughDataInBuffer& e) {
    EXPECT_EQ(e.Message(), u"Not enough data in buffer. (10/4)");
  }
  EXPECT_THROW(b.ExtractToString(5), EIdNotEnoughDataInBuffer);
  EXPECT_THROW(b.ExtractToInt64(), EIdNotEnoughDataInBuffer);
  TMemoryStream ms;
  EXPECT_THROW(b.ExtractToStream(ms, 5), EIdNotEnoughDataInBuffer);
  EXPECT_EQ(b.Size(), 4);
  EXPECT_EQ(b.AsString(), u"abcd");
  // "All" never raises.
  b.ExtractToBytes(out, -1);
  EXPECT_EQ(out, Bytes("abcd"));
  TIdBuffer empty;
  EXPECT_THROW(empty.ExtractToByte(), EIdNotEnoughDataInBuffer);
}

TEST(Buffer, ExtractToBytesAppendsOrOverwritesWithoutShortening) {
  TIdBuffer b;
  b.Write(Bytes("xyzw"));
  TIdBytes target = Bytes("12345");
  // With false the bytes overwrite the target from its start and the tail "345" survives; with
  // true they go behind the existing five.
  b.ExtractToBytes(target, 2, false);
  EXPECT_EQ(target, Bytes("xy345"));
  b.ExtractToBytes(target, 2, true);
  EXPECT_EQ(target, Bytes("xy345zw"));
}

TEST(Buffer, IndexOfCases) {
  TIdBuffer b;
  EXPECT_EQ(b.IndexOf(TIdBytes{}, 0), -1);  // empty buffer: -1 before any check
  EXPECT_EQ(b.IndexOf(static_cast<uint8_t>('a'), 7), -1);
  b.Write(Bytes("abc\r\n"));
  const TIdBytes crlf = Bytes("\r\n");
  EXPECT_EQ(b.IndexOf(crlf, 0), 3);
  EXPECT_EQ(b.IndexOf(crlf, 3), 3);
  EXPECT_EQ(b.IndexOf(crlf, 4), -1);
  // The buffer holds 5 bytes, so valid start positions are 0 to 4. Position 4 is accepted but
  // leaves one byte, too few for the two-byte terminator, and gives -1 instead of raising.
  EXPECT_THROW(b.IndexOf(crlf, 5), EIdException);
  EXPECT_THROW(b.IndexOf(crlf, -1), EIdException);
  EXPECT_THROW(b.IndexOf(TIdBytes{}, 0), EIdException);
  EXPECT_EQ(b.IndexOf(static_cast<uint8_t>('\n'), 0), 4);
  EXPECT_EQ(b.IndexOf(String(u"bc"), 0), 1);
  // Positions count from the first unread byte, also after consuming.
  b.Remove(1);
  EXPECT_EQ(b.IndexOf(crlf, 0), 2);
  // Partial matches and a match at the very end.
  TIdBuffer c;
  // The text repeats "aab" before the real match, so a search for "aaab" fails midway at 0 and 3
  // and must resume at the next position. It succeeds at 6, where the match ends with the last
  // byte.
  c.Write(Bytes("aabaabaaab"));
  EXPECT_EQ(c.IndexOf(Bytes("aaab"), 0), 6);
  EXPECT_EQ(c.IndexOf(Bytes("ab"), 3), 4);
  EXPECT_EQ(c.IndexOf(Bytes("ba"), 8), -1);
  try {
    c.IndexOf(TIdBytes{}, 0);
  } catch (const EIdException& e) {
    EXPECT_EQ(e.Message(), u"Buffer terminator must be specified.");
  }
}

TEST(Buffer, NumbersAreStoredInNetworkOrder) {
  TIdBuffer b;
  b.Write(static_cast<uint16_t>(0x1234));
  b.Write(static_cast<uint32_t>(0xA1B2C3D4u));
  b.Write(static_cast<int64_t>(0x0102030405060708LL));
  b.Write(static_cast<uint8_t>(0xFE));
  EXPECT_EQ(b.PeekByte(0), 0x12);
  EXPECT_EQ(b.PeekByte(1), 0x34);
  EXPECT_EQ(b.PeekByte(2), 0xA1);
  EXPECT_EQ(b.Capacity(), 15);  // numbers append without slack
  EXPECT_EQ(b.ExtractToWord(), 0x1234);
  EXPECT_EQ(b.ExtractToLongWord(), 0xA1B2C3D4u);
  EXPECT_EQ(b.ExtractToInt64(), 0x0102030405060708LL);
  EXPECT_EQ(b.ExtractToByte(), 0xFE);
  EXPECT_EQ(b.Size(), 0);
  const TIdIPv6Address address = {0x2001, 0x0db8, 0, 0, 0, 0, 0xff00, 0x0042};
  b.Write(address);
  EXPECT_EQ(b.Size(), 16);
  EXPECT_EQ(b.PeekByte(0), 0x20);
  EXPECT_EQ(b.PeekByte(1), 0x01);
  EXPECT_EQ(b.PeekByte(15), 0x42);
  TIdIPv6Address back{};
  b.ExtractToIPv6(-1, back);
  EXPECT_EQ(back, address);
}

// A buffer's numbers are read back through the stack's byte-order
// conversions, so the buffer alone keeps the stack: the last other user may
// go, and the stack still reads the buffer's bytes as the buffer does. The
// buffer gives its usage back when it goes.
TEST(Buffer, KeepsTheStackWhoseByteOrderItsNumbersUse) {
  // Other code may already hold the stack, so the test compares against this starting count and
  // not against zero.
  const int32_t before = StackUsageCount;
  // The optional lets the buffer be built inside the inner scope, outlive the other user and be
  // destroyed at a chosen point.
  std::optional<TIdBuffer> b;
  {
    const TIdStackUsage other;
    b.emplace();
    b->Write(uint32_t{0x12345678});
  }
  EXPECT_EQ(StackUsageCount, before + 1);
  ASSERT_NE(GlobalStack, nullptr);
  // Peeking leaves the four bytes in place, so the same number can still be extracted for the
  // comparison below.
  const uint8_t bytes[4] = {b->PeekByte(0), b->PeekByte(1), b->PeekByte(2), b->PeekByte(3)};
  uint32_t wire = 0;
  std::memcpy(&wire, bytes, sizeof wire);
  EXPECT_EQ(GlobalStack->NetworkToHost(wire), b->ExtractToLongWord());
  b.reset();
  EXPECT_EQ(StackUsageCount, before);
}

TEST(Buffer, ExplicitIndicesCountFromTheHeadAndNeverLeaveTheStorage) {
  TIdBuffer b;
  b.Write(Bytes("ab"), 3);  // into an empty buffer: storage of index + count
  EXPECT_EQ(b.Size(), 5);
  EXPECT_EQ(b.Capacity(), 5);
  EXPECT_EQ(b.PeekByte(3), 'a');
  b.Remove(3);
  // Overwrite within, and write past the end (the storage grows).
  b.Write(Bytes("X"), 0);
  // After the removal the buffer held "ab"; X replaced the a, and YZ now starts one past the end.
  // That leaves a gap byte at index 2, whose value is not checked.
  b.Write(Bytes("YZ"), 3);
  EXPECT_EQ(b.Size(), 5);
  TIdBytes peek;
  b.ExtractToBytes(peek, 2, false, 3);  // copies, does not remove
  EXPECT_EQ(peek, Bytes("YZ"));
  EXPECT_EQ(b.ExtractToByte(0), 'X');
  EXPECT_EQ(b.Size(), 5);
  // Three bytes from index 3 would need a size of 6, but only 5 are there.
  EXPECT_THROW(b.ExtractToBytes(peek, 3, false, 3), EIdNotEnoughDataInBuffer);
  EXPECT_EQ(b.ExtractToWord(3), ('Y' << 8) | 'Z');
  // Stored high byte first, 0x4142 puts A at index 1 and B at index 2. This covers the gap byte,
  // so the whole content is known for the final comparison.
  b.Write(static_cast<uint16_t>(0x4142), 1);
  EXPECT_EQ(b.Extract(), u"XABYZ");
}

TEST(Buffer, StreamWritesAndSaves) {
  TMemoryStream source;
  source.WriteBuffer("0123456789", 10);  // position now at the end
  TIdBuffer b;
  b.Write(source, 0);  // 0: the whole stream from its start
  EXPECT_EQ(b.AsString(), u"0123456789");
  source.SetPosition(4);
  b.Write(source, -1);  // the rest from the position
  EXPECT_EQ(b.Size(), 16);
  source.SetPosition(8);
  b.Write(source, 100);  // capped at what is left
  EXPECT_EQ(b.Size(), 18);
  source.SetPosition(10);
  b.Write(source, -1);  // nothing left: nothing happens
  EXPECT_EQ(b.AsString(), u"012345678945678989");
  TMemoryStream saved;
  b.SaveToStream(saved);
  EXPECT_EQ(saved.Size(), 18);
  EXPECT_EQ(b.Size(), 18);
}

TEST(Buffer, CapacityAndConstructionForms) {
  TIdBuffer b;
  b.Write(Bytes("hello"));
  // Five unread bytes cannot fit in four, so the request is refused and nothing is cut off.
  EXPECT_THROW(b.SetCapacity(4), EIdException);
  b.SetCapacity(100);
  EXPECT_EQ(b.Capacity(), 100);
  EXPECT_EQ(b.AsString(), u"hello");
  TIdBuffer copy(Bytes("hello world"), 5);
  EXPECT_EQ(copy.AsString(), u"hello");
  TIdBuffer capped(Bytes("hi"), 50);  // never reads past the caller's array
  EXPECT_EQ(capped.Size(), 2);
  TIdBuffer whole(Bytes("abc"), -1);
  EXPECT_EQ(whole.Size(), 3);
  // A single integer argument sets the growth factor, not an initial capacity.
  TIdBuffer grow(16);
  EXPECT_EQ(grow.GrowthFactor(), 16);
  EXPECT_THROW(b.PeekByte(5), EIdException);
  EXPECT_THROW(TIdBuffer().PeekByte(0), EIdException);
}

TEST(Buffer, StringsUseTheGivenThenTheBufferEncoding) {
  TIdBuffer b;
  b.Write(String(u"\u00e9"), UTF8TextEncoding());
  EXPECT_EQ(b.Size(), 2);
  b.SetEncoding(UTF8TextEncoding());
  EXPECT_EQ(b.AsString(), u"\u00e9");
  // AsString left the bytes in place, so the same two, C3 A9, can be read again. The encoding
  // passed here wins over the buffer's UTF-8 and turns each byte into one character.
  EXPECT_EQ(b.ExtractToString(-1, EightBitTextEncoding()), u"\u00c3\u00a9");
}

}  // namespace
}  // namespace vlk
