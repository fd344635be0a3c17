#include "ftp/IdFTPListingLines.h"

#include <algorithm>

#include "platform/rtl/CodePages.h"

namespace vlk {

namespace {

// Double-byte and EUC code pages: no character has the byte LF inside it,
// and the converter keeps no state from one character to the next.
bool IsStatelessMultiByte(uint32_t ACodePage) {
  switch (ACodePage) {
    case 932:
    case 936:
    case 949:
    case 950:
    case 1361:
    case 20932:
    case 20936:
    case 51932:
    case 51936:
    case 51949:
    case 54936:
      return true;
    default:
      return false;
  }
}

}  // namespace

TIdListingLineReader::TIdListingLineReader(const IIdTextEncodingPtr& AEncoding, TStrings& ADest, size_t AChunkBytes)
    : FEncoding(AEncoding ? AEncoding : DefaultTextEncoding()),
      FDest(ADest),
      FChunkBytes(std::max<size_t>(AChunkBytes, 1)) {
  const IIdTextEncoding* enc = FEncoding.get();
  if (dynamic_cast<const TIdUTF16LittleEndianEncoding*>(enc) != nullptr) {
    FCut = TCut::AnyUnit;
    FUnit = 2;
  } else if (dynamic_cast<const TId8BitEncoding*>(enc) != nullptr ||
             dynamic_cast<const TIdASCIIEncoding*>(enc) != nullptr) {
    FCut = TCut::AnyUnit;
  } else if (const auto* mbcs = dynamic_cast<const TIdMBCSEncoding*>(enc)) {
    const uint32_t cp = mbcs->CodePage();
    if (cp == 1200 || cp == 1201) {
      FCut = TCut::AnyUnit;
      FUnit = 2;
    } else if (cp == CP_UTF8 || cp == CP_UTF7 || mbcs->IsSingleByte() || IsStatelessMultiByte(cp)) {
      // UTF-7 ends a shifted run at any byte outside base64; a single-byte
      // code page converted by the host may combine a character with the
      // marks after it, which never follow an LF.
      FCut = TCut::AfterLF;
    }
  }
  // Whatever else (UTF-32, the stateful ISO-2022 forms, an application's
  // own encoding) is decoded whole at the end, as it always was.
  if (FCut != TCut::None && FUnit == 1) {
    static const uint8_t kBreaks[] = {'\r', '\n'};
    FBreaksAreBytes = FEncoding->GetString(kBreaks, 2) == u"\r\n";
  }
}

int64_t TIdListingLineReader::CountLines(const uint8_t* ABytes, size_t ACount, bool& APendingCR) {
  int64_t lines = 0;
  for (size_t i = 0; i < ACount; ++i) {
    const uint8_t b = ABytes[i];
    if (APendingCR) {
      APendingCR = false;
      if (b == '\n') continue;
    }
    if (b == '\r') {
      ++lines;
      APendingCR = true;
    } else if (b == '\n') {
      ++lines;
    }
  }
  return lines;
}

void TIdListingLineReader::Feed(const uint8_t* ABytes, size_t ACount) {
  if (ACount == 0) return;
  FPending.insert(FPending.end(), ABytes, ABytes + ACount);
  if (FCut == TCut::None || FPending.size() < FChunkBytes) return;
  size_t cut = 0;
  if (FCut == TCut::AnyUnit) {
    cut = FPending.size() - FPending.size() % FUnit;
  } else {
    // The bytes before FScanned hold no LF, so only the new ones are searched.
    for (size_t i = FPending.size(); i > FScanned; --i) {
      if (FPending[i - 1] == '\n') {
        cut = i;
        break;
      }
    }
    FScanned = FPending.size();
  }
  if (cut > 0) DecodeUpTo(cut);
}

void TIdListingLineReader::Finish() {
  if (!FPending.empty()) DecodeUpTo(FPending.size());
  std::vector<uint8_t>().swap(FPending);
  FScanned = 0;
  if (!FLine.empty()) FDest.Add(FLine);
  String().swap(FLine);
  FAfterCR = false;
}

void TIdListingLineReader::DecodeUpTo(size_t ACount) {
  {
    const String text = FEncoding->GetString(FPending.data(), static_cast<int32_t>(ACount));
    Split(text.data(), text.size());
  }
  FPending.erase(FPending.begin(), FPending.begin() + static_cast<std::ptrdiff_t>(ACount));
  FScanned = FPending.size();
}

void TIdListingLineReader::Split(const char16_t* AText, size_t ACount) {
  if (ACount == 0) return;
  size_t i = 0;
  if (FAfterCR) {
    FAfterCR = false;
    if (AText[0] == u'\n') i = 1;
  }
  size_t start = i;
  for (; i < ACount; ++i) {
    const char16_t c = AText[i];
    if (c != u'\r' && c != u'\n') continue;
    if (FLine.empty()) {
      FDest.Add(String(AText + start, i - start));
    } else {
      FLine.append(AText + start, i - start);
      FDest.Add(FLine);
      String().swap(FLine);
    }
    if (c == u'\r') {
      if (i + 1 == ACount) {
        FAfterCR = true;
      } else if (AText[i + 1] == u'\n') {
        ++i;
      }
    }
    start = i + 1;
  }
  if (start < ACount) FLine.append(AText + start, ACount - start);
}

}  // namespace vlk
