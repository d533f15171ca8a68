/*
 * Provides the text, encoding, digest and process helpers: UTF-8 decoding and checking, Latin-1
 * and UTF-16 length conversions, ASCII case-insensitive comparisons, integer parsing, Base64, hex
 * and JSON escaping, OpenSSL digests, HMAC and random bytes, and small process utilities.
 * DecodeUTF8 is the shared core: it returns the length of one well-formed sequence or 0. Each
 * converter turns a 0 into its own substitute (U+FFFD, '?', or one UTF-16 unit) and moves on by
 * one byte. Text that does not parse raises EConvertError, and a failing OpenSSL call raises
 * TqzvWSException. The only shared mutable state is the TLS library path, kept under its own
 * mutex.
 */
#include "qzvBase_Helpers.h"

#include <fnmatch.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "qzvBase_Exceptions.h"
#include "qzvWebSocket_Messages.h"

namespace qzv {

// Returns the length (1 to 4) of the well-formed sequence at i and its code point in cp, or 0 for
// a bad lead byte, a truncated or broken sequence, an overlong form, a surrogate or a value above
// 0x10FFFF. For example, C3 A9 gives cp = (0x03 << 6) | 0x29 = 0xE9 with length 2. REQUIRES: i <
// s.size().
size_t DecodeUTF8(std::string_view s, size_t i, uint32_t& cp) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  uint32_t min;
  // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The min check rejects overlong forms that pass the lead-byte ranges: E0 80 80 decodes to 0,
  // which is below 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

namespace {

char LowerASCII(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
char UpperASCII(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

[[noreturn]] void RaiseNotInteger(std::string_view text) {
  throw EConvertError(FormatMessage(msg::kNotValidInteger, text));
}

TBytes Digest(const EVP_MD* md, std::span<const uint8_t> bytes, const char* notAvailable) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (md == nullptr || EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr) != 1)
    throw TqzvWSException(notAvailable);
  return TBytes(out, out + len);
}

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// ---- text and bytes ----

void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

TBytes TextToUTF8Bytes(std::string_view text) {
  return TBytes(text.begin(), text.end());
}

// Well-formed sequences are copied unchanged. Each byte that does not start one becomes one
// U+FFFD, so a broken three-byte sequence of three bytes yields up to three replacement
// characters.
std::string UTF8BytesToText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    uint32_t cp;
    const size_t len = DecodeUTF8(bytes, i, cp);
    if (len == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string UTF8BytesToText(std::span<const uint8_t> bytes) {
  return UTF8BytesToText(AsText(bytes));
}

std::string BufferToUTF8Text(const void* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return {};
  return UTF8BytesToText(std::string_view(static_cast<const char*>(buffer), size));
}

// A stricter twin of DecodeUTF8 that checks the allowed second-byte range for each lead byte
// instead of decoding. E0 needs A0..BF (no overlongs), ED needs 80..9F (no surrogates), F0 needs
// 90..BF and F4 needs 80..8F (nothing above 0x10FFFF). An empty text is valid.
bool IsValidUTF8Text(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    // ASCII runs eight octets at a time.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      // A word with no high bit set in any of its eight bytes is pure ASCII. Otherwise the scan
      // drops to one byte at a time from the start of that word.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Bounds-checked: a sequence cut off by the end of the text fails here rather than reading
    // past n.
    auto cont = [&](size_t at, uint8_t lo, uint8_t hi) {
      return at < n && p[at] >= lo && p[at] <= hi;
    };
    if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(i + 1, 0x80, 0xBF)) return false;
      i += 2;
    } else if (c == 0xE0) {
      if (!cont(i + 1, 0xA0, 0xBF) || !cont(i + 2, 0x80, 0xBF)) return false;
      i += 3;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      if (!cont(i + 1, 0x80, 0xBF) || !cont(i + 2, 0x80, 0xBF)) return false;
      i += 3;
    } else if (c == 0xED) {
      if (!cont(i + 1, 0x80, 0x9F) || !cont(i + 2, 0x80, 0xBF)) return false;
      i += 3;
    } else if (c == 0xF0) {
      if (!cont(i + 1, 0x90, 0xBF) || !cont(i + 2, 0x80, 0xBF) || !cont(i + 3, 0x80, 0xBF))
        return false;
      i += 4;
    } else if (c >= 0xF1 && c <= 0xF3) {
      if (!cont(i + 1, 0x80, 0xBF) || !cont(i + 2, 0x80, 0xBF) || !cont(i + 3, 0x80, 0xBF))
        return false;
      i += 4;
    } else if (c == 0xF4) {
      if (!cont(i + 1, 0x80, 0x8F) || !cont(i + 2, 0x80, 0xBF) || !cont(i + 3, 0x80, 0xBF))
        return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

size_t ValidUTF8SequenceLength(std::string_view text, size_t i) {
  if (i >= text.size()) return 0;
  uint32_t cp;
  return DecodeUTF8(text, i, cp);
}

// Counts the UTF-16 code units the text would need. Code points at or above 0x10000 take a
// surrogate pair: F0 9F 98 80 (U+1F600) counts 2. An invalid byte counts 1, matching the single
// U+FFFD that UTF8BytesToText puts in its place.
size_t UTF16Length(std::string_view text) {
  size_t units = 0, i = 0;
  while (i < text.size()) {
    // ASCII runs eight octets at a time: one unit each.
    while (i + 8 <= text.size()) {
      uint64_t w;
      std::memcpy(&w, text.data() + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
      units += 8;
    }
    if (i >= text.size()) break;
    uint32_t cp;
    const size_t len = DecodeUTF8(text, i, cp);
    if (len == 0) {
      ++units;
      ++i;
    } else {
      units += cp >= 0x10000 ? 2 : 1;
      i += len;
    }
  }
  return units;
}

// Maps each code point up to 0xFF to the byte of the same value (Latin-1), and anything larger or
// invalid to '?'. For example, "é" (C3 A9) becomes the single byte E9.
std::string TextToAnsiBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    uint32_t cp;
    const size_t len = DecodeUTF8(text, i, cp);
    if (len == 0) {
      out += '?';
      ++i;
    } else {
      out += cp <= 0xFF ? static_cast<char>(cp) : '?';
      i += len;
    }
  }
  return out;
}

// The inverse of TextToAnsiBytes: each byte is taken as a code point 0..255, so E9 becomes C3 A9
// again. Any byte string converts without failure.
std::string AnsiBytesToText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) AppendUTF8(out, static_cast<uint8_t>(c));
  return out;
}

