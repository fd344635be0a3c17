/*
 * Digs the four-part version number out of a Windows PE image, taking every byte through a
 * caller-supplied read function instead of loading the file. Control runs one way: DOS and PE
 * headers, data directory, section table, three levels of the resource tree, then the version
 * block itself. Image does the bounded reads, ResourceWalker searches one directory at a time, and
 * a lambda over the section table turns load addresses into file offsets. Any failed read or
 * inconsistent field ends the parse with an empty result, so no partial version comes out.
 */
#include "platform/os/FileVersion.h"

#include <cstring>
#include <vector>

namespace vlk {
namespace {

constexpr uint32_t kResourceDirectory = 2;  // index among the data directories
constexpr uint32_t kVersionType = 16;       // RT_VERSION
constexpr uint32_t kFixedSignature = 0xFEEF04BD;
constexpr uint32_t kMaxEntries = 4096;  // per resource directory; real programs have a few dozen

// Bounds-checked little-endian reads over the image.
class Image {
 public:
  Image(uint64_t size, const TReadAt& readAt) : FSize(size), FReadAt(readAt) {}
  std::optional<uint32_t> U32(uint64_t at) const {
    uint8_t b[4];
    if (!Bytes(at, b, 4)) return std::nullopt;
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  }
  std::optional<uint16_t> U16(uint64_t at) const {
    uint8_t b[2];
    if (!Bytes(at, b, 2)) return std::nullopt;
    return static_cast<uint16_t>(b[0] | b[1] << 8);
  }
  // Testing at first keeps FSize - at from wrapping, and at + n is never formed, so a huge offset
  // taken from a damaged header is refused before FReadAt is called.
  bool Bytes(uint64_t at, void* out, size_t n) const { return at <= FSize && n <= FSize - at && FReadAt(at, out, n); }

 private:
  uint64_t FSize;
  // Held by reference: the callable must outlive the Image.
  const TReadAt& FReadAt;
};

struct Section {
  uint32_t VirtualAddress, RawSize, RawOffset;
};

// The resource tree: level one by type, then the first name and the first
// language, the way the system's version query picks the resource.
class ResourceWalker {
 public:
  ResourceWalker(const Image& image, uint64_t base, uint32_t size) : FImage(image), FBase(base), FSize(size) {}

  // The entry's target within the resource section: a subdirectory (flag set) or a data entry.
  std::optional<uint32_t> Find(uint32_t dirOffset, std::optional<uint32_t> id) const {
    auto named = FImage.U16(At(dirOffset, 12)), ids = FImage.U16(At(dirOffset, 14));
    if (!named || !ids || dirOffset > FSize || FSize - dirOffset < 16) return std::nullopt;
    // Added in 32 bits, so two 16-bit counts cannot wrap.
    const uint32_t count = uint32_t(*named) + *ids;
    if (count == 0 || count > kMaxEntries) return std::nullopt;
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t entry = uint64_t(dirOffset) + 16 + uint64_t(i) * 8;
      if (entry + 8 > FSize) return std::nullopt;
      auto name = FImage.U32(FBase + entry), target = FImage.U32(FBase + entry + 4);
      if (!name || !target) return std::nullopt;
      // Named entries come first and hold a string offset where the others hold an id, so an id is
      // compared only from index *named on. Without an id the first entry of either sort wins. The
      // subdirectory flag stays in the result for the caller to test and strip.
      if (!id || (i >= *named && *name == *id)) return *target;
    }
    return std::nullopt;
  }
  uint64_t At(uint32_t offset, uint32_t field) const { return FBase + offset + field; }
  uint32_t Size() const { return FSize; }

 private:
  const Image& FImage;
  uint64_t FBase;
  uint32_t FSize;
};

constexpr uint32_t kSubdirectory = 0x80000000u;

}  // namespace

String TFileVersion::ToString() const {
  return IntToStr(Major) + u"." + IntToStr(Minor) + u"." + IntToStr(Release) + u"." + IntToStr(Build);
}

