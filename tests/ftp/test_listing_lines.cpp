// Listings are decoded and split a piece at a time: wherever the pieces end
// (inside a CR LF pair, a UTF-8 or double-byte character, a UTF-16 code
// unit), the lines must be those of the whole text decoded at once and split
// by TStrings::SetText.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ftp/IdFTPListingLines.h"
#include "global/IdGlobal.h"

namespace vlk {
namespace {

std::vector<String> WholeThenSplit(const IIdTextEncodingPtr& AEncoding, const std::string& ABytes) {
  TStringList lines;
  if (!ABytes.empty()) {
    lines.SetText(
        AEncoding->GetString(reinterpret_cast<const uint8_t*>(ABytes.data()), static_cast<int32_t>(ABytes.size())));
  }
  return lines.Items();
}

TEST(ListingLines, EveryPieceSizeAndSplitPointGivesTheLinesOfTheWholeText) {
  struct Encoding {
    const char* name;
    IIdTextEncodingPtr encoding;
  };
  const Encoding encodings[] = {
      {"8-bit", EightBitTextEncoding()},
      {"ASCII", ASCIITextEncoding()},
      {"UTF-8", UTF8TextEncoding()},
      {"UTF-7", UTF7TextEncoding()},
      {"UTF-16LE", UTF16LETextEncoding()},
      {"UTF-16BE", UTF16BETextEncoding()},
      {"code page 1252", TextEncodingForCodePage(1252)},
      {"code page 932", TextEncodingForCodePage(932)},
      {"code page 1201", std::make_shared<TIdMBCSEncoding>(1201)},
  };
  const std::string texts[] = {
      "a\r\nb\r\n",
      "a\rb\nc\r\nd",
      "\r\r\n\n\r",
      "\r\n",
      "last line without a break",
      "caf\xC3\xA9\r\n\xE2\x82\xAC\xF0\x9F\x98\x80\r\nx",           // 2-, 3- and 4-byte UTF-8
      "bad \xC3\r\n\xE2\x82\nend \xF0\x9F",                         // cut-short UTF-8 before a break and at the end
      "\x82\xA0\x82\xA2\r\n\x93\xFA\x96\x7B\n\x81",                 // Shift-JIS pairs, a lone lead byte at the end
      "+AOk-\r\n+2D3eAA\n1+-2\r",                                   // UTF-7 runs ended by a break
      std::string("\x0D\x00\x0A\x00\x00\x0D\x00\x0A\x0A\x0D", 10),  // CR and LF bytes inside UTF-16 units
      std::string(300, '\n') + "tail",
  };
  for (const Encoding& e : encodings) {
    for (const std::string& text : texts) {
      const std::vector<String> expected = WholeThenSplit(e.encoding, text);
      // Fed a byte at a time, a piece ends as soon as it may once it has
      // its size: with every size, pieces end at every position. Fed at
      // once, the whole is one write.
      for (size_t chunk = 1; chunk <= std::min<size_t>(text.size() + 1, 40); ++chunk) {
        for (const bool bytewise : {true, false}) {
          SCOPED_TRACE(std::string(e.name) + ", piece " + std::to_string(chunk) + (bytewise ? ", bytewise" : "") +
                       ", text " + ::testing::PrintToString(text));
          TStringList lines;
          TIdListingLineReader reader(e.encoding, lines, chunk);
          const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
          if (bytewise) {
            for (size_t at = 0; at < text.size(); ++at) reader.Feed(bytes + at, 1);
          } else {
            reader.Feed(bytes, text.size());
          }
          reader.Finish();
          ASSERT_EQ(lines.Items(), expected);
        }
      }
    }
  }
}

TEST(ListingLines, LinesAreCountedFromTheBytesAsSetTextSplitsThem) {
  const std::string texts[] = {"", "a", "a\r\nb", "a\rb\nc\r\n", "\r\r\n\n\r", "\r", "\n\n", "x\r\n\r\ny\r"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    for (size_t split = 0; split <= text.size(); ++split) {
      bool pendingCR = false;
      const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
      int64_t lines = TIdListingLineReader::CountLines(bytes, split, pendingCR);
      lines += TIdListingLineReader::CountLines(bytes + split, text.size() - split, pendingCR);
      if (!text.empty() && text.back() != '\r' && text.back() != '\n') ++lines;
      EXPECT_EQ(lines, static_cast<int64_t>(WholeThenSplit(EightBitTextEncoding(), text).size()));
    }
  }
}

}  // namespace
}  // namespace vlk
