/*
 * Checks reply objects, which hold a code and lines of text, and their conversion to and from
 * numbered wire lines. TIdReplyRFC checks its codes, while a plain TIdReply accepts a code such as
 * "abc" and cannot parse or raise. A TIdReplies table keeps codes unique and supplies text to a
 * reply that has only a code. Changing the code empties the text, so the code has to be set before
 * the text.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/IdReply.h"
#include "core/IdReplyRFC.h"

using namespace vlk;

namespace {

using Lines = std::vector<String>;

// Copies the lines to a vector so that one comparison covers their number, order and content.
Lines ToLines(const TStrings& s) {
  Lines out;
  for (int32_t i = 0; i < s.Count(); ++i) out.push_back(s.Strings(i));
  return out;
}

// Clears first, so the target ends up with exactly the given lines, or empty when there are none.
void FillLines(TStrings& s, const Lines& lines) {
  s.Clear();
  for (const String& l : lines) s.Add(l);
}

std::string U8(const String& s) { return StringToUtf8(s); }

}  // namespace

TEST(ReplyRFC, FormatsTheNumberedMultiLineForm) {
  struct Case {
    String code;
    Lines text;
    Lines formatted;
  };
  // Each line but the last gets the code and "-", the last one the code and a blank. A code
  // without text stands alone, and text without a code goes out unchanged.
  const Case cases[] = {
      {u"250", {u"a", u"b"}, {u"250-a", u"250 b"}},
      {u"250", {}, {u"250"}},
      {u"", {u"x"}, {u"x"}},
      {u"", {}, {}},
      {u"220", {u"only"}, {u"220 only"}},
      {u"211", {u"a", u"", u"c"}, {u"211-a", u"211-", u"211 c"}},
  };
  for (const Case& c : cases) {
    TIdReplyRFC reply;
    // The code goes in first, because setting a different code would empty text that was already
    // there.
    reply.SetCode(c.code);
    FillLines(reply.Text(), c.text);
    EXPECT_EQ(ToLines(reply.FormattedReply()), c.formatted) << U8(c.code);
    // The scratch list is refilled, not appended to.
    EXPECT_EQ(ToLines(reply.FormattedReply()), c.formatted) << U8(c.code);
  }
}

TEST(ReplyRFC, ParsesTheRawLinesOfOneReply) {
  struct Case {
    Lines raw;
    String code;
    Lines text;
  };
  // Each line loses its first four characters whatever they are, so "continued" becomes "inued"
  // and the short " x" becomes empty. Four blanks in front give an empty code.
  const Case cases[] = {
      {{u"220-Welcome", u"220 Ready"}, u"220", {u"Welcome", u"Ready"}},
      {{u"220"}, u"220", {u""}},
      {{u"220 "}, u"220", {u""}},
      {{u"211-a", u"continued", u"211 c"}, u"211", {u"a", u"inued", u"c"}},
      {{u"230-", u" x", u"230 done"}, u"230", {u"", u"", u"done"}},
      {{u"    no code"}, u"", {u"no code"}},
      {{}, u"", {}},
  };
  for (const Case& c : cases) {
    TIdReplyRFC reply;
    // The old code and text must be gone afterwards, even in the last case, where there are no raw
    // lines at all.
    reply.SetReply(500, u"old");
    TStringList raw;
    FillLines(raw, c.raw);
    reply.SetFormattedReply(raw);
    EXPECT_EQ(reply.Code(), c.code) << U8(raw.Text());
    EXPECT_EQ(ToLines(reply.Text()), c.text) << U8(raw.Text());
  }
}

TEST(ReplyRFC, FormattingAndParsingRoundTrip) {
  TIdReplyRFC a;
  // The text is split at the line ends into three lines. The second starts with a blank, which
  // survives only if parsing removes exactly the four characters of "214-" and does not trim.
  a.SetReply(u"214", u"The following commands are recognized.\r\n USER PASS\r\nHelp OK.");
  TStringList wire;
  // Assign copies the lines, because FormattedReply hands out a list inside the reply that is
  // refilled on the next call.
  wire.Assign(&a.FormattedReply());
  TIdReplyRFC b;
  b.SetFormattedReply(wire);
  EXPECT_EQ(b.Code(), u"214");
  EXPECT_TRUE(b.Text().Equals(a.Text()));
}

TEST(ReplyRFC, CodeValidity) {
  struct Case {
    String code;
    bool valid;
  };
  // The limits are 100 and 999: 99 and 1000 just miss them. An empty or blank code is valid too
  // and stands for no code.
  const Case cases[] = {
      {u"100", true},
      {u"999", true},
      {u"250", true},
      {u"", true},
      {u" ", true},
      {u"99", false},
      {u"1000", false},
      {u"abc", false},
      {u"0", false},
      {u"-250", false},
      // The number parser would read these as 200 and 250.
      {u"+200", false},
      {u"$FA", false},
      {u"x0FA", false},
  };
  for (const Case& c : cases) {
    TIdReplyRFC reply;
    // Gives the reply a known state, so a rejected code that still changed the code or emptied the
    // text would show.
    reply.SetReply(u"200", u"kept");
    EXPECT_EQ(reply.IsValidCode(c.code), c.valid) << U8(c.code);
    if (c.valid) {
      EXPECT_NO_THROW(reply.SetCode(c.code)) << U8(c.code);
      continue;
    }
    try {
      reply.SetCode(c.code);
      // ADD_FAILURE lets the loop go on with the other codes, where FAIL would leave the test at
      // once.
      ADD_FAILURE() << "accepted " << U8(c.code);
    } catch (const EIdException& e) {
      EXPECT_EQ(e.Message(), u"Reply Code is not valid: " + c.code);
    }
    // A rejected code leaves the reply as it was.
    EXPECT_EQ(reply.Code(), u"200");
    EXPECT_EQ(ToLines(reply.Text()), Lines{u"kept"});
  }
}

TEST(ReplyRFC, AnInvalidCodeOnTheWireIsRejected) {
  // The code cut from a raw line goes through the same check as one that is set directly, so "$FA"
  // is refused here too although it reads as a hex number.
  for (const String& line : {String(u"abc hello"), String(u"$FA ok"), String(u"99 low"), String(u"-20 neg")}) {
    TIdReplyRFC reply;
    TStringList raw;
    raw.Add(line);
    EXPECT_THROW(reply.SetFormattedReply(raw), EIdException) << U8(line);
  }
}

TEST(ReplyRFC, EndMarkers) {
  struct Case {
    String line;
    bool end;
  };
  // A line ends the reply when it has fewer than four characters or its fourth is a blank.
  // "123-abc" and "abcd" therefore go on, while "12" and the empty line end it.
  const Case cases[] = {
      {u"123-abc", false}, {u"123 abc", true}, {u"12", true},   {u"abcd", false},
      {u"123", true},      {u"", true},        {u"123 ", true}, {u" 23-", false},
  };
  TIdReplyRFC rfc;
  TIdReply plain;
  for (const Case& c : cases) {
    EXPECT_EQ(rfc.IsEndMarker(c.line), c.end) << U8(c.line);
    // The plain reply knows no line form, so it sees no end marker even in "123 abc".
    EXPECT_FALSE(plain.IsEndMarker(c.line)) << U8(c.line);
  }
}

TEST(Reply, SettingTheSameCodeKeepsTheTextAnotherCodeEmptiesIt) {
  TIdReplyRFC reply;
  reply.SetReply(u"200", u"one\r\ntwo");
  // Setting the code it already has must not count as a change, or both lines would be lost here.
  reply.SetCode(u"200");
  EXPECT_EQ(ToLines(reply.Text()), (Lines{u"one", u"two"}));
  reply.SetCode(u"201");
  EXPECT_EQ(reply.Text().Count(), 0);
  // The number is stored as its decimal text, so both setters lead to the same code.
  reply.SetNumericCode(331);
  EXPECT_EQ(reply.Code(), u"331");
}

TEST(Reply, PlainReplyAcceptsAnyCodeAndReadsNonNumbersAsZero) {
  TIdReply reply;
  reply.SetCode(u"abc");
  EXPECT_EQ(reply.Code(), u"abc");
  // A code that is not a number reads as 0 instead of raising, so 0 does not prove that the code
  // is empty.
  EXPECT_EQ(reply.NumericCode(), 0);
  EXPECT_TRUE(reply.ReplyExists());
  // Raising and parsing are left to derived replies; on the plain class both end in
  // EAbstractError. Formatting does not raise but gives no lines, even though a code is set.
  EXPECT_THROW(reply.RaiseReplyError(), EAbstractError);
  TStringList raw;
  EXPECT_THROW(reply.SetFormattedReply(raw), EAbstractError);
  EXPECT_EQ(reply.FormattedReply().Count(), 0);
}

TEST(Reply, ExistenceAndDisplayName) {
  TIdReplyRFC rfc;
  EXPECT_FALSE(rfc.ReplyExists());
  // Text alone is enough for a reply to exist, just as a code alone is.
  rfc.Text().Add(u"text only");
  EXPECT_TRUE(rfc.ReplyExists());
  rfc.SetReply(226, u"Transfer complete.\r\nBye");
  EXPECT_TRUE(rfc.ReplyExists());
  // Only the first text line joins the code, so a reply of several lines still has a one-line
  // name.
  EXPECT_EQ(rfc.DisplayName(), u"226 Transfer complete.");
  rfc.Clear();
  EXPECT_EQ(rfc.DisplayName(), u"");
  TIdReply plain;
  EXPECT_FALSE(plain.ReplyExists());
  plain.SetCode(u"x");
  // Without text the name is the bare code, with no blank after it.
  EXPECT_EQ(plain.DisplayName(), u"x");
}

TEST(ReplyRFC, RaiseReplyErrorCarriesTheServersCodeAndWords) {
  struct Case {
    int32_t code;
    String text;
    String message;
  };
  // The message is the text with a line end after every line, including the last; empty text gives
  // an empty message and no lone line end.
  const Case cases[] = {
      {530, u"Login incorrect.", u"Login incorrect.\r\n"},
      {550, u"a\r\nb", u"a\r\nb\r\n"},
      {421, u"", u""},
  };
  for (const Case& c : cases) {
    TIdReplyRFC reply;
    reply.SetReply(c.code, c.text);
    try {
      reply.RaiseReplyError();
    } catch (const EIdReplyRFCError& e) {
      EXPECT_EQ(e.ErrorCode(), c.code);
      EXPECT_EQ(e.Message(), c.message);
      EXPECT_EQ(e.ClassName(), u"EIdReplyRFCError");
      // Code that catches the base class EIdReplyError must receive this exception as well.
      EXPECT_NE(dynamic_cast<const EIdReplyError*>(&e), nullptr);
    }
  }
}

TEST(Reply, AssignmentCopiesCodeAndTextByTargetKind) {
  TIdReplyRFC source;
  source.SetReply(250, u"a\r\nb");

  TIdReplyRFC rfc;
  rfc.Assign(&source);
  EXPECT_EQ(rfc.Code(), u"250");
  EXPECT_EQ(ToLines(rfc.Text()), (Lines{u"a", u"b"}));

  TIdReply plain;
  // The copy also works from the derived reply to the plain one, as only the code and the text are
  // carried over.
  plain.Assign(&source);
  EXPECT_EQ(plain.Code(), u"250");
  EXPECT_EQ(ToLines(plain.Text()), (Lines{u"a", u"b"}));

  // A reply that holds no code yet copies as "no code" rather than failing
  // on the invalid code 0.
  TIdReplyRFC empty;
  rfc.Assign(&empty);
  EXPECT_EQ(rfc.Code(), u"");
  EXPECT_EQ(rfc.Text().Count(), 0);

  // A plain reply's non-numeric code cannot go into an RFC reply.
  TIdReply odd;
  odd.SetReply(u"xyz", u"t");
  // Only the code is dropped: the assignment does not raise, and the text "t" still arrives.
  rfc.Assign(&odd);
  EXPECT_EQ(rfc.Code(), u"");
  EXPECT_EQ(ToLines(rfc.Text()), Lines{u"t"});

  TStringList notAReply;
  EXPECT_THROW(notAReply.Assign(&source), EConvertError);
}

TEST(Replies, FindAddAndDefaultTexts) {
  // The class given here decides what Add creates, so entries are TIdReplyRFC objects and their
  // codes are checked by its rules.
  TIdReplies table(nullptr, TIdReplyRFC::ClassType());
  TIdReply* ok = table.Add(200, u"Command okay.");
  EXPECT_EQ(ok->ClassName(), u"TIdReplyRFC");
  EXPECT_EQ(ok->Collection(), &table);
  table.Add(u"550", u"Not found.");

  EXPECT_EQ(table.Find(u"200"), ok);
  // The second argument leaves one reply out of the search. With ok skipped, no other entry has
  // code 200, so the result is null.
  EXPECT_EQ(table.Find(u"200", ok), nullptr);
  EXPECT_EQ(table.Find(u""), nullptr);
  EXPECT_EQ(table.Find(u"201"), nullptr);

  // Codes are unique inside a table; a failed Add leaves nothing behind.
  try {
    table.Add(200, u"again");
    ADD_FAILURE() << "duplicate accepted";
  } catch (const EIdException& e) {
    EXPECT_EQ(e.Message(), u"Reply Code already exists: 200");
  }
  EXPECT_THROW(table.Add(u"abc", u"x"), EIdException);
  // Both failed calls, the duplicate 200 and the invalid "abc", must remove the entry they had
  // started, or the count would be above 2.
  EXPECT_EQ(table.Count(), 2);
  // Uniqueness also holds when the code of an existing entry is changed; the entry then keeps its
  // old code.
  EXPECT_THROW(table.Items(1)->SetCode(u"200"), EIdException);
  EXPECT_EQ(table.Items(1)->Code(), u"550");

  // A reply without text takes the table's text for its code.
  TIdReplyRFC reply(nullptr, &table);
  reply.SetCode(u"550");
  // Text is looked up only while the reply has none. "own words" below therefore stays, although
  // the table has a text for 550.
  reply.UpdateText();
  EXPECT_EQ(ToLines(reply.Text()), Lines{u"Not found."});
  reply.SetReply(550, u"own words");
  reply.UpdateText();
  EXPECT_EQ(ToLines(reply.Text()), Lines{u"own words"});
  TIdReplyRFC unknown(nullptr, &table);
  unknown.SetCode(u"999");
  // A code that the table does not hold leaves the text empty and does not raise.
  unknown.UpdateText();
  EXPECT_EQ(unknown.Text().Count(), 0);

  TIdReplyRFC replacement;
  replacement.SetReply(551, u"replaced");
  // The entry at index 1 takes on the code and text of the given reply, so 550 becomes 551.
  table.SetItems(1, replacement);
  EXPECT_EQ(table.Items(1)->DisplayName(), u"551 replaced");
}

TEST(ReplyClass, CreatesRepliesOfItsKindAndKnowsItsAncestry) {
  const TIdReplyClass& rfc = TIdReplyRFC::ClassType();
  EXPECT_TRUE(rfc.InheritsFrom(TIdReply::ClassType()));
  // A class counts as its own ancestor, but the relation does not run from the base class down to
  // the derived one.
  EXPECT_TRUE(rfc.InheritsFrom(rfc));
  EXPECT_FALSE(TIdReply::ClassType().InheritsFrom(rfc));
  TIdReplies table(nullptr, rfc);
  auto reply = rfc.CreateWithReplyTexts(nullptr, &table);
  EXPECT_EQ(reply->ClassName(), u"TIdReplyRFC");
  EXPECT_EQ(reply->ReplyTexts(), &table);
  // The new reply uses the table as its source of texts without becoming an entry of it, so it
  // takes no part in the table's count or unique codes.
  EXPECT_EQ(reply->Collection(), nullptr);
}
