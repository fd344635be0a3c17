// Locale-independent message formatting in the classic runtime's style:
//   %[index:][-][width][.precision]type   with types d u x X s f e g n %
// Width pads on the left (or right with "-"); for d/u/x the precision is the
// minimum number of digits ("%.2d" -> "05"); "%2d" pads with blanks.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <variant>

#include "platform/rtl/Strings.h"

namespace vlk {

class FormatArg {
 public:
  template <typename T,
            std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool>, int> = 0>
  FormatArg(T v) : FValue(static_cast<int64_t>(v)) {}
  template <typename T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool> &&
                                             !std::is_same_v<T, char16_t>,
                                         int> = 0>
  FormatArg(T v) : FValue(static_cast<uint64_t>(v)) {}
  FormatArg(bool v) : FValue(static_cast<int64_t>(v ? 1 : 0)) {}
  FormatArg(double v) : FValue(v) {}
  FormatArg(char16_t c) : FValue(String(1, c)) {}
  FormatArg(const String& s) : FValue(s) {}
  FormatArg(StringView s) : FValue(String(s)) {}
  FormatArg(const char16_t* s) : FValue(String(s ? s : u"")) {}

  const std::variant<int64_t, uint64_t, double, String>& Value() const { return FValue; }

 private:
  std::variant<int64_t, uint64_t, double, String> FValue;
};

// Raises EConvertError "Format '%s' invalid or incompatible with argument" on a
// bad directive or a missing/mistyped argument.
String Format(StringView format, std::initializer_list<FormatArg> args);

// Fixed-point text of a double with the given number of decimals and "." as
// separator, whatever the user's locale.
String FloatToStrF(double value, int decimals);

}  // namespace vlk
