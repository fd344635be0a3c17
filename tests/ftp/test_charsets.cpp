// The charset table, look-ups by name in any letter case, the encodings they
// give, and the generator that builds the table from its data file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ftp/IdCharsets.h"

namespace vlk {
namespace {

class CharsetTest : public ::testing::Test {
 protected:
  void TearDown() override { CharsetEncodingHook = nullptr; }
};

TEST_F(CharsetTest, TableShape) {
  ASSERT_EQ(CharsetTable.size(), 889u);
  EXPECT_EQ(CharsetTable[0].Name, u"");
  EXPECT_EQ(CharsetTable[0].CodePage, 0);
  EXPECT_EQ(CharsetTable[1].Name, u"US-ASCII");
  // Every name finds its own row, also in other letter cases, which also
  // shows that no name appears twice.
  for (size_t i = 0; i < CharsetTable.size(); ++i) {
    const String name(CharsetTable[i].Name);
    ASSERT_EQ(CharsetIndex(name), static_cast<int32_t>(i)) << StringToUtf8(name);
    ASSERT_EQ(CharsetIndex(LowerCase(name)), static_cast<int32_t>(i)) << StringToUtf8(name);
    ASSERT_EQ(CharsetIndex(UpperCase(name)), static_cast<int32_t>(i)) << StringToUtf8(name);
  }
}

TEST_F(CharsetTest, CodePagesByName) {
  struct Case {
    const char16_t* Name;
    uint16_t CodePage;
  } cases[] = {
      {u"US-ASCII", 20127},
      {u"ansi_x3.4-1968", 20127},
      {u"ASCII", 20127},
      {u"us", 20127},
      {u"ibm367", 20127},
      {u"ISO-8859-1", 28591},
      {u"LATIN1", 28591},
      {u"iso-8859-9", 28599},
      {u"Windows-1254", 1254},
      {u"utf-8", 65001},
      {u"UTF-8", 65001},
      {u"uTf-8", 65001},
      {u"UTF-16", 1200},
      {u"utf-16le", 1200},
      {u"SHIFT_JIS", 932},
      {u"gb2312", 936},
      {u"big5", 950},
      {u"koi8-r", 20866},
      {u"", 0},
      {u"no-such-charset", 0},
      {u"utf-8 ", 0},  // names are not trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(CharsetCodePage(c.Name), c.CodePage) << StringToUtf8(c.Name);
  EXPECT_EQ(CharsetIndex(u"no-such-charset"), 0);
}

TEST_F(CharsetTest, EncodingsByName) {
  for (const char16_t* name : {u"utf-8", u"UTF-8", u"Utf-8"}) EXPECT_EQ(EncodingForCharset(name), UTF8TextEncoding());
  EXPECT_EQ(EncodingForCharset(u"csASCII"), ASCIITextEncoding());
  EXPECT_EQ(EncodingForCharset(u"utf-16le"), UTF16LETextEncoding());
  for (const char16_t* name : {u"", u"no-such-charset", u"ISO-10646-UCS-4"})
    EXPECT_EQ(EncodingForCharset(name), EightBitTextEncoding()) << StringToUtf8(name);
  // Code-page encodings decode as their charset does.
  EXPECT_EQ(EncodingForCharset(u"windows-1254")->GetString(TIdBytes{0xFD, 0xF0}), u"\u0131\u011f");
  EXPECT_EQ(EncodingForCharset(u"KOI8-R")->GetString(TIdBytes{0xC1}), u"\u0430");
}

TEST_F(CharsetTest, HookComesFirstAndCannotBreakTheLookUp) {
  CharsetEncodingHook = [](const String& AName) -> IIdTextEncodingPtr {
    if (AName == u"x-mine") return UTF16BETextEncoding();
    if (AName == u"x-broken") throw EIdException(u"hook failed");
    return nullptr;
  };
  EXPECT_EQ(EncodingForCharset(u"x-mine"), UTF16BETextEncoding());
  EXPECT_EQ(EncodingForCharset(u"utf-8"), UTF8TextEncoding());
  EXPECT_EQ(EncodingForCharset(u"x-broken"), EightBitTextEncoding());
  // The empty name never reaches the hook.
  EXPECT_EQ(EncodingForCharset(u""), EightBitTextEncoding());
}

#ifndef _WIN32
// The table generator is a build step on the build machine (a CMake script);
// a Windows program cannot run it, so only the Linux build checks it.
// The generator must refuse data that would give a wrong table.
class CharsetGeneratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir = std::filesystem::temp_directory_path() / ("charset-gen-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(FDir);
    std::ifstream in(std::string(VLK_SOURCE_DIR) + "/src/ftp/charsets.tsv", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    FData = ss.str();
    ASSERT_FALSE(FData.empty());
  }
  void TearDown() override { std::filesystem::remove_all(FDir); }

  // Runs the generator on AData; true when it succeeded.
  bool Generate(const std::string& AData) {
    const auto input = FDir / "charsets.tsv", output = FDir / "table.inc";
    std::filesystem::remove(output);
    std::ofstream(input, std::ios::binary) << AData;
    const std::string cmd = "cmake -DINPUT='" + input.string() + "' -DOUTPUT='" + output.string() + "' -P '" +
                            VLK_SOURCE_DIR + "/cmake/GenerateCharsetTable.cmake' >/dev/null 2>&1";
    const bool ok = std::system(cmd.c_str()) == 0;
    EXPECT_EQ(ok, std::filesystem::exists(output));
    return ok;
  }

  static std::string Replace(std::string s, const std::string& from, const std::string& to) {
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  }

  std::filesystem::path FDir;
  std::string FData;
};

TEST_F(CharsetGeneratorTest, AcceptsTheDataAndRefusesFaults) {
  ASSERT_TRUE(Generate(FData));
  std::string crlf;
  for (char c : FData) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  struct Case {
    const char* What;
    std::string Data;
  } cases[] = {
      {"CRLF line ends", crlf},
      {"bad header", Replace(FData, "name\tcodepage", "name\tcp")},
      {"name repeated in another case", FData + "utf-8\t65001\n"},
      {"binding row missing", Replace(FData, "\nASCII\t20127\n", "\n")},
      {"binding row with another code page", Replace(FData, "\nUTF-8\t65001\n", "\nUTF-8\t1252\n")},
      {"row without a code page", FData + "x-new\n"},
      {"code page beyond 16 bits", FData + "x-new\t70000\n"},
      {"quote in a name", FData + "x-\"new\t0\n"},
  };
  for (const auto& c : cases) EXPECT_FALSE(Generate(c.Data)) << c.What;
}

#endif

}  // namespace
}  // namespace vlk
