// FTP replies: wire lines in and out, the end-of-reply rules and 421.
#include <gtest/gtest.h>

#include "ftp/IdReplyFTP.h"

namespace vlk {
namespace {

std::vector<String> Lines(const TStrings& s) {
  std::vector<String> r;
  for (int32_t i = 0; i < s.Count(); ++i) r.push_back(s.Strings(i));
  return r;
}

TEST(ReplyFTP, ParsesAndFormatsWireLines) {
  struct Case {
    const char* name;
    std::vector<String> wire;
    int32_t code;
    std::vector<String> text;
    TIdReplyRFCFormat format;
    // The format comes from the middle lines: a leading blank gives rfIndentMidLines and is
    // stripped from the text, otherwise the reply is rfNormal. Formatting in rfNormal puts the
    // code and a dash before each line but the last, so the bare "MDTM" goes out as "211-MDTM",
    // and "220" alone gains a blank.
    std::vector<String> formatted;
  } cases[] = {
      {"indented feature list",
       {u"211-Features:", u" MDTM", u" SIZE", u"211 End"},
       211,
       {u"Features:", u"MDTM", u"SIZE", u"End"},
       rfIndentMidLines,
       {u"211-Features:", u" MDTM", u" SIZE", u"211 End"}},
      {"lines read from the wire lose their indentation",
       {u"211-Features:", u"MDTM", u"SIZE", u"211 End"},
       211,
       {u"Features:", u"MDTM", u"SIZE", u"End"},
       rfNormal,
       {u"211-Features:", u"211-MDTM", u"211-SIZE", u"211 End"}},
      {"middle line repeating the code with a dash",
       {u"230-Welcome", u"230-Second", u"230 Done"},
       230,
       {u"Welcome", u"Second", u"Done"},
       rfNormal,
       {u"230-Welcome", u"230-Second", u"230 Done"}},
      {"three digits alone", {u"220"}, 220, {u""}, rfNormal, {u"220 "}},
      {"single line", {u"200 Command okay."}, 200, {u"Command okay."}, rfNormal, {u"200 Command okay."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TIdReplyFTP r;
    TStringList wire;
    for (const auto& l : c.wire) wire.Add(l);
    r.SetFormattedReply(wire);
    EXPECT_EQ(r.NumericCode(), c.code);
    EXPECT_EQ(Lines(r.Text()), c.text);
    EXPECT_EQ(r.ReplyFormat(), c.format);
    EXPECT_EQ(Lines(r.FormattedReply()), c.formatted);
  }
}

TEST(ReplyFTP, InvalidCodeIsRejected) {
  TIdReplyFTP r;
  TStringList wire{u"abc hello"};
  EXPECT_THROW(r.SetFormattedReply(wire), EIdException);
}

TEST(ReplyFTP, EndOfReplyRules) {
  // An end marker is three digits followed by nothing or by a blank. "2200" fails on its fourth
  // character and "2a0 x" on its second.
  struct Case {
    const char16_t* line;
    bool marker;
  } cases[] = {{u"220", true},    {u"220 x", true}, {u"220-x", false}, {u"22", false},
               {u"2a0 x", false}, {u"2200", false}, {u" 220 x", false}};
  for (const auto& c : cases) EXPECT_EQ(TIdReplyFTP::IsEndMarkerLine(c.line), c.marker) << StringToUtf8(c.line);
  EXPECT_TRUE(TIdReplyFTP::IsEndReply(u"150", u"150 done"));
  // The end of a reply also takes the code it began with, so a 226 line inside a 150 reply does
  // not end it.
  EXPECT_FALSE(TIdReplyFTP::IsEndReply(u"150", u"226 inner"));
}

TEST(ReplyFTP, ServiceNotAvailableHasItsOwnError) {
  TIdReplyFTP r;
  r.SetReply(421, u"Timeout");
  try {
    r.RaiseReplyError();
    FAIL();
  } catch (const EIdFTPServiceNotAvailable& e) {
    EXPECT_EQ(e.ErrorCode(), 421);
    // The message is the reply text joined as lines, hence the CR LF even after a single one.
    EXPECT_EQ(e.Message(), u"Timeout\r\n");
  }
  r.SetReply(530, u"Login incorrect.");
  try {
    r.RaiseReplyError();
    FAIL();
  } catch (const EIdFTPServiceNotAvailable&) {
    // Handlers are tried in order, so the 421 class comes first; behind a more general handler it
    // could go unnoticed.
    FAIL() << "530 is not 421";
  } catch (const EIdReplyRFCError& e) {
    EXPECT_EQ(e.ErrorCode(), 530);
  }
}

TEST(ReplyFTP, AssignCopiesFormat) {
  TIdReplyFTP a;
  TStringList wire{u"211-Features:", u" UTF8", u"211 End"};
  a.SetFormattedReply(wire);
  TIdReplyFTP b;
  b.Assign(&a);
  EXPECT_EQ(b.NumericCode(), 211);
  // The text has already lost its indentation, so the format cannot be worked out from it again
  // and has to be copied on its own.
  EXPECT_EQ(b.ReplyFormat(), rfIndentMidLines);
  EXPECT_EQ(Lines(b.Text()), Lines(a.Text()));
}

}  // namespace
}  // namespace vlk