void AppendBytes(TBytes& dest, std::span<const uint8_t> src) {
  if (src.empty()) return;
  dest.insert(dest.end(), src.begin(), src.end());
}

// memmove, so src and dest may overlap. A zero or negative count does nothing.
void CopyBytes(const void* src, void* dest, std::ptrdiff_t count) {
  if (count <= 0) return;
  std::memmove(dest, src, static_cast<size_t>(count));
}

// Replaces non-overlapping matches from left to right: "aaa" with from "aa" gives to + "a". An
// empty from would match everywhere, so the text is returned unchanged.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// Only A..Z are folded, so bytes of non-ASCII letters must match exactly.
bool ContainsTextIgnoreCase(std::string_view text, std::string_view sub) {
  if (sub.empty()) return true;
  if (sub.size() > text.size()) return false;
  return std::search(text.begin(), text.end(), sub.begin(), sub.end(),
                     [](char a, char b) { return LowerASCII(a) == LowerASCII(b); }) != text.end();
}

bool StartsTextIgnoreCase(std::string_view text, std::string_view prefix) {
  return prefix.size() <= text.size() && SameTextIgnoreCase(text.substr(0, prefix.size()), prefix);
}

bool SameTextIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  return true;
}

std::string LowerCaseASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

std::string UpperCaseASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = UpperASCII(c);
  return out;
}

// Strips every byte up to 0x20 (spaces and control characters) from both ends. The uint8_t cast
// keeps bytes of 0x80 and above from counting as whitespace. The result views the caller's text.
std::string_view TrimText(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && static_cast<uint8_t>(text[b]) <= ' ') ++b;
  while (e > b && static_cast<uint8_t>(text[e - 1]) <= ' ') --e;
  return text.substr(b, e - b);
}

bool MatchesWildcard(std::string_view text, std::string_view mask) {
  // fnmatch works on C strings: a NUL inside either would cut it short, so such a text can
  // only match a mask that accounts for every byte, which a C string cannot: no match.
  if (text.find('\0') != std::string_view::npos || mask.find('\0') != std::string_view::npos)
    return false;
  const std::string t(text), m(mask);
  // FNM_CASEFOLD makes the match case-insensitive. FNM_NOESCAPE makes a backslash in the mask a
  // literal character.
  return ::fnmatch(m.c_str(), t.c_str(), FNM_CASEFOLD | FNM_NOESCAPE) == 0;
}

