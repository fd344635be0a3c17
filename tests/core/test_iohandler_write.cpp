/*
 * Checks the exact bytes a handler sends, the blocks they leave in and the progress events raised
 * on the way, against a scripted handler that records what it was given. A test opens a handler,
 * acts on it, then compares the recorded text. Between WriteBufferOpen and WriteBufferClose the
 * data is held back, so the order of calls decides when bytes show up. The last tests hang
 * intercepts on the handler and check the order in which a chain sees, changes or delays the data.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/IdExceptionCore.h"
#include "core/IdIOHandler.h"
#include "core/IdIntercept.h"
#include "platform/rtl/Files.h"
#include "support/ScriptedIOHandler.h"
#include "support/TempFile.h"

namespace vlk {
namespace {

using test::TScriptedIOHandler;
using Lines = std::vector<std::string>;

// The caller owns the handler. It must be open before use, since a write to a closed one raises
// EIdConnClosedGracefully.
std::unique_ptr<TScriptedIOHandler> OpenHandler() {
  auto h = Create<TScriptedIOHandler>();
  h->SetSilentWhenExhausted(true);
  h->Open();
  return h;
}

// Turns the three work callbacks into text such as "begin w 70000", "w 32768" and "end w", so a
// whole run compares as one list. The callbacks capture this, so the log must not be copied or
// moved, and no work may run on the component once the log is gone.
struct TWorkLog {
  std::vector<std::string> Events;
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

TEST(IOHandlerWrite, LineConventions) {
  // Sent is the complete wire output of one case, so a stray or missing byte fails it.
  struct {
    const char* Name;
    std::function<void(TIdIOHandler&)> Act;
    std::string Sent;
  } cases[] = {
      {"WriteLn", [](TIdIOHandler& h) { h.WriteLn(u"NOOP"); }, "NOOP\r\n"},
      {"bare WriteLn", [](TIdIOHandler& h) { h.WriteLn(); }, "\r\n"},
      {"dot-stuffed", [](TIdIOHandler& h) { h.WriteLnRFC(u".x"); }, "..x\r\n"},
      {"dot inside", [](TIdIOHandler& h) { h.WriteLnRFC(u"x."); }, "x.\r\n"},
      {"rfc strings",
       [](TIdIOHandler& h) {
         // "a" passes unchanged, the data line "." is doubled to "..", and a lone "." then ends
         // the list. Without the doubling a reader would take the data line for the end.
         TStringList l({u"a", u"."});
         h.WriteRFCStrings(l);
       },
       "a\r\n..\r\n.\r\n"},
      {"rfc strings, no terminator",
       [](TIdIOHandler& h) {
         // With false the closing "." line is left out, and only the data line goes out.
         TStringList l({u"b"});
         h.WriteRFCStrings(l, false);
       },
       "b\r\n"},
      {"empty string", [](TIdIOHandler& h) { h.Write(String()); }, ""},
      {"encoded", [](TIdIOHandler& h) { h.Write(String(u"\u00e9"), UTF8TextEncoding()); }, "\xC3\xA9"},
      {"ascii default", [](TIdIOHandler& h) { h.Write(String(u"\u00e9")); }, "?"},
      {"char", [](TIdIOHandler& h) { h.Write(u'Z'); }, "Z"},
      {"numbers",
       [](TIdIOHandler& h) {
         // The casts choose the overload and so the width. Numbers go out high byte first unless
         // the extra argument is false: 0x1234 gives 12 34, then 34 12. The total is 1 + 2 + 2 + 2
         // + 4 + 4 + 8 = 23 bytes.
         h.Write(static_cast<uint8_t>(0x01));
         h.Write(static_cast<uint16_t>(0x1234));
         h.Write(static_cast<uint16_t>(0x1234), false);
         h.Write(static_cast<int16_t>(-2));
         h.Write(static_cast<uint32_t>(0x0A0B0C0D));
         h.Write(static_cast<int32_t>(-1));
         h.Write(static_cast<int64_t>(0x0102030405060708LL));
       },
       std::string("\x01\x12\x34\x34\x12\xFF\xFE\x0A\x0B\x0C\x0D\xFF\xFF\xFF\xFF\x01\x02\x03\x04\x05\x06\x07\x08", 23)},
      {"byte range", [](TIdIOHandler& h) { h.Write(test::ToBytes("0123456789"), 3, 2); }, "234"},
      {"range capped", [](TIdIOHandler& h) { h.Write(test::ToBytes("0123"), 10, 2); }, "23"},
      {"offset past the end", [](TIdIOHandler& h) { h.Write(test::ToBytes("0123"), -1, 9); }, ""},
  };
  for (const auto& c : cases) {
    // A fresh handler per case keeps the sent text and the events of one case out of the next.
    auto h = OpenHandler();
    TWorkLog log(*h);
    c.Act(*h);
    EXPECT_EQ(h->SentText(), c.Sent) << c.Name;
    // A write that has nothing to send, such as an empty string or an offset past the end, must
    // not raise begin or end events either.
    if (c.Sent.empty()) {
      EXPECT_TRUE(log.Events.empty()) << c.Name;
    }
  }
}

TEST(IOHandlerWrite, StringListsGoOutAsOneBlock) {
  auto h = OpenHandler();
  TStringList lines({u"one", u"two"});
  // With true the line count goes first as four bytes, then each line with its line end: 4 + 5 + 5
  // = 14 bytes in a single block. The expected string needs its explicit length because it starts
  // with zero bytes.
  h->Write(lines, true);
  EXPECT_EQ(h->SentText(), std::string("\x00\x00\x00\x02one\r\ntwo\r\n", 14));
  EXPECT_EQ(h->SendBlocks(), (std::vector<int32_t>{14}));
  EXPECT_FALSE(h->WriteBufferingActive());
}

// A list whose second line cannot be produced.
class TFailingList : public TStringList {
 public:
  TFailingList() : TStringList({u"first", u"second"}) {}
  // Fails only at index 1, when the first line can already have been fetched. That makes the test
  // notice a list write that sends lines as it goes.
  String Strings(int32_t Index) const override {
    if (Index == 1) throw EIdException(u"cannot read line");
    return TStringList::Strings(Index);
  }
};

TEST(IOHandlerWrite, AStringListThatFailsSendsNothing) {
  auto h = OpenHandler();
  TFailingList lines;
  EXPECT_THROW(h->Write(lines), EIdException);
  EXPECT_EQ(h->SentText(), "");
  // The failed write must not leave buffering on, or later writes would be held back with nobody
  // to close the bracket.
  EXPECT_FALSE(h->WriteBufferingActive());
  // Inside an open bracket the lines simply join it.
  h->WriteBufferOpen();
  TStringList ok({u"x"});
  h->Write(ok);
  // The list write must not flush or close a bracket that the caller opened; the line goes out
  // only with the caller's own WriteBufferClose.
  EXPECT_EQ(h->SentText(), "");
  h->WriteBufferClose();
  EXPECT_EQ(h->SentText(), "x\r\n");
}

TEST(IOHandlerWrite, WriteBufferThresholdFlushesWholePieces) {
  auto h = OpenHandler();
  h->WriteBufferOpen(10);
  EXPECT_EQ(h->WriteBufferThreshold(), 10);
  // With a threshold of 10, the 25 bytes leave as two blocks of 10, and 5 stay in the buffer.
  h->Write(test::ToBytes(std::string(25, 'a')));
  EXPECT_EQ(h->SendBlocks(), (std::vector<int32_t>{10, 10}));
  h->Write(test::ToBytes(std::string(4, 'b')));  // 9 buffered: below the threshold
  EXPECT_EQ(h->SendBlocks().size(), 2u);
  // Closing sends the remainder even though 9 is below the threshold, and ends buffering.
  h->WriteBufferClose();
  EXPECT_EQ(h->SendBlocks(), (std::vector<int32_t>{10, 10, 9}));
  EXPECT_EQ(h->SentText(), std::string(25, 'a') + "bbbb");
  EXPECT_FALSE(h->WriteBufferingActive());
}

TEST(IOHandlerWrite, WithoutThresholdNothingGoesUntilFlushAndCancelDiscards) {
  auto h = OpenHandler();
  h->WriteBufferOpen();
  h->WriteLn(u"USER x");
  h->WriteLn(u"PASS y");
  EXPECT_EQ(h->SentText(), "");
  // A count flushes only that many bytes from the front: "USER" goes, and " x" with the rest waits
  // for the flush without a count.
  h->WriteBufferFlush(4);
  EXPECT_EQ(h->SentText(), "USER");
  h->WriteBufferFlush();
  EXPECT_EQ(h->SentText(), "USER x\r\nPASS y\r\n");
  h->WriteLn(u"discarded");
  // Cancelling drops what was not yet flushed and ends buffering; bytes already sent are not
  // affected.
  h->WriteBufferCancel();
  EXPECT_EQ(h->SentText(), "USER x\r\nPASS y\r\n");
  EXPECT_FALSE(h->WriteBufferingActive());
  // Open and Close clear the buffer but keep buffering on.
  h->WriteBufferOpen();
  h->WriteLn(u"lost");
  h->Open();
  EXPECT_TRUE(h->WriteBufferingActive());
  // The buffer was emptied by Open, so this close has nothing to send and the sent text stays as
  // it was.
  h->WriteBufferClose();
  EXPECT_EQ(h->SentText(), "USER x\r\nPASS y\r\n");
}

TEST(IOHandlerWrite, StreamsAreSentInChunksWithProgress) {
  auto h = OpenHandler();
  h->SetSendBufferSize(32768);
  std::string data(70000, 'q');
  TMemoryStream ms;
  ms.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));  // position at the end
  TWorkLog log(*h);
  // The position stands at the end after filling, so a write that did not rewind for size 0 would
  // send nothing.
  h->Write(ms);  // size 0: the whole stream from its start
  EXPECT_EQ(h->SentText(), data);
  // 70000 bytes split by the send buffer size give 32768 + 32768 + 4464. The work events carry the
  // running total, not the size of each chunk.
  EXPECT_EQ(h->SendBlocks(), (std::vector<int32_t>{32768, 32768, 4464}));
  EXPECT_EQ(log.Events, (Lines{"begin w 70000", "w 32768", "w 65536", "w 70000", "end w"}));

  // Partial sends: every piece counts.
  h->ClearSent();
  h->SetMaxSend(30000);
  log.Events.clear();
  ms.SetPosition(60000);
  // 70000 - 60000 leaves 10000 bytes, and the begin event announces that rest, not the size of the
  // whole stream.
  h->Write(ms, -1);  // the rest from the position
  EXPECT_EQ(h->SentText().size(), 10000u);
  EXPECT_EQ(log.Events, (Lines{"begin w 10000", "w 10000", "end w"}));
}

TEST(IOHandlerWrite, StreamLengthPrefixes) {
  auto h = OpenHandler();
  TMemoryStream ms;
  ms.WriteBuffer("abc", 3);
  h->Write(ms, 0, true);
  // The literal is split because a, b and c are hex digits and would otherwise be read as part of
  // the \x03 escape.
  EXPECT_EQ(h->SentText(), std::string("\x00\x00\x00\x03"
                                       "abc",
                                       7));
  h->ClearSent();
  // The flag widens the length prefix from four bytes to eight, so two data bytes make 10 on the
  // wire.
  h->SetLargeStream(true);
  ms.SetPosition(1);
  h->Write(ms, 2, true);  // a positive size is used as given, from the position
  EXPECT_EQ(h->SentText(), std::string("\x00\x00\x00\x00\x00\x00\x00\x02"
                                       "bc",
                                       10));
}

// Claims three GiB without holding them.
class THugeStream : public TStream {
 public:
  // Returning 0 makes the stream look exhausted at the first read, although its claimed size says
  // otherwise.
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void*, int64_t) override { return 0; }
  // Only moves a number, so a seek to the end with offset 0 reports the full size with no data
  // behind it.
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    if (Origin == soEnd)
      FPos = kSize + Offset;
    else if (Origin == soBeginning)
      FPos = Offset;
    else
      FPos += Offset;
    return FPos;
  }
  // 3 * 2^30 = 3221225472, more than a signed 32-bit size can hold (2147483647). The LL suffix
  // keeps the shift itself from overflowing int.
  static constexpr int64_t kSize = 3LL << 30;

 private:
  int64_t FPos = 0;
};

TEST(IOHandlerWrite, LargeStreamsNeedTheLargeFlagAndShortStreamsRaise) {
  auto h = OpenHandler();
  THugeStream huge;
  TWorkLog log(*h);
  try {
    h->Write(huge, 0, true);
    FAIL() << "no exception";
  } catch (const EIdIOHandlerRequiresLargeStream& e) {
    EXPECT_EQ(e.Message(), u"Set LargeStream to True to send streams greater than 2GB");
  }
  // The size is refused before anything happens: no prefix is on the wire and no begin event was
  // raised.
  EXPECT_EQ(h->SentText(), "");
  EXPECT_TRUE(log.Events.empty());
  // With the flag the 8-byte size goes out, then the stream runs dry.
  h->SetLargeStream(true);
  EXPECT_THROW(h->Write(huge, 0, true), EIdNoDataToRead);
  // C0 00 00 00 in the low half of the prefix is 3221225472.
  EXPECT_EQ(h->SentText(), std::string("\x00\x00\x00\x00\xC0\x00\x00\x00", 8));
  // The end event comes even though the write raised, so a listener sees its begin event matched
  // by an end.
  EXPECT_EQ(log.Events, (Lines{"begin w 3221225472", "end w"}));
}

TEST(IOHandlerWrite, SendFailures) {
  struct {
    int32_t Code;
    bool StaysOpen;
  } cases[] = {{10054, false}, {10053, false}, {10060, true}};
  for (const auto& c : cases) {
    auto h = OpenHandler();
    // The first send takes three bytes, "abc", and the second one fails, so each case breaks off
    // in the middle of a write.
    h->FailSendAt(2, c.Code);
    h->SetMaxSend(3);
    try {
      h->Write(String(u"abcdefgh"));
      FAIL() << "no exception";
    } catch (const EIdSocketError& e) {
      EXPECT_EQ(e.LastError(), c.Code);
    }
    EXPECT_EQ(h->SentText(), "abc");
    // 10054 and 10053 leave the source closed and marked as closed gracefully, while 10060 raises
    // the same exception type but leaves the connection open.
    EXPECT_EQ(h->SourceOpen(), c.StaysOpen) << c.Code;
    EXPECT_EQ(h->ClosedGracefully(), !c.StaysOpen) << c.Code;
  }
  // A code the handler does not tolerate is raised at once, without closing.
  auto h = OpenHandler();
  h->FailSendAt(1, 10038);
  EXPECT_THROW(h->Write(String(u"x")), EIdSocketError);
  EXPECT_TRUE(h->SourceOpen());
}

TEST(IOHandlerWrite, ATargetThatTakesNothingEndsTheConnection) {
  auto h = OpenHandler();
  h->QueueData("unread input keeps it connected");
  EXPECT_TRUE(h->CheckForDataOnSource(0));
  // Code 0 makes the send take no bytes without reporting an error. The handler must treat that as
  // a closed connection, even with input still unread, rather than try forever.
  h->FailSendAt(1, 0);
  EXPECT_THROW(h->Write(String(u"data")), EIdConnClosedGracefully);
  EXPECT_TRUE(h->ClosedGracefully());
}

TEST(IOHandlerWrite, WritingToAClosedHandlerRaises) {
  auto h = OpenHandler();
  h->Close();
  EXPECT_THROW(h->WriteLn(u"x"), EIdConnClosedGracefully);
  EXPECT_EQ(h->SentText(), "");
}

TEST(IOHandlerWrite, Files) {
  auto h = OpenHandler();
  const String missing = u"/nonexistent/file.bin";
  try {
    h->WriteFile(missing);
    FAIL() << "no exception";
  } catch (const EIdFileNotFound& e) {
    EXPECT_EQ(e.Message(), u"File \"/nonexistent/file.bin\" not found");
  }
  const test::TempFile file("file body");
  // The return value is the number of bytes sent, 9 for "file body".
  EXPECT_EQ(h->WriteFile(Utf8ToString(file.Path())), 9);
  EXPECT_EQ(h->SentText(), "file body");
}

// ---------------------------------------------------------------------------
// Intercepts

TEST(Intercepts, ChainOrderOnReceiveSendConnectAndDisconnect) {
  auto h = OpenHandler();
  auto a = Create<TIdConnectionIntercept>();
  auto b = Create<TIdConnectionIntercept>();
  // Shared by the callbacks of both intercepts, so the list shows the order across the chain and
  // not just within one intercept.
  std::vector<std::string> calls;
  for (const auto& entry : {std::pair{a.get(), std::string("A")}, std::pair{b.get(), std::string("B")}}) {
    // Named copies: clang 14 cannot capture a structured binding.
    TIdConnectionIntercept* const i = entry.first;
    const std::string tag = entry.second;
    // The tag is captured by value because it dies with the loop pass. Appending it to the data
    // makes the order visible in the bytes as well as in the call list.
    i->SetOnReceive([&calls, tag](TObject*, TIdBytes& buf) {
      calls.push_back("recv " + tag);
      buf.insert(buf.end(), tag.begin(), tag.end());
    });
    i->SetOnSend([&calls, tag](TObject*, TIdBytes& buf) {
      calls.push_back("send " + tag);
      buf.insert(buf.end(), tag.begin(), tag.end());
    });
    i->SetOnConnect([&calls, tag](TObject*) { calls.push_back("connect " + tag); });
    i->SetOnDisconnect([&calls, tag](TObject*) { calls.push_back("disconnect " + tag); });
  }
  EXPECT_TRUE(a->IsClient());
  a->SetIntercept(b.get());
  // The handler is given only a; b is reached through the link from a.
  h->SetIntercept(a.get());
  a->Connect(h.get());
  EXPECT_EQ(b->Connection(), h.get());

  h->QueueData("in");
  // Receiving runs from the far end of the chain back, so B adds its tag before A. The two bytes
  // "in" become four, which is why four are read.
  EXPECT_EQ(h->ReadString(4), u"inBA");
  h->Write(String(u"out"));
  EXPECT_EQ(h->SentText(), "outAB");
  h->Close();
  // Connect and send run from A to B, receive and disconnect from B to A, so what was applied last
  // on the way out is handled first on the way in.
  EXPECT_EQ(calls, (std::vector<std::string>{"connect A", "connect B", "recv B", "recv A", "send A", "send B",
                                             "disconnect B", "disconnect A"}));
  EXPECT_EQ(a->Connection(), nullptr);
}

TEST(Intercepts, AnInterceptThatHoldsABlockBackIsNotAClose) {
  auto h = OpenHandler();
  auto i = Create<TIdConnectionIntercept>();
  std::string held;
  i->SetOnReceive([&held](TObject*, TIdBytes& buf) {
    // Passes data on only in pairs of bytes.
    held.append(buf.begin(), buf.end());
    // Integer division rounds down to an even count: with 3 bytes held n is 2, and one byte waits
    // for the next block.
    const size_t n = held.size() / 2 * 2;
    buf.assign(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n));
    held.erase(0, n);
  });
  h->SetIntercept(i.get());
  // With one byte per receive, every second block comes out of the intercept empty. The handler
  // must go on reading instead of taking an empty block for the end.
  h->SetMaxReceive(1);
  // The final "." completes the pair with the line feed; without it the line feed would stay held
  // and ReadLn would not see the end of the line.
  h->QueueData("abcd\n.");
  EXPECT_EQ(h->ReadLn(), u"abcd");
  EXPECT_FALSE(h->ClosedGracefully());
}

TEST(Intercepts, CircularLinksAreRefusedAndDestroyedLinksCleared) {
  auto a = Create<TIdConnectionIntercept>();
  auto b = Create<TIdConnectionIntercept>();
  auto c = Create<TIdConnectionIntercept>();
  a->SetIntercept(b.get());
  b->SetIntercept(c.get());
  try {
    // The chain is already a, b, c, so this link would close a ring. The check has to follow the
    // links beyond the direct neighbour, as a itself points to b and not to c.
    c->SetIntercept(a.get());
    FAIL() << "no exception";
  } catch (const EIdInterceptCircularLink& e) {
    EXPECT_EQ(e.Message(), u"TIdConnectionIntercept: Circular links are not allowed");
  }
  EXPECT_THROW(a->SetIntercept(a.get()), EIdInterceptCircularLink);
  EXPECT_EQ(c->Intercept(), nullptr);
  // Destroying an intercept must clear the link that points to it, or a would be left with a
  // dangling pointer.
  b.reset();
  EXPECT_EQ(a->Intercept(), nullptr);

  auto h = OpenHandler();
  h->SetIntercept(c.get());
  // The same holds for the handler's link, and writes then go out without an intercept.
  c.reset();
  EXPECT_EQ(h->Intercept(), nullptr);
  h->WriteLn(u"still works");
  EXPECT_EQ(h->SentText(), "still works\r\n");
}

}  // namespace
}  // namespace vlk
