// Free helpers every layer uses: bytes and text, encodings, digests, identifiers, ticks,
// process facts and object disposal. None of them keeps state between calls, and every one
// may be called from any thread.
//
// Text in memory is UTF-8 std::string. Where a conversion names the "ANSI" code page, that is
// Latin-1 here: a character above U+00FF becomes '?' on the way to ANSI bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qzvWebSocket_Messages.h"

namespace qzv {

// A growable byte array.
using TBytes = std::vector<uint8_t>;

// ---- object lifetime ----

// Takes the object out of the reference (it reads null from then on), then destroys it.
// A null reference is a no-op. (Threads are disposed of with DisposeThread instead.)
template <class T>
void DisposeObject(std::unique_ptr<T>& ref) {
  std::unique_ptr<T> taken(std::move(ref));
  ref = nullptr;
  taken.reset();
}
template <class T>
void DisposeObject(T*& ref) {
  T* taken = ref;
  ref = nullptr;
  delete taken;
}
// As DisposeObject; an error escaping the destruction is swallowed. (C++ destructors are
// noexcept, so this only matters for types that opt out of that.)
template <class T>
void DisposeObjectQuietly(std::unique_ptr<T>& ref) {
  try {
    DisposeObject(ref);
  } catch (...) {
  }
}
template <class T>
void DisposeObjectQuietly(T*& ref) {
  try {
    DisposeObject(ref);
  } catch (...) {
  }
}

// ---- text and bytes ----

// Views a byte string as bytes and back (no conversion).
inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Grows s by n characters and returns where they start. Their values are unspecified: for a
// caller that writes all n right away (a receive, a masked copy), so the room is not filled
// with zeros first. Capacity grows geometrically, as with append.
char* GrowUninitialised(std::string& s, size_t n);

// UTF-8 bytes of the text, no byte-order mark (the text already is UTF-8: a copy).
TBytes TextToUTF8Bytes(std::string_view text);
// Decodes the bytes as UTF-8: a valid sequence is copied, every invalid or truncated sequence
// becomes U+FFFD, so the result is always valid UTF-8.
std::string UTF8BytesToText(std::span<const uint8_t> bytes);
std::string UTF8BytesToText(std::string_view bytes);
// As UTF8BytesToText over the first size bytes of a buffer.
std::string BufferToUTF8Text(const void* buffer, size_t size);
// Decodes the UTF-8 sequence at s[i] (i < s.size()): its length (1 to 4) and code point, or 0
// when no well-formed sequence (no overlong, no surrogate, at most U+10FFFF) starts there. The
// one walker over UTF-8 of the stack: everything below and the JSON reader build on it.
size_t DecodeUTF8(std::string_view s, size_t i, uint32_t& cp);
// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool IsValidUTF8Text(std::string_view bytes) noexcept;
// Length (1 to 4) of the well-formed UTF-8 sequence at text[i], or 0 when none starts there.
size_t ValidUTF8SequenceLength(std::string_view text, size_t i);
// Number of UTF-16 code units the UTF-8 text takes (invalid bytes count one unit each).
size_t UTF16Length(std::string_view text);
// Appends the code point cp (at most U+10FFFF; the caller maps surrogates) as UTF-8.
void AppendUTF8(std::string& out, uint32_t cp);

// Latin-1 ("ANSI") bytes of a UTF-8 text; characters above U+00FF (and invalid bytes) give '?'.
std::string TextToAnsiBytes(std::string_view text);
// Latin-1 bytes to UTF-8 text: byte value n becomes character U+00nn.
std::string AnsiBytesToText(std::string_view bytes);

// Grows dest by src (an empty src leaves dest untouched).
void AppendBytes(TBytes& dest, std::span<const uint8_t> src);
// Raw copy of count bytes; nothing happens when count <= 0.
void CopyBytes(const void* src, void* dest, std::ptrdiff_t count);

// Replaces every occurrence of from (case-sensitive). An empty from changes nothing.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);
// ASCII case-insensitive substring and prefix tests.
bool ContainsTextIgnoreCase(std::string_view text, std::string_view sub);
bool StartsTextIgnoreCase(std::string_view text, std::string_view prefix);
bool SameTextIgnoreCase(std::string_view a, std::string_view b);
std::string LowerCaseASCII(std::string_view text);
std::string UpperCaseASCII(std::string_view text);
// Strips leading and trailing characters <= ' ' (the platform's Trim).
std::string_view TrimText(std::string_view text);
// The items of a comma list (RFC 7230 list syntax): split at ",", each trimmed of blanks and
// tabs, empty items left out.
std::vector<std::string_view> SplitCommaList(std::string_view list);

// Whole-text mask match, case-insensitive (ASCII): "*" any run (also empty), "?" one byte,
// "[set]" / "[!set]" one byte of / not of a set with ranges. Backslash is an ordinary character.
bool MatchesWildcard(std::string_view text, std::string_view mask);

// Parses a decimal 64-bit integer (optional sign, surrounding blanks allowed); an empty value
// gives -1. Raises EConvertError when the text is not a number.
int64_t ContentLengthOrMinusOne(std::string_view value);
// Parses a decimal integer; Raises EConvertError "'<text>' is not a valid integer value".
int64_t StrToInt64(std::string_view text);
// Parses a decimal integer; returns def when the text is not a number.
int64_t StrToInt64Def(std::string_view text, int64_t def);

// ---- encodings ----

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks) of the bytes.
std::string EncodeBase64Bytes(std::span<const uint8_t> bytes);
// Base64 of the text's bytes: UTF-8 when useUTF8, else Latin-1 ("ANSI").
std::string EncodeBase64Text(std::string_view text, bool useUTF8);
// Standard Base64 decoding to bytes. Blanks and line breaks are skipped; missing final padding
// is accepted. Raises EConvertError (msg::kInvalidBase64) for a character outside the alphabet,
// misplaced padding, or a length that cannot be Base64.
TBytes DecodeBase64Bytes(std::string_view text);
// As DecodeBase64Bytes; every byte becomes one character of the same code (Latin-1 to UTF-8).
std::string DecodeBase64Text(std::string_view text);
// Same alphabet with "-" and "_" and no padding (RFC 4648 section 5), used by tokens.
std::string EncodeBase64URLBytes(std::span<const uint8_t> bytes);
TBytes DecodeBase64URLBytes(std::string_view text);

