// Arbitrary bytes as a client's first request to the server. Octet 0 chooses how the rest is
// cut into reads. The bytes go through the header-block reader; a complete block through the
// request checks, the subprotocol choice, the origin rules, the answer and, for the legacy
// draft, the challenge.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qzvBase_Exceptions.h"
#include "qzvWebSocket_Handshake.h"
#include "qzvWebSocket_Server_Handshake.h"

using namespace qzv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint32_t chunkSeed = data[0] | 1u;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  TqzvWSHandshakeReader reader(4096);
  size_t used = 0;
  try {
    while (!rest.empty() && !reader.Complete()) {
      chunkSeed = chunkSeed * 1103515245u + 12345u;
      std::string_view piece =
          rest.substr(0, std::min<size_t>(rest.size(), 1 + ((chunkSeed >> 16) % 64)));
      const size_t took = reader.Feed(piece);
      if (took > piece.size() || (took < piece.size() && !reader.Complete())) std::abort();
      used += took;
      rest.remove_prefix(took);
      if (reader.Complete()) break;
    }
  } catch (const TqzvWSException&) {
    return 0;  // block too large
  }
  if (used > 4096) std::abort();
  if (!reader.Complete()) return 0;  // never judged on a partial block
  const TqzvWSHandShakeServer hs(reader.Lines(), rest);
  if (hs.Refusal().Status != 0) {
    if (RefusalText(hs.Refusal()).rfind("HTTP/1.1 4", 0) != 0) std::abort();
    return 0;
  }
  try {
    const std::string protocol = SelectServerProtocol(hs.FProtocols, "chat, stomp");
    CheckOriginAllowed(hs.FOrigin, "http://*.example.com");
    OriginMatchesHost(hs.FOrigin, hs.FHost);
    const auto lines = BuildServerResponse(hs, protocol, {});
    const std::string challenge = HixieChallenge(hs);
    if (hs.Specification() == TwsSpecification::spHixie76 && challenge.size() != 16) std::abort();
    ServerResponseText(lines, challenge);
  } catch (const TqzvWSException&) {
  }
  return 0;
}
