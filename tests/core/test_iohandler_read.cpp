/*
 * Tests the reading side of TIdIOHandler without a network, using a scripted handler. A test
 * queues data, time-outs, errors or a close, limits how many bytes one receive may deliver, and
 * then calls the read methods, which fill the input buffer from that script. Many cases are
 * repeated for a range of receive sizes, because results must not depend on how the bytes were
 * split on arrival. The tests look at returned values, at bytes left in the input buffer and at
 * the work events, which must end with a closing event even when a read fails. The last part
 * covers the process-wide registry from which handlers are made.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/IdExceptionCore.h"
#include "core/IdIOHandler.h"
#include "support/ScriptedIOHandler.h"

namespace vlk {
namespace {

using test::TScriptedIOHandler;
using Lines = std::vector<std::string>;

// Keeps only the low byte of each code unit, so it suits the plain ASCII texts compared here and
// would garble others.
std::string Narrow(const String& s) {
  std::string r;
  for (Char c : s) r += static_cast<char>(c);
  return r;
}

// Hands back a handler that is already open; reading from an unopened one raises, as a later test
// shows.
std::unique_ptr<TScriptedIOHandler> OpenHandler() {
  auto h = Create<TScriptedIOHandler>();
  h->Open();
  return h;
}

// Records the work events of a component as text.
struct TWorkLog {
  std::vector<std::string> Events;
  // Events raised before construction are missed, so the tests create the log just ahead of the
  // read they examine. The handlers hold this, so the log must not move or end while the component
  // still reports work.
  explicit TWorkLog(TIdComponent& c) {
    c.SetOnWorkBegin([this](TObject*, TWorkMode m, int64_t max) {
      Events.push_back(std::string(m == wmRead ? "begin r " : "begin w ") + std::to_string(max));
    });
    c.SetOnWork([this](TObject*, TWorkMode m, int64_t n) {
      Events.push_back(std::string(m == wmRead ? "r " : "w ") + std::to_string(n));
    });
    c.SetOnWorkEnd([this](TObject*, TWorkMode m) { Events.push_back(m == wmRead ? "end r" : "end w"); });
  }
};

// ---------------------------------------------------------------------------
// Lines, fed in every receive size from one byte to the whole input

struct TLineCase {
  const char* Name;
  std::string Input;
  // Empty selects the default rule: a line feed ends the line and one carriage return directly
  // before it is dropped. Any other value is matched literally and a carriage return before it is
  // kept.
  String Terminator;
  Lines Expected;
};

// The row with END holds a false start: in "yyEEND" the first E belongs to the line and the match
// begins at the second, giving "yyE". The two adjacent terminators at its end then give an empty
// line.
const TLineCase kLineCases[] = {
    {"crlf then lf", "abc\r\ndef\n", u"", {"abc", "def"}},
    {"only the cr before lf goes", "abc\r\r\n", u"", {"abc\r"}},
    {"lone cr does not end a line", "a\rb\n", u"", {"a\rb"}},
    {"empty lines", "\n\r\n\n", u"", {"", "", ""}},
    {"crlf terminator keeps a bare lf", "a\nb\r\n", u"\r\n", {"a\nb"}},
    {"multi-byte terminator split anywhere", "xENDyyEENDEND", u"END", {"x", "yyE", ""}},
    {"cr kept with another terminator", "a\r;b;", u";", {"a\r", "b"}},
};

TEST(IOHandlerReadLn, EveryCaseInEveryReceiveSize) {
  for (const TLineCase& c : kLineCases) {
    // A chunk of 1 splits every terminator across receives, while the largest delivers all lines
    // at once, so the later ones must come from the buffer.
    for (size_t chunk = 1; chunk <= c.Input.size(); ++chunk) {
      SCOPED_TRACE(std::string(c.Name) + ", chunk " + std::to_string(chunk));
      auto h = OpenHandler();
      h->SetMaxReceive(static_cast<int32_t>(chunk));
      h->QueueData(c.Input);
      h->QueueClose();
      Lines got;
      for (size_t i = 0; i < c.Expected.size(); ++i) got.push_back(Narrow(h->ReadLn(c.Terminator)));
      EXPECT_EQ(got, c.Expected);
      EXPECT_TRUE(h->InputBufferIsEmpty());
      // All lines and their terminators are gone by now, so one more read meets the queued close
      // and must raise instead of returning an empty line.
      EXPECT_THROW(h->ReadLn(c.Terminator), EIdConnClosedGracefully);
    }
  }
}

TEST(IOHandlerReadLn, DecodesWithTheGivenOrTheDefaultEncoding) {
  auto h = OpenHandler();
  h->QueueData("\xC3\xA9t\xC3\xA9\n\xC3\xA9\n\xE9\n");
  EXPECT_EQ(h->ReadLn(UTF8TextEncoding()), u"\u00e9t\u00e9");
  // ASCII has no character for C3 or A9, so each byte becomes one replacement character and the
  // line has two.
  EXPECT_EQ(h->ReadLn(), u"\uFFFD\uFFFD");  // ASCII by default
  h->SetDefStringEncoding(EightBitTextEncoding());
  EXPECT_EQ(h->ReadLn(), u"\u00e9");
  h->SetDefStringEncoding(nullptr);  // back to the system default
  ASSERT_TRUE(h->DefStringEncoding());
}

TEST(IOHandlerReadLn, APeerClosingMidLineKeepsThePartialLine) {
  const std::string input = "abc\ndef";
  for (size_t chunk = 1; chunk <= input.size(); ++chunk) {
    auto h = OpenHandler();
    h->SetMaxReceive(static_cast<int32_t>(chunk));
    h->QueueData(input);
    h->QueueClose();
    EXPECT_EQ(h->ReadLn(), u"abc");
    // The unfinished "def" is not returned as a line. It stays in the input buffer, where the
    // caller can still fetch it after the exception.
    EXPECT_THROW(h->ReadLn(), EIdConnClosedGracefully);
    EXPECT_EQ(h->InputBufferAsString(), u"def");
    EXPECT_FALSE(h->Connected());
  }
}

// Make the Nth receive fail, for every N and several receive sizes: the lines
// returned are always a correct prefix, every byte that arrived is either in
// a returned line or still in the input buffer, and the failure surfaces.
TEST(IOHandlerReadLn, AFailureAtEveryReceiveLosesNothingThatArrived) {
  const std::string input = "first\r\nsecond\nthird line\r\n";
  const Lines expected = {"first", "second", "third line"};
  for (int32_t chunk : {1, 2, 3, 5, 8, 64}) {
    // Rounds up: the input has 26 bytes, so a chunk of 8 needs 4 receives. Failing at each of them
    // covers every point at which the connection can break during delivery.
    const int32_t receives = static_cast<int32_t>((input.size() + chunk - 1) / chunk);
    for (int32_t failAt = 1; failAt <= receives; ++failAt) {
      for (int32_t code : {10054, 10053}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk) + ", fail at " + std::to_string(failAt));
        auto h = OpenHandler();
        h->SetMaxReceive(chunk);
        h->QueueData(input);
        h->FailReceiveAt(failAt, code);
        Lines got;
        bool failed = false;
        // At most three lines can come back before the failure, so ten rounds are plenty; the
        // bound keeps the test from looping if the failure never surfaces.
        for (int i = 0; i < 10 && !failed; ++i) {
          try {
            got.push_back(Narrow(h->ReadLn()));
          } catch (const EIdSocketError& e) {
            EXPECT_EQ(e.LastError(), code);
            failed = true;
          } catch (const EIdConnClosedGracefully&) {
            failed = true;
          }
        }
        ASSERT_TRUE(failed);
        ASSERT_LE(got.size(), expected.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin()));
        // Everything delivered before the failure is accounted for.
        const size_t delivered = std::min(input.size(), static_cast<size_t>((failAt - 1) * chunk));
        std::string seen;
        // The returned lines have lost their terminators, so the raw text is rebuilt from the
        // input instead: each line stands for the slice up to and including the next line feed.
        // After "first" that is 7 bytes.
        for (size_t i = 0; i < got.size(); ++i)
          seen += input.substr(seen.size(), input.find('\n', seen.size()) + 1 - seen.size());
        seen += Narrow(h->InputBufferAsString());
        EXPECT_EQ(seen, input.substr(0, delivered));
        EXPECT_FALSE(h->SourceOpen());  // a reset closes the handler
      }
    }
  }
}

TEST(IOHandlerReadLn, AnUntoleratedErrorIsRaisedAtOnceWithoutClosing) {
  auto h = OpenHandler();
  h->QueueData("partial");
  h->QueueError(10038);
  try {
    h->ReadLn();
    FAIL() << "no exception";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), 10038);
  }
  // Unlike the two codes in the test above, this one leaves the handler open, and the bytes
  // received before it are kept.
  EXPECT_TRUE(h->SourceOpen());
  EXPECT_EQ(h->InputBufferAsString(), u"partial");
}

struct TMaxLineCase {
  TIdMaxLineAction Action;
  std::string Input;
  Lines Expected;  // lines before the outcome
  bool Raises;     // EIdReadLnMaxLineLengthExceeded after them
  // What ReadLnSplit() should report after each expected line: true if the line went on beyond the
  // piece returned. Compared only for the maSplit rows.
  std::vector<bool> Split;
};

// The limit is 10. Twenty characters in split mode give two pieces, the first flagged as split and
// the second not, because its terminator follows directly. A line of exactly 10 is not split
// either, even when its ten characters arrive before the terminator.
TEST(IOHandlerReadLn, MaxLineLength) {
  const std::string twenty = "abcdefghij0123456789";
  const TMaxLineCase cases[] = {
      {maException, twenty + "\n", {}, true, {}},
      {maSplit, twenty + "\n", {"abcdefghij", "0123456789"}, false, {true, false}},
      {maSplit, "abcdefghij\n", {"abcdefghij"}, false, {false}},  // exactly the limit
      {maException, "short\n" + twenty + "\n", {"short"}, true, {}},
  };
  for (const auto& c : cases) {
    for (size_t chunk = 1; chunk <= c.Input.size(); ++chunk) {
      SCOPED_TRACE(c.Input + " chunk " + std::to_string(chunk));
      auto h = OpenHandler();
      h->SetMaxLineLength(10);
      h->SetMaxLineAction(c.Action);
      h->SetMaxReceive(static_cast<int32_t>(chunk));
      h->QueueData(c.Input);
      Lines got;
      std::vector<bool> split;
      for (size_t i = 0; i < c.Expected.size(); ++i) {
        got.push_back(Narrow(h->ReadLn()));
        split.push_back(h->ReadLnSplit());
      }
      EXPECT_EQ(got, c.Expected);
      if (c.Action == maSplit) {
        EXPECT_EQ(split, c.Split);
      }
      // Ten bytes without a terminator are still allowed, so the reader needs at least an eleventh
      // before it can raise.
      if (c.Raises) {
        try {
          h->ReadLn();
          ADD_FAILURE() << "no exception";
        } catch (const EIdReadLnMaxLineLengthExceeded& e) {
          EXPECT_EQ(e.Message(), u"Max line length exceeded.");
        }
        // The over-long line stays in the buffer.
        EXPECT_GE(h->InputBuffer()->Size(), 11);
      }
    }
  }
}

TEST(IOHandlerReadLn, ALineThatNeverEndsIsRefusedWithoutBufferingItAll) {
  auto h = OpenHandler();
  h->SetMaxLineLength(100);
  h->QueueData(std::string(1 << 20, 'x'));
  EXPECT_THROW(h->ReadLn(), EIdReadLnMaxLineLengthExceeded);
  // The reader may hold up to 100 bytes without objecting and then take one more receive, which
  // gives this upper bound. The rest of the megabyte is not pulled in.
  EXPECT_LE(h->InputBuffer()->Size(), 100 + h->RecvBufferSize());
  // Split mode hands it out in pieces of the limit.
  bool wasSplit = false;
  // This overload switches to split mode for a single call. The bytes that caused the exception
  // above are still buffered, so it can return the first 100 of them.
  EXPECT_EQ(h->ReadLnSplit(wasSplit, u"\n", TimeoutDefault, 100).size(), 100u);
  EXPECT_TRUE(wasSplit);
  EXPECT_EQ(h->MaxLineAction(), maException);  // restored
}

TEST(IOHandlerReadLn, TimeOutsReturnEmptyForReadLnAndRaiseElsewhere) {
  auto h = OpenHandler();
  h->SetReadTimeout(1000);
  h->QueueTimeout();
  // An empty result alone does not tell a time-out from a blank line; the caller has to ask
  // ReadLnTimedout. ReadBytes and ReadLnWait raise instead.
  EXPECT_EQ(h->ReadLn(), u"");
  EXPECT_TRUE(h->ReadLnTimedout());
  EXPECT_EQ(h->ReadableWaits().back(), 1000);

  h->QueueTimeout();
  TIdBytes b;
  try {
    h->ReadBytes(b, 4);
    FAIL() << "no exception";
  } catch (const EIdReadTimeout& e) {
    EXPECT_EQ(e.Message(), u"Read timed out.");
  }
  h->QueueData("\r\n");
  h->QueueTimeout();
  // The blank line that did arrive is skipped, so the wait goes on and runs into the time-out.
  EXPECT_THROW(h->ReadLnWait(), EIdReadTimeout);

  // A line arriving after a time-out reads normally and clears the flag.
  h->QueueData("ok\n");
  EXPECT_EQ(h->ReadLn(), u"ok");
  EXPECT_FALSE(h->ReadLnTimedout());
}

TEST(IOHandlerReadLn, ReadTimeoutZeroOrDefaultWaitsWithoutLimit) {
  for (int32_t timeout : {0, -1}) {
    auto h = OpenHandler();
    h->SetReadTimeout(timeout);
    h->QueueData("x\n");
    EXPECT_EQ(h->ReadLn(), u"x");
    EXPECT_EQ(h->ReadableWaits().front(), TimeoutInfinite);
  }
  auto h = OpenHandler();
  h->QueueData("y\n");
  // The time-out given in the call goes to the wait unchanged, whereas the property values 0 and
  // -1 above both became an infinite wait.
  EXPECT_EQ(h->ReadLn(u"\n", 250, -1), u"y");  // an explicit time-out is used as given
  EXPECT_EQ(h->ReadableWaits().front(), 250);
}

TEST(IOHandlerReadLn, ReadLnWaitSkipsBlankLinesAndCountsAttempts) {
  auto h = OpenHandler();
  // The first three lines are empty once trimmed and are skipped; the fourth is returned without
  // its surrounding blanks.
  h->QueueData("\r\n  \n\t\n  answer \r\n");
  EXPECT_EQ(h->ReadLnWait(), u"answer");
  h->QueueData("\n\n\nlate\n");
  try {
    // Each of the three blank lines uses up one attempt. The method gives up there, so "late" has
    // not been consumed and the next ReadLn returns it.
    h->ReadLnWait(3);
    FAIL() << "no exception";
  } catch (const EIdReadLnWaitMaxAttemptsExceeded& e) {
    EXPECT_EQ(e.Message(), u"Max line read attempts exceeded.");
  }
  EXPECT_EQ(h->ReadLn(), u"late");
}

TEST(IOHandlerReadLn, RfcDotHandling) {
  // A lone dot ends the text and is itself returned, while a line starting with two dots loses one
  // of them. A dot elsewhere has no meaning.
  struct {
    std::string Line;
    String Expected;
    bool End;
  } cases[] = {{"..", u".", false}, {".", u".", true}, {"..x", u".x", false}, {"x.", u"x.", false}, {"", u"", false}};
  for (const auto& c : cases) {
    auto h = OpenHandler();
    h->QueueData(c.Line + "\r\n");
    // Starting from the opposite of the expected value makes the test fail if the call leaves the
    // flag untouched.
    bool end = !c.End;
    EXPECT_EQ(h->ReadLnRFC(end), c.Expected) << c.Line;
    EXPECT_EQ(end, c.End) << c.Line;
  }
}

// ---------------------------------------------------------------------------
// Streams

TEST(IOHandlerReadStream, UntilDisconnectReportsOneEventPerChunkInEveryArrivalPattern) {
  std::string data(100000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
  for (int32_t arrival : {1000, 4096, 32768, 50000, 0}) {
    SCOPED_TRACE("arrival " + std::to_string(arrival));
    auto h = OpenHandler();
    h->SetRecvBufferSize(32768);
    h->SetMaxReceive(arrival);
    h->QueueData(data);
    h->QueueClose();
    TWorkLog log(*h);
    TMemoryStream out;
    out.SetSize(200000);  // longer before: cut to what was read
    out.SetPosition(0);
    h->ReadStream(out, -1, true);
    // Events follow the receive buffer size and not the arrival size: three full chunks reach
    // 98304 and the remaining 1696 bytes complete 100000. The maximum is 0 because the length is
    // unknown beforehand.
    EXPECT_EQ(log.Events, (Lines{"begin r 0", "r 32768", "r 65536", "r 98304", "r 100000", "end r"}));
    ASSERT_EQ(out.Size(), 100000);
    EXPECT_EQ(out.Bytes(), test::ToBytes(data));
  }
}

TEST(IOHandlerReadStream, BytesAlreadyBufferedAreReportedFirst) {
  auto h = OpenHandler();
  h->SetRecvBufferSize(32768);
  h->QueueData("header\n" + std::string(100000, 'z'));
  h->QueueClose();
  EXPECT_EQ(h->ReadLn(), u"header");
  // ReadLn received more than the header line, and this is the surplus. The event list below holds
  // for a surplus of 1696 to 34463 bytes: with 32761, for instance, the totals are 32761, 65529,
  // 98297 and 100000.
  const int32_t buffered = h->InputBuffer()->Size();
  ASSERT_GT(buffered, 0);
  TWorkLog log(*h);
  TMemoryStream out;
  h->ReadStream(out, -1, true);
  EXPECT_EQ(log.Events, (Lines{"begin r 0", "r " + std::to_string(buffered), "r " + std::to_string(buffered + 32768),
                               "r " + std::to_string(buffered + 65536), "r 100000", "end r"}));
  EXPECT_EQ(out.Size(), 100000);
}

TEST(IOHandlerReadStream, ASizedReadCutShortWritesWhatCameAndRaises) {
  auto h = OpenHandler();
  h->QueueData("abcd");
  h->QueueClose();
  TWorkLog log(*h);
  TMemoryStream out;
  // The size of 10 is known, so a close after 4 bytes is an error and not the normal end. Those 4
  // are still written and reported first.
  EXPECT_THROW(h->ReadStream(out, 10), EIdConnClosedGracefully);
  EXPECT_EQ(out.Size(), 4);
  EXPECT_EQ(std::string(out.Bytes().begin(), out.Bytes().end()), "abcd");
  EXPECT_EQ(log.Events, (Lines{"begin r 10", "r 4", "end r"}));
}

TEST(IOHandlerReadStream, ASizedReadTakesExactlyThatMuch) {
  auto h = OpenHandler();
  h->SetRecvBufferSize(8);
  h->QueueData("0123456789ABCDEFGHIJtail");
  TWorkLog log(*h);
  TMemoryStream out;
  out.WriteBuffer("pre", 3);  // appended behind the current position
  h->ReadStream(out, 20);
  EXPECT_EQ(std::string(out.Bytes().begin(), out.Bytes().end()), "pre0123456789ABCDEFGHIJ");
  // Chunks of 8 give 8 and 16, and the last one is held to the 4 bytes still wanted. That leaves
  // "tail" for the next read.
  EXPECT_EQ(log.Events, (Lines{"begin r 20", "r 8", "r 16", "r 20", "end r"}));
  EXPECT_EQ(h->ReadString(4), u"tail");
}

TEST(IOHandlerReadStream, ALengthPrefixComesFirstWhenNoSizeIsGiven) {
  {
    auto h = OpenHandler();
    // The explicit length of 10 is needed because the literal contains zero bytes, at which the
    // string would otherwise stop. Four bytes hold the length 5, high byte first, and the "!" lies
    // beyond it.
    h->QueueData(std::string("\x00\x00\x00\x05hello!", 10));
    TMemoryStream out;
    h->ReadStream(out);
    EXPECT_EQ(std::string(out.Bytes().begin(), out.Bytes().end()), "hello");
    EXPECT_EQ(h->InputBufferAsString(), u"!");
  }
  {
    auto h = OpenHandler();
    h->SetLargeStream(true);
    // With LargeStream set the prefix has 8 bytes. The literal is in two parts because a, b and c
    // are hex digits and would otherwise be read as part of the \x03 escape.
    h->QueueData(
        std::string("\x00\x00\x00\x00\x00\x00\x00\x03"
                    "abc",
                    11));
    TMemoryStream out;
    h->ReadStream(out);
    EXPECT_EQ(out.Size(), 3);
  }
  {
    // A negative 32-bit prefix reads until the peer closes.
    auto h = OpenHandler();
    h->QueueData(std::string("\xFF\xFF\xFF\xFFrest", 8));
    h->QueueClose();
    TMemoryStream out;
    h->ReadStream(out);
    EXPECT_EQ(out.Size(), 4);
  }
}

// A stream that claims a position near the end of the 64-bit range.
class TFarStream : public TMemoryStream {
 public:
  // A seek by 0 from the current position is how a stream's position is asked for. The answer
  // leaves room for just 5 more bytes below the 64-bit maximum; other seeks behave normally.
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    if (Origin == soCurrent && Offset == 0) return std::numeric_limits<int64_t>::max() - 5;
    return TMemoryStream::Seek(Offset, Origin);
  }
};

TEST(IOHandlerReadStream, ASizeBeyondWhatTheStreamCanAddressIsRefused) {
  auto h = OpenHandler();
  h->SetLargeStream(true);
  // The prefix announces 16 bytes, more than the 5 the stream can still address, and no payload is
  // queued because the refusal comes first.
  h->QueueData(std::string("\x00\x00\x00\x00\x00\x00\x00\x10", 8));
  TFarStream out;
  TWorkLog log(*h);
  try {
    h->ReadStream(out);
    FAIL() << "no exception";
  } catch (const EIdIOHandlerStreamDataTooLarge& e) {
    EXPECT_EQ(e.Message(), u"Data is too large for stream");
  }
  EXPECT_TRUE(log.Events.empty());  // refused before the bracket opens
}

TEST(IOHandlerReadStream, ABrokenConnectionDoesNotPassForTheEndOfTheData) {
  for (int32_t failAt : {1, 2, 3}) {
    auto h = OpenHandler();
    h->SetMaxReceive(1000);
    h->QueueData(std::string(5000, 'd'));
    h->FailReceiveAt(failAt, 10054);
    TWorkLog log(*h);
    TMemoryStream out;
    try {
      // Reading until disconnect takes an orderly close as success, so a reset has to be told
      // apart and raised. Bytes from the earlier receives are still written: 2000 when the third
      // one fails.
      h->ReadStream(out, -1, true);
      FAIL() << "a reset passed for a complete download";
    } catch (const EIdSocketError& e) {
      EXPECT_EQ(e.LastError(), 10054);
    }
    EXPECT_EQ(out.Size(), (failAt - 1) * 1000);
    EXPECT_EQ(log.Events.back(), "end r");
  }
}

TEST(IOHandlerReadStream, ATimeOutEndsTheBracketAndKeepsThePartialChunk) {
  auto h = OpenHandler();
  h->SetReadTimeout(500);
  h->QueueData("12345");
  h->QueueTimeout();
  TWorkLog log(*h);
  TMemoryStream out;
  // The time-out interrupts a chunk that is far from full; its 5 bytes are written and reported
  // before the exception leaves.
  EXPECT_THROW(h->ReadStream(out, -1, true), EIdReadTimeout);
  EXPECT_EQ(out.Size(), 5);
  EXPECT_EQ(log.Events, (Lines{"begin r 0", "r 5", "end r"}));
}

// ---------------------------------------------------------------------------
// Other reads

TEST(IOHandlerRead, NumbersCharactersAndStrings) {
  auto h = OpenHandler();
  // Read in order as 12 34 (high byte first), 34 12 (low byte first, through the false argument),
  // FF FE as the signed value -2, then two 32-bit numbers.
  h->QueueData(std::string("\x12\x34\x34\x12\xFF\xFE\x01\x02\x03\x04\xFF\xFF\xFF\xFE", 14));
  h->QueueData(std::string("\x00\x00\x00\x00\x00\x00\x01\x00", 8));
  h->QueueData("\x07\xC3\xA9xyz\xE9Q");
  h->QueueData(std::string("\x00\x00\x00\x02one\r\ntwo\n", 13));
  EXPECT_EQ(h->ReadWord(), 0x1234);
  EXPECT_EQ(h->ReadWord(false), 0x1234);
  EXPECT_EQ(h->ReadSmallInt(), -2);
  EXPECT_EQ(h->ReadLongWord(), 0x01020304u);
  EXPECT_EQ(h->ReadLongInt(), -2);
  EXPECT_EQ(h->ReadInt64(), 256);
  EXPECT_EQ(h->ReadByte(), 7);
  EXPECT_EQ(h->ReadChar(UTF8TextEncoding()), u'\u00e9');
  EXPECT_EQ(h->ReadString(0), u"");
  EXPECT_EQ(h->ReadString(3), u"xyz");
  // A byte that never decodes: after two bytes the first code unit is returned.
  EXPECT_EQ(h->ReadChar(), u'\uFFFD');
  TStringList lines;
  // The next four bytes are the line count, 2. They are in place only because the ReadChar before
  // took both E9 and the Q after it.
  h->ReadStrings(lines);
  ASSERT_EQ(lines.Count(), 2);
  EXPECT_EQ(lines.Strings(0), u"one");
  EXPECT_EQ(lines.Strings(1), u"two");
}

TEST(IOHandlerRead, DiscardCountsProgressAndEndsTheBracketOnError) {
  auto h = OpenHandler();
  h->SetMaxReceive(4);
  h->QueueData("0123456789abc");
  TWorkLog log(*h);
  // Receives of 4 bring progress to 4 and 8. The third delivers two bytes too many, so progress
  // stops at 10 and "ab" stays buffered for the following read.
  h->Discard(10);
  EXPECT_EQ(h->ReadString(3), u"abc");
  EXPECT_EQ(log.Events, (Lines{"begin r 10", "r 4", "r 8", "r 10", "end r"}));
  h->Discard(0);
  h->QueueData("xy");
  h->QueueClose();
  log.Events.clear();
  EXPECT_THROW(h->Discard(5), EIdConnClosedGracefully);
  EXPECT_EQ(log.Events, (Lines{"begin r 5", "r 2", "end r"}));
}

TEST(IOHandlerRead, DiscardAllReadsToTheEndWithoutCountingProgress) {
  auto h = OpenHandler();
  h->SetMaxReceive(3);
  h->QueueData("leftover and more and more");
  h->QueueClose();
  TWorkLog log(*h);
  h->DiscardAll();
  EXPECT_TRUE(h->InputBufferIsEmpty());
  EXPECT_EQ(log.Events, (Lines{"begin r 0", "end r"}));
}

// Exposes the capture core so an unsupported destination can be passed.
class TCaptureHandler : public TScriptedIOHandler {
 public:
  using TScriptedIOHandler::CaptureLines;
};

TEST(IOHandlerRead, CaptureStopsAtTheDelimiterAndHonoursTheLimit) {
  {
    auto h = OpenHandler();
    h->QueueData("a\r\n..dot\r\nb\r\n.\r\nafter\r\n");
    TStringList lines;
    // Starting at -1 shows that Capture sets the count itself. The result is 3 because the
    // delimiter line is not counted.
    int32_t count = -1;
    h->Capture(lines, count);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(lines.Text(), TStringList({u"a", u".dot", u"b"}).Text());
    EXPECT_EQ(h->ReadLn(), u"after");
  }
  {
    auto h = OpenHandler();
    h->QueueData("x\n..y\nEND\n");
    TMemoryStream out;
    // With false the doubled dot is left alone. Each captured line is written with CR LF even
    // though the input used bare line feeds.
    h->Capture(out, u"END", false);
    EXPECT_EQ(std::string(out.Bytes().begin(), out.Bytes().end()), "x\r\n..y\r\n");
  }
  {
    auto h = OpenHandler();
    h->SetMaxCapturedLines(2);
    h->QueueData("1\n2\n3\n4\n.\n");
    TStringList lines;
    try {
      h->Capture(lines);
      FAIL() << "no exception";
    } catch (const EIdMaxCaptureLineExceeded& e) {
      EXPECT_EQ(e.Message(), u"Maximum number of line allowed exceeded");
    }
    // The line that breaks the limit of 2 is added before the check raises, so three lines are in
    // the list.
    EXPECT_EQ(lines.Count(), 3);
  }
  {
    auto h = Create<TCaptureHandler>();
    h->Open();
    // A plain TObject is neither a string list nor a stream, so there is nowhere to put captured
    // lines.
    TObject neither;
    int32_t count = 0;
    EXPECT_THROW(h->CaptureLines(&neither, count, nullptr, true, u"."), EIdObjectTypeNotSupported);
  }
}

struct TWaitForCase {
  // Remove decides whether the awaited text leaves the buffer, Inclusive whether it is part of the
  // result. They are independent: with Remove false and Inclusive true, "OK" is both returned and
  // still there to be read.
  bool Remove;
  bool Inclusive;
  String Result;
  String Left;
};

TEST(IOHandlerRead, WaitForInEveryModeAndEveryReceiveSize) {
  const TWaitForCase cases[] = {
      {true, false, u"junk", u" rest"},
      {true, true, u"junkOK", u" rest"},
      {false, true, u"junkOK", u"OK rest"},
      {false, false, u"junk", u"OK rest"},
  };
  const std::string input = "junkOK rest";
  for (const auto& c : cases) {
    for (size_t chunk = 1; chunk <= input.size(); ++chunk) {
      auto h = OpenHandler();
      h->SetMaxReceive(static_cast<int32_t>(chunk));
      h->QueueData(input);
      h->QueueClose();
      EXPECT_EQ(h->WaitFor(u"OK", c.Remove, c.Inclusive), c.Result);
      TIdBytes rest;
      try {
        // Asks for exactly the expected remainder. If fewer bytes are left, the close raises and
        // the comparison below reports the difference.
        h->ReadBytes(rest, static_cast<int32_t>(c.Left.size()));
      } catch (const EIdConnClosedGracefully&) {
      }
      EXPECT_EQ(std::string(rest.begin(), rest.end()), Narrow(c.Left));
    }
  }
  auto h = OpenHandler();
  h->QueueData("nothing here");
  h->QueueTimeout();
  EXPECT_THROW(h->WaitFor(u"OK"), EIdReadTimeout);
}

TEST(IOHandlerRead, InputLnEditsAndEchoes) {
  {
    auto h = OpenHandler();
    h->QueueData("ab\bc\td\x1b\r\n");
    // The backspace deletes b, the tab pads "ac" with two blanks up to column 4, and the escape
    // character is dropped. On the echo side the deletion is sent as backspace, blank, backspace
    // to wipe the character.
    EXPECT_EQ(h->InputLn(String(), true, 4), u"ac  d");
    EXPECT_EQ(h->SentText(), "ab\b \bc  d\r\n");
  }
  {
    auto h = OpenHandler();
    h->QueueData("pw\tx\n");
    // The mask changes only the echo, not the result. A tab width of 0 keeps the tab as a
    // character and echoes it unmasked.
    EXPECT_EQ(h->InputLn(u"*", true, 0), u"pw\tx");
    EXPECT_EQ(h->SentText(), "**\t*\r\n");
  }
  {
    auto h = OpenHandler();
    h->QueueData("abcdefgh\n");
    // The length is compared after a character has been added, so a limit of 3 lets a fourth one
    // in before the rest is dropped.
    EXPECT_EQ(h->InputLn(String(), false, 8, 3), u"abcd");  // longer than 3: the rest is ignored
    EXPECT_EQ(h->SentText(), "");
  }
}

TEST(IOHandlerRead, AllDataReadsUntilThePeerCloses) {
  auto h = OpenHandler();
  h->SetMaxReceive(4);
  h->QueueData("all of ");
  h->QueueTimeout();  // silence does not end it
  h->QueueData("it");
  h->QueueClose();
  TWorkLog log(*h);
  // The 7 and 2 bytes are reported as one total of 9, although they came in several receives with
  // a time-out in between.
  EXPECT_EQ(h->AllData(), u"all of it");
  EXPECT_EQ(log.Events, (Lines{"begin r 0", "r 9", "end r"}));
}

TEST(IOHandlerRead, UnreadInputKeepsAClosedConnectionConnected) {
  auto h = OpenHandler();
  h->SetSilentWhenExhausted(true);
  EXPECT_TRUE(h->Connected());
  h->QueueData("bye\n");
  h->QueueClose();
  // This moves the queued line into the input buffer, which is what keeps Connected true until the
  // line has been read.
  EXPECT_TRUE(h->CheckForDataOnSource(0));
  EXPECT_TRUE(h->Connected());
  EXPECT_EQ(h->ReadLn(), u"bye");
  EXPECT_FALSE(h->Connected());
  // Connected was asked more than once, yet the disconnect is reported a single time.
  EXPECT_EQ(h->DisconnectReports(), 1);
  EXPECT_FALSE(h->CheckForDataOnSource(0));
  // Open starts afresh.
  h->ClearScript();
  h->QueueData("again\n");
  h->Open();
  EXPECT_FALSE(h->ClosedGracefully());
  EXPECT_EQ(h->ReadLn(), u"again");
}

TEST(IOHandlerRead, ReadingAClosedHandlerRaises) {
  auto h = Create<TScriptedIOHandler>();
  TIdBytes b;
  EXPECT_THROW(h->ReadBytes(b, 1), EIdConnClosedGracefully);
  try {
    h->FillInputBuffer(true, TimeoutDefault, true);
    FAIL() << "no exception";
  } catch (const EIdConnClosedGracefully&) {
  }
  // The last argument chooses between raising on a closed handler, as above, and returning 0.
  EXPECT_EQ(h->FillInputBuffer(false, TimeoutDefault, false), 0);
}

// ---------------------------------------------------------------------------
// Registry

class TOtherHandler : public TScriptedIOHandler {
 public:
  using TScriptedIOHandler::TScriptedIOHandler;
  // The local static gives the class a single descriptor with a fixed address, and the registry
  // test identifies classes by that address. The second argument names the parent class, so a
  // request for the parent can be met by this class.
  static const TIdIOHandlerClass& ClassType() {
    static const TIdIOHandlerClass type(u"TOtherHandler", &TScriptedIOHandler::ClassType(),
                                        &MakeIOHandlerOf<TOtherHandler>);
    return type;
  }
  String ClassName() const override { return u"TOtherHandler"; }
};

TEST(IOHandlerRegistry, MakesTheLastRegisteredMatchingClass) {
  // This has to run before the class is registered further down, because the test does not take
  // registrations back.
  try {
    TIdIOHandler::MakeIOHandler(TOtherHandler::ClassType());
    FAIL() << "no exception";
  } catch (const EIdException& e) {
    EXPECT_EQ(e.Message(), u"No IOHandler of type TOtherHandler is installed.");
  }
  TIdIOHandler::RegisterIOHandler(TScriptedIOHandler::ClassType());
  TIdIOHandler::RegisterIOHandler(TScriptedIOHandler::ClassType());  // no duplicates
  EXPECT_EQ(TIdIOHandler::MakeIOHandler(TIdIOHandler::ClassType())->ClassName(), u"TScriptedIOHandler");
  TIdIOHandler::RegisterIOHandler(TOtherHandler::ClassType());
  // Both classes match the request, since one derives from the other, and the later registration
  // wins.
  EXPECT_EQ(TIdIOHandler::MakeIOHandler(TScriptedIOHandler::ClassType())->ClassName(), u"TOtherHandler");
  const auto classes = TIdIOHandler::RegisteredIOHandlerClasses();
  EXPECT_EQ(std::count(classes.begin(), classes.end(), &TScriptedIOHandler::ClassType()), 1);

  // The default class is shared by the whole process, so an earlier setting is remembered here and
  // put back afterwards.
  const TIdIOHandlerClass* previous = TIdIOHandler::DefaultIOHandlerClass();
  TIdIOHandler::SetDefaultClass(TScriptedIOHandler::ClassType());
  TComponent owner;
  // The owner releases the handler when it goes out of scope, so the raw pointer must not be
  // deleted here.
  TIdIOHandler* made = TIdIOHandler::MakeDefaultIOHandler(&owner);
  EXPECT_EQ(made->Owner(), &owner);
  EXPECT_EQ(made->ClassName(), u"TScriptedIOHandler");
  if (previous != nullptr) TIdIOHandler::SetDefaultClass(*previous);
  // The base class can be asked for as a type but not instantiated itself; its descriptor raises
  // instead of returning null.
  EXPECT_THROW(TIdIOHandler::ClassType().Create(nullptr), EAbstractError);
}

}  // namespace
}  // namespace vlk
