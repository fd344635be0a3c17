// Listing entries and parsers: fact lines of machine-readable listings as a
// table, malformed lines, name-only listings, the registry's choice of
// parser, attribute letters, and random lines that must never crash a parse.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>

#include "ftp/IdFTPListParseBase.h"
#include "ftp/IdGlobalProtocols.h"
#include "platform/rtl/Exceptions.h"
#include "support/ScopedTimeZone.h"

namespace vlk {
namespace {

using test::ScopedTimeZone;

// A raw listing line as the 8-bit decoding gives it: one character per byte.
String RawLine(const std::string& ABytes) {
  String s;
  // Going through unsigned char keeps bytes from 0x80 up between 0x80 and 0xFF. Where plain char
  // is signed, 0xFC would widen to 0xFFFC and no longer look like a byte.
  for (unsigned char c : ABytes) s.push_back(static_cast<Char>(c));
  return s;
}

// Parses one line as a fact listing and hands back its entry. The reference points at the entry
// held by AItems, so the list must stay alive and unchanged while the caller uses it.
TIdMLSTFTPListItem& ParseOne(TIdFTPListItems& AItems, const String& ALine) {
  TStringList lines;
  lines.Add(ALine);
  EXPECT_TRUE(ListParserRegistry().ParseListing(lines, AItems, u"MLST"));
  EXPECT_EQ(AItems.Count(), 1);
  return *As<TIdMLSTFTPListItem>(AItems.Items(0));
}

// Each row is one line and the entry it must give. The zone is fixed so that the local date is
// known: 10:23:45 GMT has to read 13:23:45.
TEST(MLSFactLines, Table) {
  ScopedTimeZone zone(180);  // three hours east of UTC
  const TDateTime stamp = EncodeDateTime(2021, 6, 10, 10, 23, 45, 0);
  const TDateTime threeHours = EncodeTime(3, 0, 0, 0);
  // Fact names match in any case, but the value DIR is not dir and falls back to ditFile, as does
  // the unknown OS.unix=door. Pieces that are not name=value, such as "type" and "=x" in the
  // no-equals row, are passed over, and size=7 beside them still counts.
  struct Case {
    const char* Line;
    // The name starts after the first blank and keeps all later ones, including one at the end. A
    // line with no blank gives an empty name while its facts still count.
    const char* Name;
    TIdDirItemType Type;
    // sizd is used for directories only and gives way to size: with size=10 and sizd=4096 the
    // result is 10, and a file with only sizd has no size.
    int64_t Size;
    // The flag follows the presence of the fact, not its value: size=abc and a number too big for
    // 64 bits both give 0 with the flag set.
    bool SizeAvail;
    // A perm fact is shown as it stands and wins over UNIX.mode. Octal digits are spelled out
    // behind a type letter, so 0660 on a block device gives brw-rw---- and 4755 on a file gives
    // -rwsr-xr-x. A mode that is already text passes unchanged.
    const char* Permissions;
    bool ModifiedAvail;
  };
  const Case cases[] = {
      {"type=file;size=1024;modify=20210610102345;UNIX.mode=0644; update.bin", "update.bin", ditFile, 1024, true,
       "-rw-r--r--", true},
      {"type=cdir;sizd=4096; .", ".", ditDirectory, 4096, true, "", false},
      {"type=pdir; ..", "..", ditDirectory, 0, false, "", false},
      {"type=dir;sizd=4096;UNIX.mode=1777; tmp", "tmp", ditDirectory, 4096, true, "drwxrwxrwt", false},
      {"type=file;sizd=4096; only-sizd", "only-sizd", ditFile, 0, false, "", false},
      {"type=dir;size=10;sizd=4096; both", "both", ditDirectory, 10, true, "", false},
      {"type=file;UNIX.mode=4755; suid", "suid", ditFile, 0, false, "-rwsr-xr-x", false},
      {"type=file;perm=adfrw;UNIX.mode=0644; perm-wins", "perm-wins", ditFile, 0, false, "adfrw", false},
      {"type=file;UNIX.mode=rw-r--r--; text-mode", "text-mode", ditFile, 0, false, "rw-r--r--", false},
      {"type=OS.unix=slink:/etc/target; link", "link", ditSymbolicLink, 0, false, "", false},
      {"type=OS.unix=slink;UNIX.mode=0777; link2", "link2", ditSymbolicLink, 0, false, "lrwxrwxrwx", false},
      {"type=OS.unix=symlink;size=3;UNIX.mode=0777; link3", "link3", ditSymbolicLink, 3, true, "lrwxrwxrwx", false},
      {"type=OS.unix=socket; sock", "sock", ditSocket, 0, false, "", false},
      {"type=OS.unix=blk; blk", "blk", ditBlockDev, 0, false, "", false},
      {"type=OS.UNIX=blk-8/0;UNIX.mode=0660; sda", "sda", ditBlockDev, 0, false, "brw-rw----", false},
      {"type=OS.unix=chr-1/3; null", "null", ditCharDev, 0, false, "", false},
      {"type=OS.unix=fifo;UNIX.mode=0600; pipe", "pipe", ditFIFO, 0, false, "prw-------", false},
      {"type=OS.unix=door; door", "door", ditFile, 0, false, "", false},
      {"TYPE=DIR; upper-type-value", "upper-type-value", ditFile, 0, false, "", false},
      {"Type=dir; fact-name-any-case", "fact-name-any-case", ditDirectory, 0, false, "", false},
      {"size=12;type=file; name with  blanks ", "name with  blanks ", ditFile, 12, true, "", false},
      {"type=file;size=12;", "", ditFile, 12, true, "", false},
      {"type=file;size=abc; bad-size", "bad-size", ditFile, 0, true, "", false},
      {"type=file;size=99999999999999999999; huge-size", "huge-size", ditFile, 0, true, "", false},
      {"type=file;size=5000000000; big", "big", ditFile, 5000000000, true, "", false},
      {"type;size=7;=x;;junk; no-equals", "no-equals", ditFile, 7, true, "", false},
      {" bare-name", "bare-name", ditFile, 0, false, "", false},
      {"type=file;UNIX.mode=123456789012; long-mode", "long-mode", ditFile, 0, false, "------x-wt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line);
    TIdFTPListItems items;
    auto& item = ParseOne(items, Utf8ToString(c.Line));
    EXPECT_EQ(item.Data(), Utf8ToString(c.Line));
    EXPECT_EQ(item.FileName(), Utf8ToString(c.Name));
    EXPECT_EQ(item.LocalFileName(), Utf8ToString(c.Name));
    EXPECT_EQ(item.ItemType(), c.Type);
    EXPECT_EQ(item.Size(), c.Size);
    EXPECT_EQ(item.SizeAvail(), c.SizeAvail);
    EXPECT_EQ(item.PermissionDisplay(), Utf8ToString(c.Permissions));
    EXPECT_EQ(item.ModifiedAvail(), c.ModifiedAvail);
    if (c.ModifiedAvail) {
      // Dates count in days, so 1e-9 allows for less than a tenth of a millisecond of rounding.
      EXPECT_NEAR(item.ModifiedDateGMT(), stamp, 1e-9);
      EXPECT_NEAR(item.ModifiedDate(), stamp + threeHours, 1e-9);
    }
  }
}

TEST(MLSFactLines, DatesUniqueLinkAndAttributes) {
  ScopedTimeZone zone(-300);  // five hours west of UTC
  TIdFTPListItems items;
  auto& item = ParseOne(items,
                        u"type=OS.unix=slink:dir/target;modify=20210610102345.123;create=20200101000000;"
                        u"windows.lastaccesstime=20220228235959;unique=801g4804045;win32.ea=0x21;perm=r; ln");
  const TDateTime five = EncodeTime(5, 0, 0, 0);
  EXPECT_EQ(item.LinkedItemName(), u"dir/target");
  EXPECT_NEAR(item.ModifiedDateGMT(), EncodeDateTime(2021, 6, 10, 10, 23, 45, 123), 1e-9);
  EXPECT_NEAR(item.ModifiedDate(), EncodeDateTime(2021, 6, 10, 5, 23, 45, 123), 1e-9);
  EXPECT_NEAR(item.CreationDateGMT(), EncodeDateTime(2020, 1, 1, 0, 0, 0, 0), 1e-9);
  // Midnight GMT on 1 January 2020 is 19:00 on 31 December 2019 in this zone, so the shift has to
  // carry over the day and the year.
  EXPECT_NEAR(item.CreationDate(), EncodeDateTime(2020, 1, 1, 0, 0, 0, 0) - five, 1e-9);
  EXPECT_NEAR(item.LastAccessDateGMT(), EncodeDateTime(2022, 2, 28, 23, 59, 59, 0), 1e-9);
  EXPECT_NEAR(item.LastAccessDate(), EncodeDateTime(2022, 2, 28, 18, 59, 59, 0), 1e-9);
  EXPECT_EQ(item.UniqueID(), u"801g4804045");
  EXPECT_EQ(item.MLISTPermissions(), u"r");
  EXPECT_TRUE(item.AttributesAvail());
  EXPECT_EQ(item.Attributes()->FileAttributes(), 33u);
  // The text has a fixed column for each attribute and a blank where one is not set. 0x21 is 32 +
  // 1, archive and read-only, so R stands in the first column and A in the fourth.
  EXPECT_EQ(item.Attributes()->AsString(), u"R  A         ");
  EXPECT_EQ(item.Facts(u"UNIQUE"), u"801g4804045");
  EXPECT_EQ(item.GetFact(u"missing"), u"");
  // Only the first equals sign parts the name from the value; the second one stays in the value.
  EXPECT_EQ(item.GetFact(u"type"), u"OS.unix=slink:dir/target");

  // Absent facts leave the dates at 0 and no attributes.
  TIdFTPListItems plain;
  auto& bare = ParseOne(plain, u"type=file; f");
  EXPECT_EQ(bare.CreationDate(), 0);
  EXPECT_EQ(bare.LastAccessDateGMT(), 0);
  EXPECT_FALSE(bare.AttributesAvail());
  EXPECT_EQ(bare.UniqueID(), u"");
}

TEST(MLSFactLines, Win32AttributeValues) {
  struct Case {
    // The 0x may be left out (ff is 255) and leading zeros do no harm, but a value of more than 32
    // bits, a blank after the prefix or a second prefix gives 0. A leading minus is dropped, so
    // -0x21 is 33 like 0x21.
    const char16_t* Value;
    uint32_t Attributes;
  };
  const Case cases[] = {{u"0x21", 33},
                        {u"0X10", 0} /* only a lower-case x starts the digits */,
                        {u"ff", 255},
                        {u"0xFFFFFFFF", 0xFFFFFFFFu},
                        {u"0x100000000", 0},
                        {u"0xzz", 0},
                        {u"", 0},
                        {u"0x", 0},
                        {u"0x0x21", 0},
                        {u"-0x21", 33},
                        {u"0x 21", 0},
                        {u"0x00000000021", 33}};
  for (const auto& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Value));
    TIdFTPListItems items;
    auto& item = ParseOne(items, String(u"type=file;win32.ea=") + c.Value + u"; f");
    // Rows that read as 0 have attributes too: the fact being there sets the flag, whatever its
    // value.
    EXPECT_TRUE(item.AttributesAvail());
    EXPECT_EQ(item.Attributes()->FileAttributes(), c.Attributes);
  }
}

TEST(MLSFactLines, NamesDecodedByCharset) {
  struct Case {
    // Without a charset fact the bytes are read as UTF-8, so C3 BC is ü; under ISO-8859-1 the
    // single byte FC is. The literals are cut after \xfc because the hex escape would otherwise
    // take in the "be" that follows.
    std::string Line;  // bytes as the server sent them
    const char* Name;  // expected, UTF-8
  };
  const Case cases[] = {
      {"type=file; \xc3\xbc"
       "ber.txt",
       "über.txt"},
      {"type=file;charset=ISO-8859-1; \xfc"
       "ber.txt",
       "über.txt"},
      {"type=file;charset=KOI8-R; \xd0\xd2\xc9\xd7\xc5\xd4", "привет"},
      // A charset nobody implements falls to the 8-bit reading.
      {"type=file;charset=x-no-such-set; \xfc"
       "ber",
       "über"},
      {"type=file;charset=UTF-8; plain", "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line);
    TIdFTPListItems items;
    // The line goes in as one character per byte, so the parser has to decode the name itself.
    // Utf8ToString would have done that work beforehand.
    auto& item = ParseOne(items, RawLine(c.Line));
    EXPECT_EQ(item.FileName(), Utf8ToString(c.Name));
    EXPECT_EQ(item.LocalFileName(), Utf8ToString(c.Name));
  }
  // A line that is already text (characters above U+00FF) keeps its name.
  TIdFTPListItems items;
  EXPECT_EQ(ParseOne(items, Utf8ToString("type=file; 日本.txt")).FileName(), Utf8ToString("日本.txt"));
}

TEST(MLSFactLines, ImpossibleDatesRaiseTheConversionError) {
  // The lines carry month 13, year 0, 30 February, text without digits and hour 25, spread over
  // the modify, create and last access facts.
  for (const char16_t* line : {u"type=file;modify=20211301000000; f", u"type=file;modify=00000101000000; f",
                               u"type=file;create=20210230000000; f", u"type=file;modify=garbage; f",
                               u"type=file;windows.lastaccesstime=20210101250000; f"}) {
    SCOPED_TRACE(StringToUtf8(line));
    TIdFTPListItems items;
    TStringList lines;
    lines.Add(line);
    // The error leaves ParseListing itself, so one impossible date ends the parse of the whole
    // listing and a caller must be ready for it.
    EXPECT_THROW(ListParserRegistry().ParseListing(lines, items, u"MLST"), EConvertError);
  }
  // An empty modify value is no date at all.
  TIdFTPListItems items;
  auto& item = ParseOne(items, u"type=file;modify=; f");
  // The flag alone does not promise a real date: it is set because the fact is there, while the
  // date stays 0.
  EXPECT_TRUE(item.ModifiedAvail());
  EXPECT_EQ(item.ModifiedDateGMT(), 0);
}

TEST(MLSFactLines, ParserNeedsFactEntries) {
  TIdFTPListItems items;
  // Add makes a plain entry, which lacks the fact fields this parser fills in. ParseListing avoids
  // the failed cast by creating fact entries for an MLST listing.
  TIdFTPListItem* plain = items.Add();
  plain->SetData(u"type=file; x");
  EXPECT_THROW(TIdFTPLPMList::Instance()->ParseEntryLine(*plain, u""), EInvalidCast);
}

TEST(NameListings, OneEntryPerNonEmptyLine) {
  TStringList lines;
  // The text mixes CR LF, LF and a lone CR as breaks, and the double LF makes an empty line that
  // must not become an entry: five lines, four entries.
  lines.SetText(u"README.TXT\r\nReadMe.txt\n\nsub dir\rdata.BIN\r\n");
  TIdFTPListItems items;
  String format;
  TIdFTPListParseClass cls = nullptr;
  // One call both picks the parser and fills the list. With details off the lines are taken as
  // bare names, although the system string speaks of UNIX.
  ASSERT_TRUE(ListParserRegistry().CheckListParseCapa(lines, items, format, cls, u"UNIX Type: L8", false));
  EXPECT_EQ(format, u"NLST");
  EXPECT_EQ(cls, TIdFTPLPNList::Instance());
  struct Expect {
    const char16_t* Name;
    const char16_t* Local;
  };
  // The local name is lower-cased where the name has capital letters only. One lower-case letter,
  // as in ReadMe.txt or data.BIN, keeps it as sent.
  const Expect expected[] = {{u"README.TXT", u"readme.txt"},
                             {u"ReadMe.txt", u"ReadMe.txt"},
                             {u"sub dir", u"sub dir"},
                             {u"data.BIN", u"data.BIN"}};
  ASSERT_EQ(items.Count(), 4);
  for (int32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(items.Items(i)->FileName(), expected[i].Name);
    EXPECT_EQ(items.Items(i)->LocalFileName(), expected[i].Local);
    EXPECT_EQ(items.Items(i)->Data(), expected[i].Name);
    EXPECT_EQ(items.Items(i)->ClassName(), u"TIdFTPListItem");
  }
}

TEST(ListItems, LocalNameFollowsTheNameUntilChanged) {
  TIdFTPListItems items;
  TIdFTPListItem* item = items.Add();
  EXPECT_TRUE(item->SizeAvail());
  EXPECT_TRUE(item->ModifiedAvail());
  EXPECT_EQ(item->ItemType(), ditFile);
  item->SetFileName(u"A.TXT");
  EXPECT_EQ(item->LocalFileName(), u"a.txt");
  item->SetFileName(u"ÄB.TXT");  // only A to Z are lower-cased
  EXPECT_EQ(item->LocalFileName(), u"Äb.txt");
  // Setting the local name by hand ends the link, so the SetFileName after it changes the name
  // alone.
  item->SetLocalFileName(u"mine.txt");
  item->SetFileName(u"OTHER.TXT");
  EXPECT_EQ(item->LocalFileName(), u"mine.txt");

  TIdCreationDateFTPListItem created(nullptr);
  EXPECT_FALSE(created.SizeAvail());
  EXPECT_FALSE(created.ModifiedAvail());
}

TEST(ListItems, AssignCopiesEntries) {
  TIdFTPListItems source;
  TStringList lines;
  lines.Add(u"type=dir;sizd=10;unique=u1;win32.ea=0x10;UNIX.mode=755; d");
  ListParserRegistry().ParseListing(lines, source, u"MLST");
  TIdMLSTFTPListItem copy(nullptr);
  copy.Assign(source.Items(0));
  EXPECT_EQ(copy.FileName(), u"d");
  EXPECT_EQ(copy.ItemType(), ditDirectory);
  EXPECT_EQ(copy.Size(), 10);
  EXPECT_EQ(copy.PermissionDisplay(), u"drwxr-xr-x");
  EXPECT_EQ(copy.UniqueID(), u"u1");
  EXPECT_EQ(copy.Attributes()->FileAttributes(), 16u);

  TIdFTPListItems plain;
  plain.Add();
  // SetItems copies the contents into the entry already at that index and does not take over the
  // pointer: the data match afterwards, yet IndexOf does not find the source entry in this list.
  plain.SetItems(0, source.Items(0));
  EXPECT_EQ(plain.Items(0)->Data(), source.Items(0)->Data());
  EXPECT_EQ(plain.IndexOf(plain.Items(0)), 0);
  EXPECT_EQ(plain.IndexOf(source.Items(0)), -1);

  TStringList notAnItem;
  EXPECT_THROW(copy.Assign(&notAnItem), EConvertError);
}

TEST(ListItems, DirectoryNameClearsOnChange) {
  TIdFTPListItems items;
  items.SetDirectoryName(u"/pub");
  items.Add();
  // Directory names are compared without regard to case, so this is no change: the entry stays,
  // and so does the old spelling. A different name drops the entries, which belonged to the old
  // directory.
  items.SetDirectoryName(u"/PUB");
  EXPECT_EQ(items.Count(), 1);
  EXPECT_EQ(items.DirectoryName(), u"/pub");
  items.SetDirectoryName(u"/other");
  EXPECT_EQ(items.Count(), 0);
  EXPECT_EQ(items.DirectoryName(), u"/other");
}

TEST(DOSAttributes, LettersAndText) {
  // Letters are taken one by one in either case, and the first unknown one ends the call with
  // false while the bits set before it stay. HQS sets 2 for H, stops at Q and does not reach S. A
  // dash and a d are accepted without setting a bit, and W takes back the R before it.
  struct Case {
    const char16_t* Letters;
    bool Result;
    uint32_t Bits;
    const char16_t* Text;
  };
  const Case cases[] = {{u"rash", true, 1 | 32 | 4 | 2, u"A  SHR"},
                        {u"RX", false, 1, u"     R"},
                        {u"", true, 0, u"      "},
                        {u"-d-A", true, 32, u"A     "},
                        {u"RW", true, 0, u"      "},
                        {u"HQS", false, 2, u"    H "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Letters));
    TIdDOSAttributes a;
    EXPECT_EQ(a.AddAttribute(c.Letters), c.Result);
    EXPECT_EQ(a.FileAttributes(), c.Bits);
    EXPECT_EQ(a.AsString(), c.Text);
  }
  TIdWin32ea ea;
  ea.SetFileAttributes(0xFFFF);
  EXPECT_EQ(ea.AsString(), u"RHSADENTJPCOI");
  // Clearing two attributes must blank their own columns, the sixth and seventh, and leave the
  // other letters where they are.
  ea.SetEncrypted(false);
  ea.SetNormal(false);
  EXPECT_EQ(ea.AsString(), u"RHSAD  TJPCOI");
  TIdDOSAttributes dos;
  // The copy between the two classes carries the whole number, including bits for which
  // TIdDOSAttributes has no letter.
  dos.Assign(&ea);
  EXPECT_EQ(dos.FileAttributes(), ea.FileAttributes());
  EXPECT_TRUE(dos.Directory());
}

// A parser of a made-up detailed format, for the registry's detection.
class DashListParser : public TIdFTPListBase {
 public:
  // A parser is known by its address: the registry hands back this pointer and the test compares
  // it with Instance(). So there must be a single object, and it must live as long as any registry
  // that holds it.
  static TIdFTPListParseClass Instance() {
    static const DashListParser p;
    return &p;
  }
  String GetIdent() const override { return u"DASH"; }
  bool CheckListing(const TStrings& AListing, const String&, bool ADetails) const override {
    return ADetails && AListing.Count() > 0 && AListing.Strings(0).starts_with(u"-");
  }
  bool ParseEntryLine(TIdFTPListItem& AItem, const String&) const override {
    AItem.SetFileName(AItem.Data().substr(1));
    return true;
  }
};

TEST(ListParserRegistry, ChoiceOfParser) {
  // A detailed line none of the registered parsers reads.
  TStringList detailed;
  detailed.Add(u"-x made-up detailed line");
  TIdFTPListItems items;
  // The spare entry and the stale format show that a failed detection empties the list and clears
  // the format instead of leaving the results of an earlier call.
  items.Add();
  String format = u"stale";
  TIdFTPListParseClass cls = nullptr;
  try {
    ListParserRegistry().CheckListParseCapa(detailed, items, format, cls, u"UNIX", true);
    FAIL() << "no exception";
  } catch (const EIdFTPListParseError& e) {
    EXPECT_EQ(e.Message(), u"No FTP list parsers have been registered.");
  }
  EXPECT_EQ(items.Count(), 0);
  EXPECT_EQ(format, u"");

  // CheckListing answers with an identifier and does not raise here: without details the name
  // parser takes the line, and with details an empty string says that no parser did.
  EXPECT_EQ(ListParserRegistry().CheckListing(detailed, u"", false), u"NLST");
  EXPECT_EQ(ListParserRegistry().CheckListing(detailed, u"", true), u"");
  items.Add();
  // The unmatched identifier still returns true, but the list is emptied and nothing is parsed, so
  // the result alone does not tell a caller that entries were read.
  EXPECT_TRUE(ListParserRegistry().ParseListing(detailed, items, u"mlst"));  // identifiers are exact
  EXPECT_EQ(items.Count(), 0);
  TStringList names;
  names.Add(u"stale");
  ListParserRegistry().EnumFTPListParsers(names);
  EXPECT_EQ(names.Text(), u"Unix\r\nWindows\r\nEPLF\r\n");

  // A registry with a third parser detects it and lists it.
  TIdFTPRegParseList registry;
  registry.Add(TIdFTPLPNList::Instance());
  registry.Add(TIdFTPLPMList::Instance());
  registry.Add(DashListParser::Instance());
  ASSERT_TRUE(registry.CheckListParseCapa(detailed, items, format, cls, u"UNIX", true));
  EXPECT_EQ(format, u"DASH");
  EXPECT_EQ(cls, DashListParser::Instance());
  ASSERT_EQ(items.Count(), 1);
  EXPECT_EQ(items.Items(0)->FileName(), u"x made-up detailed line");
  // A detailed listing that no parser of the registry accepts.
  TStringList other;
  other.Add(u"total 0");
  // "total 0" fails the dash check. cls and items still hold the success from above, so the null
  // and the 0 below prove that both are reset.
  EXPECT_THROW(registry.CheckListParseCapa(other, items, format, cls, u"UNIX", true), EIdFTPListParseError);
  EXPECT_EQ(cls, nullptr);
  EXPECT_EQ(items.Count(), 0);
  // Three parsers are registered yet one name comes back: the name-only and fact parsers are left
  // out, and the earlier contents of names are replaced.
  registry.EnumFTPListParsers(names);
  ASSERT_EQ(names.Count(), 1);
  EXPECT_EQ(names.Strings(0), u"DASH");
}

// Random lines built from fact fragments and arbitrary bytes: the parse
// either fills an entry whose name is what follows the first blank, or stops
// with the conversion error of an impossible date; nothing else escapes.
TEST(MLSFactLines, RandomLinesNeverBreakTheParser) {
  const char* fragments[] = {"type=",
                             "file",
                             "dir",
                             "cdir",
                             "OS.unix=slink:",
                             "OS.unix=blk-",
                             "size=",
                             "sizd=",
                             "modify=",
                             "create=",
                             "2021",
                             "0610",
                             "102345",
                             ".5",
                             "perm=",
                             "UNIX.mode=",
                             "0755",
                             "unique=",
                             "win32.ea=",
                             "0x",
                             "ff",
                             "charset=",
                             "UTF-8",
                             "KOI8-R",
                             "UTF-16",
                             ";",
                             "=",
                             " ",
                             "x",
                             "-",
                             "99999999999999999999",
                             "\xc3",
                             "\xff",
                             "\x80",
                             "\t"};
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<int> pick(0, static_cast<int>(std::size(fragments)) - 1);
  std::uniform_int_distribution<int> len(0, 24);
  std::uniform_int_distribution<int> byte(0, 255);
  int parsed = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string bytes;
    const int n = len(rng);
    for (int i = 0; i < n; ++i) {
      // Every seventh piece (i = 6, 13, 20) is an arbitrary byte, so lines also hold control
      // characters and broken UTF-8, while the other pieces look enough like facts to reach the
      // code that reads values.
      if (i % 7 == 6)
        bytes.push_back(static_cast<char>(byte(rng)));
      else
        bytes += fragments[pick(rng)];
    }
    const String line = RawLine(bytes);
    TStringList lines;
    // Add keeps the text as one line even when a random byte is CR or LF, where SetText would
    // split it.
    lines.Add(line);
    TIdFTPListItems items;
    try {
      ListParserRegistry().ParseListing(lines, items, u"MLST");
    } catch (const EConvertError&) {
      continue;
    }
    if (line.empty()) {
      ASSERT_EQ(items.Count(), 0);
      continue;
    }
    ASSERT_EQ(items.Count(), 1);
    const auto* item = As<TIdMLSTFTPListItem>(items.Items(0));
    ASSERT_EQ(item->Data(), line);
    const size_t blank = line.find(u' ');
    if (blank == String::npos) {
      ASSERT_EQ(item->FileName(), u"") << bytes;
    } else {
      const String rest = line.substr(blank + 1);
      // The name is compared only where decoding cannot change it: plain ASCII and no charset
      // fact, since UTF-16, one of the fragments, would turn even ASCII bytes into other text.
      bool ascii = true;
      for (Char c : rest) ascii = ascii && c < 0x80;
      if (ascii && item->GetFact(u"charset").empty()) {
        ASSERT_EQ(item->FileName(), rest) << bytes;
      }
    }
    ASSERT_EQ(item->PermissionDisplay().size() == 10 || item->PermissionDisplay().empty() ||
                  item->PermissionDisplay() == item->GetFact(u"perm") ||
                  item->PermissionDisplay() == item->GetFact(u"UNIX.mode"),
              true)
        << bytes;
    ++parsed;
  }
  // Rounds that stop early are not counted, so this catches a run that passes merely because
  // nearly every line was rejected.
  EXPECT_GT(parsed, 1000);
}

}  // namespace
}  // namespace vlk
