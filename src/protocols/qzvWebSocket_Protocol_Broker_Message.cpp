#include "qzvWebSocket_Protocol_Broker_Message.h"

#include <cstdio>

#include "qzvBase_Exceptions.h"
#include "qzvBase_Helpers.h"
#include "qzvWebSocket_Helpers.h"
#include "qzvWebSocket_Messages.h"

namespace qzv {

namespace {

// The byte offset in text after its first units UTF-16 code units, or npos when the text is
// shorter. A character above U+FFFF takes two units; an invalid byte counts as one.
size_t OffsetOfUnits(std::string_view text, size_t units) {
  size_t pos = 0;
  size_t counted = 0;
  while (counted < units) {
    if (pos >= text.size()) return std::string_view::npos;
    uint32_t cp;
    size_t len = DecodeUTF8(text, pos, cp);
    const size_t takes = len != 0 && cp >= 0x10000 ? 2 : 1;
    if (len == 0) len = 1;
    if (counted + takes > units) return std::string_view::npos;  // would split a surrogate pair
    pos += len;
    counted += takes;
  }
  return pos;
}

}  // namespace

std::string TqzvWSBrokerMessage::Write() const {
  const size_t n = UTF16Length(FID);
  if (n > 999) throw TqzvWSException(msg::kBrokerNameTooLong);
  char digits[4];
  std::snprintf(digits, sizeof digits, "%.3u", static_cast<unsigned>(n));
  std::string out;
  out.reserve(3 + FID.size() + FText.size());
  out.append(digits, 3);
  out += FID;
  out += FText;
  return out;
}

void TqzvWSBrokerMessage::Read(std::string_view aText) {
  const std::string_view head = aText.substr(0, 3);
  size_t n = 0;
  bool digits = head.size() == 3;
  for (char c : head) {
    if (c < '0' || c > '9') digits = false;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  if (!digits) throw EConvertError(FormatMessage(msg::kNotValidInteger, std::string(head)));
  const std::string_view rest = aText.substr(3);
  const size_t end = OffsetOfUnits(rest, n);
  if (end == std::string_view::npos) throw TqzvWSException(msg::kBrokerNameTruncated);
  FID.assign(rest.substr(0, end));
  FText.assign(rest.substr(end));
}

void TqzvWSBrokerBinary::Write(std::string& aStream) const {
  WriteLengthPrefixedText(FID, aStream);
}

void TqzvWSBrokerBinary::Read(std::string& aStream) {
  FID = ReadLengthPrefixedText(aStream);
}

}  // namespace qzv
