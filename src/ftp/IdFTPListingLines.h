// The lines of a listing, decoded and split a piece at a time as its bytes
// come, with the same result as decoding all of them into one string and
// splitting that with TStrings::SetText, without holding that string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "global/IdGlobal.h"
#include "platform/rtl/StringLists.h"

namespace vlk {

class TIdListingLineReader {
 public:
  // Bytes are decoded in pieces of about AChunkBytes (more when a piece can
  // end only at a line break and the line is longer).
  TIdListingLineReader(const IIdTextEncodingPtr& AEncoding, TStrings& ADest, size_t AChunkBytes = 64 * 1024);

  // True when the encoding decodes the bytes CR and LF, and nothing else, as
  // the line breaks: then CountLines on the bytes counts the lines.
  bool BreaksAreBytes() const { return FBreaksAreBytes; }
  void Feed(const uint8_t* ABytes, size_t ACount);
  // Decodes what is left and adds the last line.
  void Finish();

  // The lines SetText gives for text whose CR and LF are these bytes:
  // LF, CR LF and a lone CR each end one; text after the last one is a line.
  // APendingCR carries a CR that ended the previous piece.
  static int64_t CountLines(const uint8_t* ABytes, size_t ACount, bool& APendingCR);

 private:
  // Where a piece may end so that decoding it alone gives the same
  // characters as decoding it within the whole.
  enum class TCut { AnyUnit, AfterLF, None };

  void DecodeUpTo(size_t ACount);
  void Split(const char16_t* AText, size_t ACount);

  IIdTextEncodingPtr FEncoding;
  TStrings& FDest;
  size_t FChunkBytes;
  TCut FCut = TCut::None;
  size_t FUnit = 1;
  bool FBreaksAreBytes = false;
  std::vector<uint8_t> FPending;  // bytes not decoded yet
  size_t FScanned = 0;            // of FPending, searched for an LF already
  String FLine;                   // the start of a line the last piece did not end
  bool FAfterCR = false;          // the last piece ended with CR: an LF next is its pair
};

}  // namespace vlk