// Uppercase hexadecimal of the bytes, two digits per byte.
std::string BytesToHex(std::span<const uint8_t> bytes);
// Two characters per byte; a trailing odd character is ignored; a pair that is not hexadecimal
// raises EConvertError "'$xy' is not a valid integer value".
TBytes HexToBytes(std::string_view hex);
// As HexToBytes; every byte becomes one character of the same code (Latin-1 to UTF-8).
std::string HexToText(std::string_view hex);
// Standard Base64 of HexToBytes(hex): 16 bytes give 24 characters ending "==", 20 bytes 28
// ending "=".
std::string HexToBase64(std::string_view hex);

// How a JSON string body is escaped. Always: \b \t \n \f \r, \" \\, every other character below
// 32 as \uXXXX (uppercase hex), an invalid UTF-8 byte as U+FFFD. The rest by the rule.
struct TJSONEscapeRule {
  bool Slash = true;     // '/' as \/ (the JSON writer's and the token texts' form)
  bool NonASCII = true;  // every character above U+007F as \uXXXX of its UTF-16 code unit(s);
                         // false: kept as UTF-8 (the console's lines)
  bool Delete = true;    // U+007F as \u007F
};
// Appends the character at text[i] (i < text.size()) escaped by the rule; returns the bytes of
// text it took.
size_t AppendJSONEscaped(std::string& out, std::string_view text, size_t i,
                         const TJSONEscapeRule& rule = {});
// The whole text escaped by the rule.
std::string EscapeJSONString(std::string_view text, const TJSONEscapeRule& rule = {});

// The moment in local time as yyyymmddhhnnsszzz (the heartbeat and ping payloads' stamp).
std::string TimeStampText(std::chrono::system_clock::time_point moment);

// ---- digests and identifiers ----

// Digests through OpenSSL EVP. A digest that OpenSSL refuses raises TqzvWSException with
// "SHA256 hashing is not available!" and the like (there is no second implementation).
TBytes HashSHA1Bytes(std::span<const uint8_t> bytes);
TBytes HashSHA256Bytes(std::span<const uint8_t> bytes);
TBytes HashSHA384Bytes(std::span<const uint8_t> bytes);
TBytes HashSHA512Bytes(std::span<const uint8_t> bytes);
TBytes HashMD5Bytes(std::span<const uint8_t> bytes);
// Digests over the UTF-8 bytes of the text.
TBytes HashSHA1Text(std::string_view text);
TBytes HashSHA256Text(std::string_view text);
TBytes HashSHA384Text(std::string_view text);
TBytes HashSHA512Text(std::string_view text);
// Uppercase hexadecimal SHA-1 of the text's bytes (the accept-key step).
std::string SHA1HexOfText(std::string_view text);
// MD5 of HexToBytes(hex), as uppercase hexadecimal.
std::string MD5HexOfHex(std::string_view hex);
// HMAC over the bytes with the key; digestName is "SHA256", "SHA384", "SHA512", "SHA1" or
// "MD5". Raises TqzvWSException for an unknown digest.
TBytes HmacBytes(std::string_view digestName, std::span<const uint8_t> key,
                 std::span<const uint8_t> data);

// count bytes from the operating system's secure generator (OpenSSL RAND_bytes).
TBytes RandomBytes(size_t count);
// A fresh random (version 4) GUID as 32 uppercase hexadecimal characters, no braces or dashes.
std::string NewGuidText();

// Decimal seconds since 1970-01-01 UTC.
std::string UnixTimeText(std::chrono::system_clock::time_point moment);

// Milliseconds of a 64-bit monotonic counter.
uint64_t TickCount();
// newTick - oldTick modulo 2^64: a wrapped counter still gives the elapsed milliseconds.
constexpr uint64_t TickDiff(uint64_t oldTick, uint64_t newTick) {
  return newTick - oldTick;
}

// ---- process and library ----

// Folder of the running executable, with a trailing "/".
std::string ApplicationFolder();
// Remembers the folder in which the TLS libraries are to be found. OpenSSL is linked into the
// program here, so the path is only kept (TLSLibraryPath) for diagnostics.
void SetTLSLibraryPath(const std::string& path);
std::string TLSLibraryPath();

}  // namespace qzv
