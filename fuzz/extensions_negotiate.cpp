// Arbitrary bytes as extension headers and compressed payloads. Octet 0 chooses the role and
// the settings; up to the first NUL is the Sec-WebSocket-Extensions value (an offer for a
// server, an answer for a client); the rest is a received compressed message, inflated under a
// small bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qzvBase_Exceptions.h"
#include "qzvWebSocket_Extensions.h"

using namespace qzv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t nul = rest.find('\0');
  const std::string_view header = rest.substr(0, nul);
  std::string payload(nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1));

  TqzvWSExtensions e;
  e.SetMode((flags & 1) ? TwsApplicationMode::appServer : TwsApplicationMode::appClient);
  e.PerMessage_Deflate().SetEnabled(true);
  e.DeflateFrame().SetEnabled((flags & 2) != 0);
  e.PerMessage_Deflate().SetClientMaxWindowBits(8 + (flags >> 4) % 8);
  e.SetMaxMessageSize(65536);
  try {
    e.DecodeExtensions(header);
  } catch (const Exception&) {
    return 0;  // an answer a client refuses
  }
  if (e.GetList().size() > 1) std::abort();  // one compression extension at most
  if (!e.ExtensionNegotiated()) return 0;
  try {
    e.DecodeHeader(0xC1);
    e.ReadStream(payload);
    if (payload.size() > 65536) std::abort();
    std::string again = payload;
    e.WriteStream(again);
  } catch (const EqzvInflateTooBig&) {
  } catch (const EqzvZLibError&) {
  }
  return 0;
}
