// Who may sign the programs the updater starts, written as text: a
// distinguished name ("CN=VLK Yazilim,O=VLK Yazilim A.S.,C=TR") whose every
// attribute must appear in the signer's subject with exactly that value, and
// SHA-256 pins of the signer's certificate or of its public key. Plain text
// work, shared by the signature checks of every platform and by the
// configuration that stores these texts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/rtl/Strings.h"

namespace vlk {

struct TNameAttribute {
  String Type;  // upper-case short name ("CN", "O", "EMAILADDRESS") or a dotted OID
  String Value;
  bool operator==(const TNameAttribute&) const = default;
};

// Upper-case short name for an attribute type: long names and their short
// names map to one spelling ("commonName" and "cn" to "CN"); a dotted OID
// stays as it is; anything else is upper-cased.
String CanonicalAttributeType(const String& Type);

// The canonical type of a subject attribute given by its object identifier
// ("2.5.4.3" is "CN", "1.2.840.113549.1.9.1" is "EMAILADDRESS"), the same on
// every host; the dotted text itself for types without a name here.
String AttributeTypeForOid(const std::string& DottedOid);

// An attribute value read from a certificate (UTF-8) as text for the match.
// A value with an embedded NUL could pass one name off as another: it
// becomes one that matches nothing.
String SubjectValueText(const std::string& Utf8);

// Parses "Type=value" pairs separated by commas (or semicolons); spaces around
// either side are dropped, a backslash takes the next character literally
// ("\,", "\\") and a value may be quoted. Nothing when the text is empty, a
// pair has no "=", a type is empty or not a name or OID, or a value is empty.
std::optional<std::vector<TNameAttribute>> ParseDistinguishedName(const String& Text);

// True when every attribute type given occurs in the subject with exactly the
// given values, no more and no fewer (two common names in a subject do not
// match one given common name). Types the expectation does not name are free.
bool SubjectMatches(const std::vector<TNameAttribute>& Expected, const std::vector<TNameAttribute>& Subject);

// The subject written back as "CN=...,O=..." for messages.
String FormatDistinguishedName(const std::vector<TNameAttribute>& Name);

// One or more SHA-256 fingerprints (64 hexadecimal digits each, colons and
// case ignored) separated by commas or spaces, as lower-case hex; nothing
// when any of them is malformed or none is given.
std::optional<std::vector<std::string>> ParsePins(const String& Text);

}  // namespace vlk
