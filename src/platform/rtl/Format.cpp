/*
 * Expands a format string in one left-to-right pass, copying plain text and replacing each %
 * directive with the text of an argument. A single argument position runs through the whole call:
 * directives and "*" sizes both advance it, and an explicit index moves it. Each directive is
 * parsed first, then converted according to its type letter, then padded to its width. Integers go
 * through Digits and floating-point values through FloatText, which FloatToStrF shares. A
 * malformed directive or an argument of the wrong kind ends in BadFormat, which throws, so no
 * partial result is returned.
 */
#include "platform/rtl/Format.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "platform/rtl/Exceptions.h"

namespace vlk {

namespace {

[[noreturn]] void BadFormat(StringView format) {
  String msg = u"Format '";
  msg += format;
  msg += u"' invalid or incompatible with argument";
  throw EConvertError(msg);
}

// Widening char by char is right only for ASCII, which is what to_chars produces.
String Ascii(const std::string& s) { return String(s.begin(), s.end()); }

// The loop tests at the end so that 0 still yields one digit.
String Digits(uint64_t v, int base, bool upper) {
  String r;
  do {
    r.insert(r.begin(), static_cast<Char>(HexDigit(v % static_cast<uint64_t>(base), upper)));
    v /= static_cast<uint64_t>(base);
  } while (v != 0);
  return r;
}

// std::to_chars never consults the C locale, so "." stays the separator even
// when the application has set LC_NUMERIC to a comma locale.
std::string FloatChars(double v, std::chars_format fmt, int prec) {
  // The largest double has 309 integer digits, which leaves room for about 200 decimals; text that
  // does not fit comes back empty.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, fmt, prec);
  if (r.ec != std::errc()) return std::string();
  std::string s(buf, r.ptr);
  for (auto& c : s)
    if (c == 'e') c = 'E';
  return s;
}

String FloatText(double v, char type, int prec) {
  if (std::isnan(v)) return u"NAN";
  if (std::isinf(v)) return v > 0 ? u"INF" : u"-INF";
  switch (type) {
    case 'f':
      return Ascii(FloatChars(v, std::chars_format::fixed, prec < 0 ? 2 : prec));
    case 'e':
      // The precision counts significant digits, while to_chars wants the digits after the point,
      // hence one less: precision 3 turns 1234.5 into 1.23E+03.
      return Ascii(FloatChars(v, std::chars_format::scientific, prec < 0 ? 14 : (prec > 0 ? prec - 1 : 0)));
    case 'n': {
      // Groups are counted on the absolute value so that a sign cannot shift them; 1234567.89 has
      // intEnd 7 and gets commas before positions 1 and 4, giving 1,234,567.89.
      std::string s = FloatChars(std::fabs(v), std::chars_format::fixed, prec < 0 ? 2 : prec);
      size_t dot = s.find('.');
      size_t intEnd = dot == std::string::npos ? s.size() : dot;
      std::string out;
      for (size_t i = 0; i < intEnd; ++i) {
        if (i > 0 && (intEnd - i) % 3 == 0) out.push_back(',');
        out.push_back(s[i]);
      }
      out += s.substr(intEnd);
      if (v < 0) out.insert(out.begin(), '-');
      return Ascii(out);
    }
    default:
      return Ascii(FloatChars(v, std::chars_format::general, prec < 0 ? 15 : prec));
  }
}

}  // namespace

String Format(StringView format, std::initializer_list<FormatArg> argList) {
  std::vector<const FormatArg*> args;
  for (const auto& a : argList) args.push_back(&a);
  String out;
  size_t next = 0;
  size_t i = 0;
  const size_t n = format.size();
  while (i < n) {
    Char c = format[i];
    if (c != u'%') {
      out.push_back(c);
      ++i;
      continue;
    }
    ++i;
    if (i >= n) BadFormat(format);
    if (format[i] == u'%') {
      out.push_back(u'%');
      ++i;
      continue;
    }
    // Optional "index:", "-", width, ".precision".
    auto readNumber = [&](int& value) -> bool {
      // A "*" takes its number from the next argument, which must be an integer and comes before
      // the value to be printed.
      if (i < n && format[i] == u'*') {
        if (next >= args.size()) BadFormat(format);
        const auto& v = args[next++]->Value();
        if (const auto* p = std::get_if<int64_t>(&v))
          value = static_cast<int>(*p);
        else if (const auto* q = std::get_if<uint64_t>(&v))
          value = static_cast<int>(*q);
        else
          BadFormat(format);
        ++i;
        return true;
      }
      bool any = false;
      value = 0;
      while (i < n && format[i] >= u'0' && format[i] <= u'9') {
        value = value * 10 + (format[i] - u'0');
        // Checked after each digit, so value * 10 cannot overflow an int.
        if (value > 100000) BadFormat(format);
        ++i;
        any = true;
      }
      return any;
    };
    int num = 0;
    bool have = readNumber(num);
    // Only the ":" tells an index from a width: in "%1:5d" the 1 moves the argument position and 5
    // is read as the width, while in "%5d" the number already read is the width. Later directives
    // carry on from the new position.
    if (have && i < n && format[i] == u':') {
      next = static_cast<size_t>(num);
      ++i;
      have = false;
    }
    bool left = false;
    if (!have && i < n && format[i] == u'-') {
      left = true;
      ++i;
    }
    int width = -1;
    if (have || readNumber(num)) width = num;
    int prec = -1;
    if (i < n && format[i] == u'.') {
      ++i;
      if (!readNumber(prec)) prec = 0;
    }
    if (i >= n) BadFormat(format);
    const Char type = format[i++];
    // This also catches an explicit index beyond the argument list.
    if (next >= args.size()) BadFormat(format);
    const auto& v = args[next++]->Value();
    String text;
    switch (type) {
      case u'd':
      case u'D':
      case u'u':
      case u'U': {
        bool neg = false;
        uint64_t mag = 0;
        if (const auto* p = std::get_if<int64_t>(&v)) {
          int64_t x = *p;
          if (type == u'u' || type == u'U') {
            // Only the low 32 bits of a signed argument are printed, so -1 gives 4294967295.
            mag = static_cast<uint32_t>(x);
          } else {
            neg = x < 0;
            // Negating the lowest int64_t directly would overflow; adding 1 before and after the
            // negation avoids that.
            mag = neg ? static_cast<uint64_t>(-(x + 1)) + 1 : static_cast<uint64_t>(x);
          }
        } else if (const auto* q = std::get_if<uint64_t>(&v)) {
          mag = *q;
        } else {
          BadFormat(format);
        }
        text = Digits(mag, 10, false);
        // Zeros go in before the sign, which therefore does not count as a digit: -5 with "%.3d"
        // gives -005.
        if (prec > 0)
          while (static_cast<int>(text.size()) < prec) text.insert(text.begin(), u'0');
        if (neg) text.insert(text.begin(), u'-');
        break;
      }
      case u'x':
      case u'X': {
        uint64_t mag = 0;
        if (const auto* p = std::get_if<int64_t>(&v))
          mag = static_cast<uint64_t>(*p);
        else if (const auto* q = std::get_if<uint64_t>(&v))
          mag = *q;
        else
          BadFormat(format);
        // Signed arguments are held as 64 bits, so -1 prints sixteen F digits. Both x and X give
        // upper case.
        text = Digits(mag, 16, true);
        if (prec > 0)
          while (static_cast<int>(text.size()) < prec) text.insert(text.begin(), u'0');
        break;
      }
      case u's':
      case u'S': {
        const auto* p = std::get_if<String>(&v);
        if (!p) BadFormat(format);
        text = prec >= 0 && static_cast<size_t>(prec) < p->size() ? p->substr(0, static_cast<size_t>(prec)) : *p;
        break;
      }
      case u'f':
      case u'F':
      case u'e':
      case u'E':
      case u'g':
      case u'G':
      case u'n':
      case u'N': {
        double d = 0;
        if (const auto* p = std::get_if<double>(&v))
          d = *p;
        else if (const auto* q = std::get_if<int64_t>(&v))
          d = static_cast<double>(*q);
        else if (const auto* r = std::get_if<uint64_t>(&v))
          d = static_cast<double>(*r);
        else
          BadFormat(format);
        // Setting bit 0x20 turns the ASCII type letter to lower case, the only form FloatText
        // tests.
        text = FloatText(d, static_cast<char>(type | 0x20), prec);
        break;
      }
      default:
        BadFormat(format);
    }
    // Width is a minimum; longer text is never cut.
    if (width > 0 && static_cast<int>(text.size()) < width) {
      String pad(static_cast<size_t>(width) - text.size(), u' ');
      text = left ? text + pad : pad + text;
    }
    out += text;
  }
  return out;
}

String FloatToStrF(double value, int decimals) { return FloatText(value, 'f', decimals); }

}  // namespace vlk
