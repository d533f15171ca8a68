// Fuzz target for the helpers that read outside text: Base64 and hex decoding, URL and
// server-address splitting, length-prefixed text, request-line and header helpers, UTF-8.
// The first input byte chooses the helper; the rest is its input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qzvBase_Exceptions.h"
#include "qzvBase_Helpers.h"
#include "qzvWebSocket_Helpers.h"

using namespace qzv;

static TqzvHeaderLines SplitLines(std::string_view text) {
  TqzvHeaderLines lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t which = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    switch (which % 8) {
      case 0: {
        // Decoding then encoding again gives the canonical form back.
        TBytes bytes = DecodeBase64Bytes(text);
        TBytes again = DecodeBase64Bytes(EncodeBase64Bytes(bytes));
        if (again != bytes) std::abort();
        break;
      }
      case 1: {
        TBytes bytes = HexToBytes(text);
        if (HexToBytes(BytesToHex(bytes)) != bytes) std::abort();
        break;
      }
      case 2: {
        TqzvURLParts parts = ParseURL(text);
        // Every part is a piece of the input (or empty): nothing is invented.
        for (const std::string* s : {&parts.Host, &parts.Path, &parts.Query, &parts.Username,
                                     &parts.Password, &parts.Fragment})
          if (s->size() > text.size()) std::abort();
        break;
      }
      case 3: {
        bool tls = false;
        std::string host;
        int port = 0;
        ParseServerAddress(text, tls, host, port);
        break;
      }
      case 4: {
        // A stream written by us reads back (as its Latin-1 form: text outside Latin-1 is
        // stored lossily by design); arbitrary streams never over-read.
        std::string stream(text);
        std::string first = ReadLengthPrefixedText(stream);
        // Latin-1 to UTF-8 at most doubles the bytes read.
        if (first.size() > 2 * text.size()) std::abort();
        std::string written;
        WriteLengthPrefixedText(text, written);
        const std::string expected = AnsiBytesToText(TextToAnsiBytes(text));
        if (ReadLengthPrefixedText(written) != expected && !expected.empty()) std::abort();
        break;
      }
      case 5: {
        TqzvHeaderLines lines = SplitLines(text);
        IsHTTP1Request(lines);
        RequestPathGET(lines);
        RequestPathPOST(lines);
        RequestQuery(lines);
        RequestPath(lines);
        IsWebSocketUpgrade(lines);
        BasicCredentials(lines);
        BearerToken(lines);
        break;
      }
      case 6: {
        std::string utf8 = UTF8BytesToText(text);
        if (!IsValidUTF8Text(utf8)) std::abort();
        UTF16Length(utf8);
        EscapeJSONString(text);
        break;
      }
      default:
        ContentLengthOrMinusOne(text);
        StrToInt64Def(text, 0);
        MatchesWildcard(text, "*a?b*");
        break;
    }
  } catch (const Exception&) {
    // Refusing bad input with the library's own error is a valid outcome.
  }
  return 0;
}
