/*
 * Packs three bytes, high byte first, into a 24-bit group and cuts it into four 6-bit digits;
 * decoding shifts the digits back into such a group and takes the bytes out. kAlphabet serves one
 * direction and Value the other, so the two must stay exact inverses.
 */
#include "platform/os/Base64.h"

namespace vlk {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string EncodeBase64(const uint8_t* Data, size_t Length) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, the last two of them
  // padding.
  out.reserve((Length + 2) / 3 * 4);
  for (size_t i = 0; i < Length; i += 3) {
    const uint32_t n = uint32_t(Data[i]) << 16 | (i + 1 < Length ? uint32_t(Data[i + 1]) << 8 : 0) |
                       (i + 2 < Length ? Data[i + 2] : 0);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += i + 1 < Length ? kAlphabet[n >> 6 & 63] : '=';
    out += i + 2 < Length ? kAlphabet[n & 63] : '=';
  }
  return out;
}

bool DecodeBase64(const std::string& Text, std::vector<uint8_t>& Out) {
  Out.clear();
  uint32_t group = 0;
  int count = 0, padding = 0;
  for (char c : Text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding only completes the last group.
      if (count < 2) return false;
      ++padding;
      // Shifting in six zero bits puts the data where a full group has it: "QQ==" ends as
      // 0x410000, whose top byte is 0x41.
      group <<= 6;
      if (++count == 4) {
        Out.push_back(static_cast<uint8_t>(group >> 16));
        if (padding == 1) Out.push_back(static_cast<uint8_t>(group >> 8));
        count = 0;
        group = 0;
      }
      continue;
    }
    const int v = Value(c);
    // On failure Out keeps the groups decoded so far, so the result must be looked at first.
    if (v < 0 || padding > 0) return false;
    group = group << 6 | static_cast<uint32_t>(v);
    if (++count == 4) {
      Out.push_back(static_cast<uint8_t>(group >> 16));
      Out.push_back(static_cast<uint8_t>(group >> 8));
      Out.push_back(static_cast<uint8_t>(group));
      count = 0;
      group = 0;
    }
  }
  // After padding nothing but the end; without it, whole groups only.
  return count == 0;
}

}  // namespace vlk