std::optional<TFileVersion> ParseFileVersion(uint64_t Size, const TReadAt& ReadAt) {
  const Image f(Size, ReadAt);
  // An empty optional compares unequal to any value, so a failed read is rejected here too.
  if (f.U16(0) != uint16_t(0x5A4D)) return std::nullopt;
  const uint64_t pe = f.U32(0x3C).value_or(0);
  if (pe == 0 || f.U32(pe) != uint32_t(0x00004550)) return std::nullopt;
  // A failed read counts as 0: without sections toFile matches nothing, and a zero header size
  // fails the directory check below.
  const uint16_t sections = f.U16(pe + 6).value_or(0);
  const uint16_t optSize = f.U16(pe + 20).value_or(0);
  const uint64_t opt = pe + 24;
  uint64_t dirs, countField;
  // The two optional header layouts, PE32 and PE32+, put the directory count and the directories
  // at different offsets.
  switch (f.U16(opt).value_or(0)) {
    case 0x10B:
      dirs = 96, countField = 92;
      break;
    case 0x20B:
      dirs = 112, countField = 108;
      break;
    default:
      return std::nullopt;
  }
  // The entry must both be counted and fit in the optional header: for PE32, 96 + 8 * 3 = 120
  // bytes.
  if (f.U32(opt + countField).value_or(0) <= kResourceDirectory || dirs + 8 * (kResourceDirectory + 1) > optSize)
    return std::nullopt;
  const uint32_t rva = f.U32(opt + dirs + 8 * kResourceDirectory).value_or(0);
  const uint32_t size = f.U32(opt + dirs + 8 * kResourceDirectory + 4).value_or(0);
  if (rva == 0 || size < 16) return std::nullopt;

  // Addresses in the image are relative to where it is loaded; the section
  // table maps them back to the file.
  std::vector<Section> table;
  for (uint16_t i = 0; i < sections; ++i) {
    const uint64_t s = opt + optSize + uint64_t(i) * 40;
    auto va = f.U32(s + 12), raw = f.U32(s + 16), off = f.U32(s + 20);
    if (!va || !raw || !off) return std::nullopt;
    table.push_back({*va, *raw, *off});
  }
  // The whole range must lie in one section's file data. With VirtualAddress 0x1000, RawSize 0x200
  // and RawOffset 0x400, address 0x1010 of length 0x20 gives 0x410; length 0x1F1 would be refused,
  // as only 0x1F0 bytes remain.
  auto toFile = [&](uint32_t addr, uint32_t length) -> std::optional<uint64_t> {
    for (const Section& s : table)
      if (addr >= s.VirtualAddress && addr - s.VirtualAddress <= s.RawSize &&
          length <= s.RawSize - (addr - s.VirtualAddress))
        return uint64_t(s.RawOffset) + (addr - s.VirtualAddress);
    return std::nullopt;
  };
  const std::optional<uint64_t> base = toFile(rva, size);
  if (!base) return std::nullopt;

  const ResourceWalker tree(f, *base, size);
  // Exactly three lookups are made, so directories that point back at each other cannot cause a
  // loop.
  std::optional<uint32_t> typeDir = tree.Find(0, kVersionType);
  if (!typeDir || !(*typeDir & kSubdirectory)) return std::nullopt;
  std::optional<uint32_t> nameDir = tree.Find(*typeDir & ~kSubdirectory, std::nullopt);
  if (!nameDir || !(*nameDir & kSubdirectory)) return std::nullopt;
  std::optional<uint32_t> dataEntry = tree.Find(*nameDir & ~kSubdirectory, std::nullopt);
  if (!dataEntry || (*dataEntry & kSubdirectory) || *dataEntry > tree.Size() || tree.Size() - *dataEntry < 16)
    return std::nullopt;
  // Directory offsets count from the start of the resource section, but this one is a load address
  // and needs toFile again.
  const uint32_t dataRva = f.U32(tree.At(*dataEntry, 0)).value_or(0);
  const uint32_t dataSize = f.U32(tree.At(*dataEntry, 4)).value_or(0);

  // VS_VERSIONINFO: lengths, type, the key "VS_VERSION_INFO", padding to
  // 32 bits, then VS_FIXEDFILEINFO.
  constexpr char16_t kKey[] = u"VS_VERSION_INFO";
  constexpr uint32_t kKeyBytes = sizeof kKey;  // with its terminating zero
  // The key takes 16 * 2 = 32 bytes, so 6 + 32 = 38 rounds up to 40, and the block needs at least
  // 40 + 52 = 92 bytes.
  constexpr uint32_t kFixedAt = (6 + kKeyBytes + 3) & ~3u;
  constexpr uint32_t kFixedSize = 52;
  if (dataSize < kFixedAt + kFixedSize) return std::nullopt;
  const std::optional<uint64_t> info = toFile(dataRva, dataSize);
  if (!info) return std::nullopt;
  auto length = f.U16(*info), valueLength = f.U16(*info + 2);
  if (!length || !valueLength || *length < kFixedAt + kFixedSize || *length > dataSize || *valueLength < kFixedSize)
    return std::nullopt;
  uint8_t key[kKeyBytes];
  if (!f.Bytes(*info + 6, key, sizeof key)) return std::nullopt;
  // Compares UTF-16 little-endian byte by byte, including the terminating zero.
  for (size_t i = 0; i < sizeof kKey / sizeof kKey[0]; ++i)
    if (key[2 * i] != static_cast<uint8_t>(kKey[i]) || key[2 * i + 1] != 0) return std::nullopt;
  if (f.U32(*info + kFixedAt) != kFixedSignature) return std::nullopt;
  auto ms = f.U32(*info + kFixedAt + 8), ls = f.U32(*info + kFixedAt + 12);
  if (!ms || !ls) return std::nullopt;
  // Each word packs two parts, the higher one on top: *ms of 0x00010002 gives Major 1 and Minor 2.
  return TFileVersion{static_cast<uint16_t>(*ms >> 16), static_cast<uint16_t>(*ms), static_cast<uint16_t>(*ls >> 16),
                      static_cast<uint16_t>(*ls)};
}

}  // namespace vlk
