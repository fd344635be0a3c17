// Address texts: canonical IPv6 form, words, the classic IPv4 forms and the
// address object.
#include <gtest/gtest.h>

#include "stack/IdIPAddress.h"

namespace vlk {
namespace {

TEST(IPAddressText, CanonicalIPv6) {
  struct Case {
    const char16_t* text;
    const char16_t* canonical;  // empty: not an IPv6 address
  };
  const Case cases[] = {
      {u"::1", u"0:0:0:0:0:0:0:1"},
      {u"fe80::0001", u"FE80:0:0:0:0:0:0:1"},
      {u"::ffff:1.2.3.4", u"0:0:0:0:0:FFFF:0102:0304"},
      {u"1:2:3", u"1:2:3"},
      {u"::", u"0:0:0:0:0:0:0:0"},
      {u"2001:db8::8:800:200c:417a", u"2001:DB8:0:0:8:800:200C:417A"},
      {u"1:2:3:4:5:6:7:8", u"1:2:3:4:5:6:7:8"},
      {u"::1.2.3.1234", u"0:0:0:0:0:0:0102:037B"},  // the tail reads at most three digits
      {u"1::2::3", u""},
      {u"12345::1", u""},
      {u"1.2.3.4", u""},
      {u"localhost", u""},
      {u"", u""},
      {u"1:2:3:4:5:6:7:8:9", u""},
      {u"::1.2.3.256", u""},
      {u"::1.2.3", u""},
      {u"::a.2.3.4", u""},
      {u"1.2.3.4::", u""},
      {u"fe80::1%eth0", u""},
      {u" ::1", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalIPv6Text(c.text), c.canonical) << StringToUtf8(c.text);
}

TEST(IPAddressText, IPv6RecommendedForm) {
  const struct {
    const char16_t* text;
    const char16_t* compressed;
  } cases[] = {
      {u"0:0:0:0:0:0:0:1", u"::1"},
      {u"0:0:0:0:0:0:0:0", u"::"},
      {u"FE80:0000:0000:0000:0ABC:0:0:1", u"fe80::abc:0:0:1"},  // the longer run
      {u"1:0:0:2:0:0:3:4", u"1::2:0:0:3:4"},                    // the first of equal runs
      {u"1:0:2:3:4:5:6:7", u"1:0:2:3:4:5:6:7"},                 // one zero group stays
      {u"2001:db8:0:0:0:0:2:1", u"2001:db8::2:1"},
      {u"1:2:3:4:5:6:7:0", u"1:2:3:4:5:6:7:0"},
      {u"1:2:3:4:5:0:0:0", u"1:2:3:4:5::"},
      {u"::ffff:10.0.0.1", u"::ffff:a00:1"},
      {u"not an address", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(CompressedIPv6Text(c.text), c.compressed) << StringToUtf8(c.text);
}

TEST(IPAddressText, IPv6WordsBothWays) {
  TIdIPv6Address w{};
  // Starts as true so that the first call has to clear it.
  bool err = true;
  TryIPv6TextToWords(u"1:2:3", w, err);
  EXPECT_FALSE(err);
  EXPECT_EQ(w, (TIdIPv6Address{1, 2, 3, 0, 0, 0, 0, 0}));
  TryIPv6TextToWords(u"::ffff:10.0.0.1", w, err);
  EXPECT_FALSE(err);
  EXPECT_EQ(w, (TIdIPv6Address{0, 0, 0, 0, 0, 0xFFFF, 0x0A00, 0x0001}));
  TryIPv6TextToWords(u"host.example", w, err);
  EXPECT_TRUE(err);

  IPv6TextToWords(u"::1", w);
  // Words are written as four digits each with nothing shortened, unlike the canonical form tested
  // above.
  EXPECT_EQ(IPv6WordsToText(w), u"0000:0000:0000:0000:0000:0000:0000:0001");
  try {
    IPv6TextToWords(u"1::2::3", w);
    FAIL();
  } catch (const EIdInvalidIPv6Address& e) {
    EXPECT_EQ(e.Message(), u"1::2::3 is not a valid IPv6 address");
  }
}

// With fewer than four parts the last one fills the remaining bytes: 10.1.2 is 0x0A010002. As a
// fourth part, 256 keeps only its low byte, 0. An empty text is 0 without an error.
TEST(IPAddressText, ClassicIPv4Forms) {
  struct Case {
    const char16_t* text;
    uint32_t number;
    bool err;
  };
  const Case cases[] = {
      {u"127.0.0.1", 0x7F000001, false},
      {u"127.1", 0x7F000001, false},
      {u"2130706433", 0x7F000001, false},
      {u"0x7f.0.0.1", 0x7F000001, false},
      {u"0177.0.0.1", 0x7F000001, false},
      {u"1.2.3.256", 0x01020300, false},
      {u"1.2.x.4", 0, true},
      {u"", 0, false},
      {u"10.1.2", 0x0A010002, false},
      {u"0x.1.2.3", 0, true},
      {u"0xG.1.2.3", 0, true},
      {u"1.2.3.4.", 0x01020304, false},
  };
  for (const auto& c : cases) {
    // Seeded with the opposite of the expected result, so a call that leaves the flag unset fails.
    bool err = !c.err;
    const uint32_t n = IPv4TextToNumber(c.text, err);
    EXPECT_EQ(err, c.err) << StringToUtf8(c.text);
    if (!c.err) {
      EXPECT_EQ(n, c.number) << StringToUtf8(c.text);
    }
  }
  // Octal 177 is 64 + 56 + 7 = 127.
  EXPECT_EQ(OctalTextToInt64(u"0177"), 127);
  // The index skips the leading 9; four bytes must follow it, which the three-byte array below
  // cannot supply.
  EXPECT_EQ(IPv4BytesToText(TIdBytes{9, 192, 168, 0, 1}, 1), u"192.168.0.1");
  EXPECT_THROW(IPv4BytesToText(TIdBytes{1, 2, 3}, 0), EIdException);
}

TEST(IPAddressText, AddressObjects) {
  auto v4 = TIdIPAddress::MakeAddressObject(u"10.0.0.1");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->AddrType(), Id_IPv4);
  EXPECT_EQ(v4->IPAddress(), u"10.0.0.1");
  EXPECT_EQ(v4->IPv6AsString(), u"");
  EXPECT_EQ(v4->HToNBytes(), (TIdBytes{10, 0, 0, 1}));
  auto v6 = TIdIPAddress::MakeAddressObject(u"::1");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->AddrType(), Id_IPv6);
  EXPECT_EQ(v6->IPAddress(), u"0000:0000:0000:0000:0000:0000:0000:0001");
  EXPECT_EQ(v6->HToNBytes().size(), 16u);
  EXPECT_EQ(v6->HToNBytes()[15], 1);
  EXPECT_FALSE(TIdIPAddress::MakeAddressObject(u"host.example"));
  EXPECT_FALSE(TIdIPAddress::MakeAddressObject(u"::1", Id_IPv4));
  EXPECT_TRUE(TIdIPAddress::MakeAddressObject(u"127.1", Id_IPv4));

  bool err = true;
  EXPECT_EQ(v4->CompareAddress(u"10.0.0.2", err), -1);
  EXPECT_FALSE(err);
  // The comparison is by number: 10 is above 9, though as text "10" sorts before "9".
  EXPECT_EQ(v4->CompareAddress(u"9.255.255.255", err), 1);
  EXPECT_EQ(v4->CompareAddress(u"10.0.0.1", err), 0);
  // Across the two families the result is 0 with the error flag set, so a caller must look at the
  // flag before taking 0 as equal.
  EXPECT_EQ(v4->CompareAddress(u"::1", err), 0);
  EXPECT_TRUE(err);
  EXPECT_EQ(v6->CompareAddress(u"::2", err), -1);
  EXPECT_EQ(v6->CompareAddress(u"::", err), 1);
  EXPECT_FALSE(err);

  // Sixteen bytes at index 2 end at 18 and fit in the 20; at index 5 they would need 21, so that
  // read raises.
  TIdBytes raw(20, 0);
  WriteIPv6At(v6->IPv6, raw, 2);
  EXPECT_EQ(ReadIPv6At(raw, 2), v6->IPv6);
  EXPECT_THROW(ReadIPv6At(raw, 5), EIdException);
}

}  // namespace
}  // namespace vlk
