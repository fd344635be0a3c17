// Writes a small, well-formed 32-bit Windows executable (one code section that
// only returns) so the tests and the demo can sign and check files they made
// themselves.
//   make_test_pe OUTPUT [--payload TEXT] [--size BYTES] [--64] [--version A.B.C.D]
// The payload text is stored in the code section, so two files with different
// payloads differ; --size grows the section to at least that many bytes;
// --64 makes a 64-bit (PE32+) file; --version adds a resource section with a
// version resource (VS_VERSIONINFO) giving that file and product version.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t AlignUp(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// A resource section holding one version resource, laid out for the section's
// address: the three directory levels (type 16, name 1, language 0x0409), the
// data entry, and VS_VERSIONINFO with its fixed part.
std::vector<uint8_t> VersionResources(uint32_t sectionAddress, const uint16_t (&v)[4]) {
  std::vector<uint8_t> r(0x58 + 92, 0);
  auto dir = [&](size_t at, uint32_t id, uint32_t target) {
    Put16(r, at + 14, 1);  // one entry, by id
    Put32(r, at + 16, id);
    Put32(r, at + 20, target);
  };
  dir(0x00, 16, 0x80000000u | 0x18);
  dir(0x18, 1, 0x80000000u | 0x30);
  dir(0x30, 0x0409, 0x48);
  Put32(r, 0x48, sectionAddress + 0x58);  // the data, by its address in the image
  Put32(r, 0x4C, 92);
  const size_t vi = 0x58;
  Put16(r, vi + 0, 92);  // whole length
  Put16(r, vi + 2, 52);  // the fixed part
  const char key[] = "VS_VERSION_INFO";
  for (size_t i = 0; i < sizeof key; ++i) Put16(r, vi + 6 + 2 * i, static_cast<uint16_t>(key[i]));
  const size_t fixed = vi + 40;
  Put32(r, fixed + 0, 0xFEEF04BD);
  Put32(r, fixed + 4, 0x00010000);
  for (size_t at : {fixed + 8, fixed + 16}) {  // file and product version
    Put32(r, at, uint32_t(v[0]) << 16 | v[1]);
    Put32(r, at + 4, uint32_t(v[2]) << 16 | v[3]);
  }
  Put32(r, fixed + 24, 0x3F);
  Put32(r, fixed + 32, 0x00040004);  // Windows NT, 32-bit
  Put32(r, fixed + 36, 1);           // an application
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: make_test_pe OUTPUT [--payload TEXT] [--size BYTES] [--64] [--version A.B.C.D]\n";
    return 2;
  }
  std::string out = argv[1];
  std::string payload = "test program";
  uint64_t wanted = 0;
  bool wide = false;
  bool versioned = false;
  uint16_t version[4] = {};
  for (int i = 2; i < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--64") {
      wide = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) {
      std::cerr << "make_test_pe: " << opt << " needs a value\n";
      return 2;
    }
    if (opt == "--payload") {
      payload = argv[i + 1];
    } else if (opt == "--version") {
      unsigned a = 0, b = 0, c = 0, d = 0;
      char extra = 0;
      if (std::sscanf(argv[i + 1], "%u.%u.%u.%u%c", &a, &b, &c, &d, &extra) != 4 || a > 65535 || b > 65535 ||
          c > 65535 || d > 65535) {
        std::cerr << "make_test_pe: --version takes four numbers A.B.C.D\n";
        return 2;
      }
      version[0] = static_cast<uint16_t>(a), version[1] = static_cast<uint16_t>(b);
      version[2] = static_cast<uint16_t>(c), version[3] = static_cast<uint16_t>(d);
      versioned = true;
    } else if (opt == "--size") {
      wanted = std::strtoull(argv[i + 1], nullptr, 10);
    } else {
      std::cerr << "make_test_pe: unknown option " << opt << "\n";
      return 2;
    }
  }

  const uint32_t kFileAlign = 0x200, kSectAlign = 0x1000, kHeaders = 0x200;
  const uint32_t kPeOffset = 0x80;
  uint64_t code = 1 + payload.size() + 1;
  if (wanted > kHeaders && wanted - kHeaders > code) code = wanted - kHeaders;
  if (code > 0x7FFFFFFF) {
    std::cerr << "make_test_pe: size too large\n";
    return 2;
  }
  const uint32_t raw = AlignUp(static_cast<uint32_t>(code), kFileAlign);
  const uint32_t rsrcAddress = kSectAlign + AlignUp(raw, kSectAlign);
  const std::vector<uint8_t> rsrc = versioned ? VersionResources(rsrcAddress, version) : std::vector<uint8_t>();
  const uint32_t rsrcRaw = AlignUp(static_cast<uint32_t>(rsrc.size()), kFileAlign);
  std::vector<uint8_t> f(kHeaders + raw + rsrcRaw, 0);

  // DOS header: magic and the offset of the PE header.
  f[0] = 'M';
  f[1] = 'Z';
  Put16(f, 0x02, 0x90);
  Put16(f, 0x04, 3);
  Put16(f, 0x08, 4);
  Put16(f, 0x0C, 0xFFFF);
  Put16(f, 0x10, 0xB8);
  Put16(f, 0x18, 0x40);
  Put32(f, 0x3C, kPeOffset);
  const char stub[] = "This program cannot be run in DOS mode.\r\r\n$";
  std::memcpy(&f[0x4E], stub, sizeof stub - 1);

  size_t p = kPeOffset;
  std::memcpy(&f[p], "PE\0\0", 4);
  size_t coff = p + 4;
  const uint16_t optSize = wide ? 240 : 224;   // 16 directories either way
  Put16(f, coff + 0, wide ? 0x8664 : 0x014C);  // x86-64 or i386
  Put16(f, coff + 2, versioned ? 2 : 1);       // code, and the resources
  Put32(f, coff + 4, 0x5F5E1000);
  Put16(f, coff + 16, optSize);
  Put16(f, coff + 18, wide ? 0x0022 : 0x0102);  // executable; large-address aware or 32-bit machine

  size_t opt = coff + 20;
  Put16(f, opt + 0, wide ? 0x020B : 0x010B);  // PE32+ or PE32
  f[opt + 2] = 14;
  Put32(f, opt + 4, raw);          // size of code
  Put32(f, opt + 16, kSectAlign);  // entry point
  Put32(f, opt + 20, kSectAlign);  // base of code
  if (wide) {
    Put32(f, opt + 24, 0x40000000);  // image base (64-bit field)
    Put32(f, opt + 28, 0x00000001);
  } else {
    Put32(f, opt + 24, 0x2000);      // base of data
    Put32(f, opt + 28, 0x00400000);  // image base
  }
  Put32(f, opt + 32, kSectAlign);
  Put32(f, opt + 36, kFileAlign);
  Put16(f, opt + 40, 6);                                           // OS version
  Put16(f, opt + 48, 6);                                           // subsystem version
  Put32(f, opt + 56, rsrcAddress + AlignUp(rsrcRaw, kSectAlign));  // size of image
  Put32(f, opt + 60, kHeaders);
  Put16(f, opt + 68, 2);       // GUI subsystem
  Put16(f, opt + 70, 0x8140);  // NX, DEP-aware, terminal-server aware
  // Stack and heap sizes: four fields of 32 or 64 bits.
  const size_t sizes = 72, step = wide ? 8 : 4;
  Put32(f, opt + sizes + 0 * step, 0x100000);
  Put32(f, opt + sizes + 1 * step, 0x1000);
  Put32(f, opt + sizes + 2 * step, 0x100000);
  Put32(f, opt + sizes + 3 * step, 0x1000);
  Put32(f, opt + (wide ? 108 : 92), 16);  // number of directories
  if (versioned) {
    const size_t resourceEntry = opt + (wide ? 112 : 96) + 2 * 8;
    Put32(f, resourceEntry, rsrcAddress);
    Put32(f, resourceEntry + 4, static_cast<uint32_t>(rsrc.size()));
  }

  size_t sec = opt + optSize;
  std::memcpy(&f[sec], ".text\0\0\0", 8);
  Put32(f, sec + 8, static_cast<uint32_t>(code));  // virtual size
  Put32(f, sec + 12, kSectAlign);                  // virtual address
  Put32(f, sec + 16, raw);
  Put32(f, sec + 20, kHeaders);
  Put32(f, sec + 36, 0x60000020);  // code, execute, read
  if (versioned) {
    const size_t res = sec + 40;
    std::memcpy(&f[res], ".rsrc\0\0\0", 8);
    Put32(f, res + 8, static_cast<uint32_t>(rsrc.size()));
    Put32(f, res + 12, rsrcAddress);
    Put32(f, res + 16, rsrcRaw);
    Put32(f, res + 20, kHeaders + raw);
    Put32(f, res + 36, 0x40000040);  // initialised data, read
    std::memcpy(&f[kHeaders + raw], rsrc.data(), rsrc.size());
  }

  f[kHeaders] = 0xC3;  // ret
  std::memcpy(&f[kHeaders + 1], payload.data(), payload.size());
  // Fill a grown section with a pattern so size tests move real bytes.
  for (uint64_t i = 2 + payload.size(); i < code; ++i) f[kHeaders + i] = static_cast<uint8_t>(i * 131 + 7);

  std::ofstream os(out, std::ios::binary | std::ios::trunc);
  os.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
  if (!os) {
    std::cerr << "make_test_pe: cannot write " << out << "\n";
    return 1;
  }
  return 0;
}