// Accepts optional surrounding whitespace, one leading '+' or '-', and decimal digits only.
// std::from_chars does not take '+', so one is stripped here first; "+-5" and "++5" are then
// refused explicitly. Overflow, trailing text and an empty text raise EConvertError with the
// untrimmed text.
int64_t StrToInt64(std::string_view text) {
  const std::string_view t = TrimText(text);
  std::string_view digits = t;
  if (!digits.empty() && digits[0] == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits[0] == '-') RaiseNotInteger(text);
  }
  int64_t value = 0;
  if (digits.empty() || digits[0] == '+') RaiseNotInteger(text);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) RaiseNotInteger(text);
  return value;
}

int64_t StrToInt64Def(std::string_view text, int64_t def) {
  try {
    return StrToInt64(text);
  } catch (const EConvertError&) {
    return def;
  }
}

// An empty header value means "no length" (-1). A non-empty value that is not an integer raises
// EConvertError rather than falling back to -1.
int64_t ContentLengthOrMinusOne(std::string_view value) {
  if (value.empty()) return -1;
  return StrToInt64(value);
}

// ---- encodings ----

std::string EncodeBase64Bytes(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // writes. For 5 bytes that is 4*2+1 = 9, and the result is resized to the 8 characters returned.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string EncodeBase64Text(std::string_view text, bool useUTF8) {
  if (useUTF8) return EncodeBase64Bytes(AsBytes(text));
  const std::string ansi = TextToAnsiBytes(text);
  return EncodeBase64Bytes(AsBytes(ansi));
}

// Ignores ASCII whitespace, refuses any character outside the alphabet or after the first '=', and
// allows at most two '='. Unpadded input is padded to a multiple of four, except when one
// character is left over, which cannot encode a byte.
TBytes DecodeBase64Bytes(std::string_view text) {
  // Checked here, decoded by OpenSSL: EVP_DecodeBlock itself accepts misplaced padding.
  std::string clean;
  clean.reserve(text.size() + 2);
  size_t padding = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++padding;
      clean += c;
      continue;
    }
    if (padding > 0 || std::strchr(kBase64Alphabet, c) == nullptr || c == '\0')
      throw EConvertError(msg::kInvalidBase64);
    clean += c;
  }
  if (padding > 2) throw EConvertError(msg::kInvalidBase64);
  if (padding == 0) {
    if (clean.size() % 4 == 1) throw EConvertError(msg::kInvalidBase64);
    while (clean.size() % 4 != 0) {
      clean += '=';
      ++padding;
    }
  } else if (clean.size() % 4 != 0) {
    throw EConvertError(msg::kInvalidBase64);
  }
  if (clean.empty()) return {};
  // EVP_DecodeBlock counts the padding positions as zero bytes in its result, which is why padding
  // is subtracted afterwards. For "QQ", padded to "QQ==", it returns 3 and the result keeps 3 - 2
  // = 1 byte.
  TBytes out(clean.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()),
                                static_cast<int>(clean.size()));
  if (n < 0 || static_cast<size_t>(n) < padding) throw EConvertError(msg::kInvalidBase64);
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

std::string DecodeBase64Text(std::string_view text) {
  const TBytes bytes = DecodeBase64Bytes(text);
  return AnsiBytesToText(AsText(bytes));
}

std::string EncodeBase64URLBytes(std::span<const uint8_t> bytes) {
  std::string s = EncodeBase64Bytes(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return s;
}

// '+' and '/' belong to the standard alphabet, not the URL one, so they are refused rather than
// accepted silently. Missing padding is restored by DecodeBase64Bytes.
TBytes DecodeBase64URLBytes(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    else if (c == '+' || c == '/')
      throw EConvertError(msg::kInvalidBase64);
  }
  return DecodeBase64Bytes(s);
}

