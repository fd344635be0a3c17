// What the fuzz targets share: turning the fuzzer's bytes into the library's
// inputs (texts, lines, choices), and the one rule for failures. A parser fed
// bad input may raise only the exceptions its documentation names; every
// other exception, like a crash, a hang or a sanitizer report, is a fault.
// Each target catches exactly what its parser documents and lets the rest
// escape, which libFuzzer reports as a crash ("uncaught exception").
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/rtl/StringLists.h"
#include "platform/rtl/Strings.h"

namespace vlk::fuzz {

// Reads the fuzzer's input front to back: a few choice bytes first, the rest
// as the parser's input.
class TInput {
 public:
  TInput(const uint8_t* AData, size_t ASize) : FData(AData), FSize(ASize) {}

  bool Empty() const { return FPos >= FSize; }
  size_t Remaining() const { return FSize - FPos; }

  // The next byte, 0 when the input is used up.
  uint8_t Byte() { return FPos < FSize ? FData[FPos++] : 0; }
  bool Bool() { return (Byte() & 1) != 0; }

  // Up to AMax bytes.
  std::vector<uint8_t> Bytes(size_t AMax) {
    size_t n = Remaining() < AMax ? Remaining() : AMax;
    std::vector<uint8_t> out(FData + FPos, FData + FPos + n);
    FPos += n;
    return out;
  }
  std::vector<uint8_t> Rest() { return Bytes(Remaining()); }

  // Bytes up to the next ASeparator (consumed) or the end.
  std::vector<uint8_t> Until(uint8_t ASeparator) {
    std::vector<uint8_t> out;
    while (FPos < FSize && FData[FPos] != ASeparator) out.push_back(FData[FPos++]);
    if (FPos < FSize) ++FPos;
    return out;
  }

 private:
  const uint8_t* FData;
  size_t FSize;
  size_t FPos = 0;
};

// One character per byte, as the 8-bit reading of a reply or listing gives.
inline String Latin1(const std::vector<uint8_t>& ABytes) {
  String out;
  out.reserve(ABytes.size());
  for (uint8_t b : ABytes) out += static_cast<Char>(b);
  return out;
}

// Lines split at LF with a CR before it removed, as a line reader hands them
// over.
inline void SplitLines(const String& AText, TStrings& ALines) {
  size_t start = 0;
  while (start <= AText.size()) {
    size_t end = AText.find(u'\n', start);
    if (end == String::npos) end = AText.size();
    String line = AText.substr(start, end - start);
    if (!line.empty() && line.back() == u'\r') line.pop_back();
    if (end < AText.size() || !line.empty()) ALines.Add(line);
    start = end + 1;
  }
}

}  // namespace vlk::fuzz

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace vlk::fuzz {

// A private folder for targets whose parser reads a file, made on first use
// and removed when the process ends.
class TScratchFolder {
 public:
  static const std::string& Path() {
    static TScratchFolder folder;
    return folder.FPath;
  }
  // Writes ABytes to the file AName in the folder and answers its path.
  static std::string Write(const std::string& AName, const uint8_t* AData, size_t ASize, bool AOwnerOnly = false) {
    const std::string path = Path() + "/" + AName;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (ASize > 0 && std::fwrite(AData, 1, ASize, f) != ASize) std::abort();
    std::fclose(f);
    if (AOwnerOnly)
      std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return path;
  }

 private:
  TScratchFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vlk-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    FPath = pattern;
  }
  ~TScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(FPath, ec);
  }
  std::string FPath;
};

}  // namespace vlk::fuzz
