// How entries keep their texts: the raw line in one byte a character when it
// can be (and exactly as given either way), texts shared across a
// collection that never outlive it, and the local name that follows the name
// until the application sets its own.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ftp/IdFTPListParseUnix.h"

namespace vlk {
namespace {

TEST(ListEntryStorage, DataComesBackAsGiven) {
  const String lines[] = {
      u"",
      u"plain ASCII line",
      String(u"latin-1 \u00fc\u00df\u00ff and \u0080"),
      String(u"above latin-1: \u65e5\u672c \u0100"),
      String(u"surrogates \xd83d\xde00 and a lone \xd800"),
      String(1, u'\0') + u"with a NUL",
      String(5000, u'x') + u"\u20ac",
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(StringToUtf8(line));
    TIdFTPListItem item(nullptr);
    item.SetData(line);
    EXPECT_EQ(item.Data(), line);
    TIdFTPListItem copy(nullptr);
    copy.Assign(&item);
    EXPECT_EQ(copy.Data(), line);
  }
}

TEST(ListEntryStorage, DataReferenceStaysValid) {
  TIdFTPListItem item(nullptr);
  item.SetData(u"first");
  const String& data = item.Data();
  item.SetData(String(u"second \u65e5"));  // from 8-bit to wide
  EXPECT_EQ(data, String(u"second \u65e5"));
  EXPECT_EQ(&item.Data(), &data);
  item.SetData(u"third");
  EXPECT_EQ(data, u"third");
  TIdFTPListItem other(nullptr);
  other.SetData(u"from another entry");
  item.Assign(&other);
  EXPECT_EQ(data, u"from another entry");
}

// The first read of Data makes its String; readers on several threads at
// once must all get the same one.
TEST(ListEntryStorage, FirstReadsFromSeveralThreads) {
  TIdFTPListItems items;
  for (int i = 0; i < 2000; ++i) items.Add()->SetData(u"-rw-r--r-- 1 a b 1 Mar  4  2019 f" + String(i % 7, u'x'));
  std::vector<std::vector<const String*>> seen(4);
  std::vector<std::thread> threads;
  for (auto& s : seen)
    threads.emplace_back([&items, &s] {
      for (int32_t i = 0; i < items.Count(); ++i) s.push_back(&items.Items(i)->Data());
    });
  for (auto& t : threads) t.join();
  for (int32_t i = 0; i < items.Count(); ++i) {
    for (const auto& s : seen) ASSERT_EQ(s[static_cast<size_t>(i)], &items.Items(i)->Data());
    ASSERT_EQ(items.Items(i)->Data(), u"-rw-r--r-- 1 a b 1 Mar  4  2019 f" + String(i % 7, u'x'));
  }
}

TEST(ListEntryStorage, SharedTextsStayWithTheirCollection) {
  TStringList lines;
  lines.Add(u"-rw-r--r--   1 anna staff 10 Mar  4  2019 one");
  lines.Add(u"-rw-r--r--   1 anna staff 20 Mar  4  2019 two");
  lines.Add(u"lrwxrwxrwx   1 anna other 3 Mar  4  2019 three -> one");
  TIdUnixFTPListItem copy(nullptr);
  {
    TIdFTPListItems items;
    ASSERT_TRUE(ListParserRegistry().ParseListing(lines, items, u"Unix"));
    ASSERT_EQ(items.Count(), 3);
    auto* one = As<TIdUnixFTPListItem>(items.Items(0));
    auto* two = As<TIdUnixFTPListItem>(items.Items(1));
    auto* three = As<TIdUnixFTPListItem>(items.Items(2));
    // Kept once for the collection.
    EXPECT_EQ(&one->OwnerName(), &two->OwnerName());
    EXPECT_EQ(&one->OwnerName(), &three->OwnerName());
    EXPECT_EQ(&one->PermissionDisplay(), &two->PermissionDisplay());
    EXPECT_EQ(three->GroupName(), u"other");
    // An entry that is not the last one set afterwards keeps its own copy,
    // and the others are untouched.
    one->SetOwnerName(u"bob");
    EXPECT_EQ(one->OwnerName(), u"bob");
    EXPECT_EQ(two->OwnerName(), u"anna");
    copy.Assign(three);
    // Emptied and filled again: the texts of the new entries are right.
    items.Clear();
    ASSERT_TRUE(ListParserRegistry().ParseListing(lines, items, u"Unix"));
    EXPECT_EQ(As<TIdUnixFTPListItem>(items.Items(2))->GroupName(), u"other");
  }
  // A copy outside the collection outlives it with all its texts.
  EXPECT_EQ(copy.OwnerName(), u"anna");
  EXPECT_EQ(copy.GroupName(), u"other");
  EXPECT_EQ(copy.PermissionDisplay(), u"lrwxrwxrwx");
  EXPECT_EQ(copy.LinkedItemName(), u"one");
  EXPECT_EQ(copy.Data(), u"lrwxrwxrwx   1 anna other 3 Mar  4  2019 three -> one");

  // An entry made for a collection but never added to it keeps its own.
  TIdFTPListItems items;
  TIdUnixFTPListItem loose(&items);
  loose.SetOwnerName(u"carol");
  items.Add();
  items.Clear();
  EXPECT_EQ(loose.OwnerName(), u"carol");
}

TEST(ListEntryStorage, LocalNameStates) {
  struct Step {
    const char16_t* SetName;   // nullptr: no SetFileName in this step
    const char16_t* SetLocal;  // nullptr: no SetLocalFileName
    const char16_t* Local;     // expected afterwards
  };
  const Step steps[] = {
      {nullptr, nullptr, u""},
      {u"ABC.TXT", nullptr, u"abc.txt"},
      {u"Abc.txt", nullptr, u"Abc.txt"},
      {u"123", nullptr, u"123"},
      {nullptr, u"", u""},
      {u"XYZ", nullptr, u"xyz"},
      {nullptr, u"mine", u"mine"},
      {u"OTHER", nullptr, u"mine"},
      {nullptr, u"OTHER", u"OTHER"},
      {u"NEXT", nullptr, u"next"},
  };
  TIdFTPListItem item(nullptr);
  for (const auto& s : steps) {
    if (s.SetName != nullptr) item.SetFileName(s.SetName);
    if (s.SetLocal != nullptr) item.SetLocalFileName(s.SetLocal);
    SCOPED_TRACE(StringToUtf8(item.FileName()));
    EXPECT_EQ(item.LocalFileName(), s.Local);
    TIdFTPListItem copy(nullptr);
    copy.Assign(&item);
    EXPECT_EQ(copy.LocalFileName(), s.Local);
  }
}

}  // namespace
}  // namespace vlk