std::string BytesToHex(std::span<const uint8_t> bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Reads two digits per byte, in either case. An odd trailing digit is ignored: "ABC" gives the
// single byte 0xAB. A bad pair raises the integer-conversion error for that pair with a "$"
// prefix.
TBytes HexToBytes(std::string_view hex) {
  TBytes out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) RaiseNotInteger("$" + std::string(hex.substr(i, 2)));
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::string HexToText(std::string_view hex) {
  const TBytes bytes = HexToBytes(hex);
  return AnsiBytesToText(AsText(bytes));
}

std::string HexToBase64(std::string_view hex) {
  return EncodeBase64Bytes(HexToBytes(hex));
}

// Appends the escaped form of the one character at i and returns how many input bytes it used, so
// callers step through the text with the return value. An invalid byte is written as U+FFFD.
size_t AppendJSONEscaped(std::string& out, std::string_view text, size_t i,
                         const TJSONEscapeRule& rule) {
  static const char digits[] = "0123456789ABCDEF";
  auto unit = [&](uint32_t u) {
    out += "\\u";
    out += digits[(u >> 12) & 15];
    out += digits[(u >> 8) & 15];
    out += digits[(u >> 4) & 15];
    out += digits[u & 15];
  };
  uint32_t cp;
  size_t len = DecodeUTF8(text, i, cp);
  if (len == 0) {
    cp = 0xFFFD;  // an invalid byte stands for the replacement character
    len = 1;
  }
  switch (cp) {
    case '\b':
      out += "\\b";
      return len;
    case '\t':
      out += "\\t";
      return len;
    case '\n':
      out += "\\n";
      return len;
    case '\f':
      out += "\\f";
      return len;
    case '\r':
      out += "\\r";
      return len;
    case '"':
      out += "\\\"";
      return len;
    case '\\':
      out += "\\\\";
      return len;
    case '/':
      out += rule.Slash ? "\\/" : "/";
      return len;
    default:
      break;
  }
  if (cp < 32 || (cp == 0x7F && rule.Delete)) {
    unit(cp);
  } else if (cp <= 0x7F || !rule.NonASCII) {
    AppendUTF8(out, cp);
  } else if (cp >= 0x10000) {
    const uint32_t v = cp - 0x10000;
    unit(0xD800 + (v >> 10));
    unit(0xDC00 + (v & 0x3FF));
  } else {
    unit(cp);
  }
  return len;
}

std::string EscapeJSONString(std::string_view text, const TJSONEscapeRule& rule) {
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) i += AppendJSONEscaped(out, text, i, rule);
  return out;
}

// Produces the local time as 17 digits, year to milliseconds with no separators. A moment before
// the epoch has a negative remainder, which is brought back into 0..999.
std::string TimeStampText(std::chrono::system_clock::time_point moment) {
  const std::time_t t = std::chrono::system_clock::to_time_t(moment);
  std::tm tm{};
  localtime_r(&t, &tm);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(moment.time_since_epoch()).count() %
      1000;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms < 0 ? ms + 1000 : ms));
  return buf;
}

// ---- digests and identifiers ----

TBytes HashSHA1Bytes(std::span<const uint8_t> b) {
  return Digest(EVP_sha1(), b, msg::kSHA1NotAvailable);
}
TBytes HashSHA256Bytes(std::span<const uint8_t> b) {
  return Digest(EVP_sha256(), b, msg::kSHA256NotAvailable);
}
TBytes HashSHA384Bytes(std::span<const uint8_t> b) {
  return Digest(EVP_sha384(), b, msg::kSHA384NotAvailable);
}
TBytes HashSHA512Bytes(std::span<const uint8_t> b) {
  return Digest(EVP_sha512(), b, msg::kSHA512NotAvailable);
}
TBytes HashMD5Bytes(std::span<const uint8_t> b) {
  return Digest(EVP_md5(), b, msg::kMD5NotAvailable);
}
TBytes HashSHA1Text(std::string_view t) {
  return HashSHA1Bytes(AsBytes(t));
}
TBytes HashSHA256Text(std::string_view t) {
  return HashSHA256Bytes(AsBytes(t));
}
TBytes HashSHA384Text(std::string_view t) {
  return HashSHA384Bytes(AsBytes(t));
}
TBytes HashSHA512Text(std::string_view t) {
  return HashSHA512Bytes(AsBytes(t));
}

std::string SHA1HexOfText(std::string_view text) {
  return BytesToHex(HashSHA1Text(text));
}

std::string MD5HexOfHex(std::string_view hex) {
  return BytesToHex(HashMD5Bytes(HexToBytes(hex)));
}

// The digest name is matched case-insensitively against SHA256, SHA384, SHA512, SHA1 and MD5. Any
// other name raises TqzvWSException.
TBytes HmacBytes(std::string_view digestName, std::span<const uint8_t> key,
                 std::span<const uint8_t> data) {
  const std::string name = UpperCaseASCII(digestName);
  const EVP_MD* md = name == "SHA256"   ? EVP_sha256()
                     : name == "SHA384" ? EVP_sha384()
                     : name == "SHA512" ? EVP_sha512()
                     : name == "SHA1"   ? EVP_sha1()
                     : name == "MD5"    ? EVP_md5()
                                        : nullptr;
  if (md == nullptr) throw TqzvWSException(name + " hashing is not available!");
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A non-null pointer is passed for an empty key or message, with its length still 0, so an empty
  // span's data pointer never reaches HMAC.
  static const uint8_t kEmpty = 0;
  if (HMAC(md, key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
           data.empty() ? &kEmpty : data.data(), data.size(), out, &len) == nullptr)
    throw TqzvWSException(name + " hashing is not available!");
  return TBytes(out, out + len);
}

TBytes RandomBytes(size_t count) {
  TBytes out(count);
  // The count is cast to int for RAND_bytes. A zero count returns an empty vector without calling
  // OpenSSL.
  if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1)
    throw TqzvWSException(msg::kRandomNotAvailable);
  return out;
}

// Returns the 16 random bytes as 32 uppercase hex digits with no dashes or braces.
std::string NewGuidText() {
  TBytes b = RandomBytes(16);
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return BytesToHex(b);
}

std::string UnixTimeText(std::chrono::system_clock::time_point moment) {
  // floor rather than truncation, so a moment before the epoch rounds down to the earlier second.
  const auto secs = std::chrono::floor<std::chrono::seconds>(moment.time_since_epoch());
  return std::to_string(secs.count());
}

// Milliseconds on the steady clock: suitable for measuring intervals, unaffected by wall-clock
// changes, and not a time of day.
uint64_t TickCount() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// ---- process and library ----

std::string ApplicationFolder() {
  char buf[4096];
  // readlink does not add a terminator, so the path is built from the returned length. On failure,
  // or a path without a slash, the result falls back to "./". A found folder keeps its trailing
  // slash.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "./";
  std::string path(buf, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

namespace {
std::mutex gTLSPathLock;
std::string gTLSPath;  // guarded by gTLSPathLock
}  // namespace

void SetTLSLibraryPath(const std::string& path) {
  std::lock_guard lk(gTLSPathLock);
  gTLSPath = path;
}

std::string TLSLibraryPath() {
  std::lock_guard lk(gTLSPathLock);
  return gTLSPath;
}

// Splits on commas, trims spaces and tabs from each item and drops empty items: " a, ,b" gives
// {"a", "b"}. The items view the caller's list, which must outlive them.
std::vector<std::string_view> SplitCommaList(std::string_view list) {
  std::vector<std::string_view> items;
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    std::string_view item = list.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) items.push_back(item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

namespace {
#if defined(__GLIBCXX__) && _GLIBCXX_USE_CXX11_ABI
// The standard library's own length setter (it also writes the terminator), reached through an
// explicit instantiation, where access checking does not apply to the names used.
void SetStringLength(std::string& s, size_t n);
template <void (std::string::*Setter)(size_t)>
struct StringLengthSetter {
  friend void SetStringLength(std::string& s, size_t n) { (s.*Setter)(n); }
};
template struct StringLengthSetter<&std::string::_M_set_length>;
#else
void SetStringLength(std::string& s, size_t n) {
  s.resize(n);
}
#endif
}  // namespace

// Extends s by n characters and returns a pointer to the first new one, for the caller to fill.
// When capacity is short it at least doubles it: size 10, capacity 15 and n = 10 reserve max(20,
// 30) = 30, keeping repeated appends amortised. A zero n only returns the end pointer.
char* GrowUninitialised(std::string& s, size_t n) {
  const size_t old = s.size();
  if (n == 0) return s.data() + old;
  if (s.capacity() - old < n) s.reserve(std::max(old + n, 2 * s.capacity()));
  SetStringLength(s, old + n);
  return s.data() + old;
}

namespace detail {
// Replaces each %s or %d, in order, with the next argument, whatever the letter. A '%' not
// followed by s or d is copied as is. Markers left over once the arguments run out stay in the
// text, and surplus arguments are dropped. "ZLib Error (%d)" with {"-3"} gives "ZLib Error (-3)".
std::string FormatMessageList(std::string_view pattern,
                              std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(pattern.size() + 32);
  auto next = args.begin();
  size_t from = 0;
  while (from < pattern.size()) {
    const size_t at = pattern.find('%', from);
    const bool marker = at != std::string_view::npos && at + 1 < pattern.size() &&
                        (pattern[at + 1] == 's' || pattern[at + 1] == 'd');
    if (!marker || next == args.end()) {
      // Copies through the '%' itself, or to the end when no '%' remains, and resumes after it. A
      // literal '%' therefore never re-enters the search.
      const size_t end = at == std::string_view::npos ? pattern.size() : at + 1;
      out.append(pattern.substr(from, end - from));
      from = end;
      continue;
    }
    out.append(pattern.substr(from, at - from));
    out.append(*next++);
    from = at + 2;
  }
  return out;
}
}  // namespace detail

}  // namespace qzv
