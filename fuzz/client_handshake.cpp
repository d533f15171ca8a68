// Arbitrary bytes as the server's answer to the client's upgrade request.
// Octet 0 chooses the options (bound, redirects, offered subprotocols), octet 1 how the rest
// is cut into reads; the rest is what the server sent. The answer goes through the header-block
// reader, the answer parser, the checks and, for a redirect, the redirect decision.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qzvBase_Exceptions.h"
#include "qzvWebSocket_Client_Handshake.h"
#include "qzvWebSocket_Client_URL.h"

using namespace qzv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  uint32_t chunkSeed = data[1] | 1u;
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);

  auto nextChunk = [&](size_t left) -> size_t {
    if (flags & 0x40) return left;
    chunkSeed = chunkSeed * 1103515245u + 12345u;
    return std::min<size_t>(left, 1 + ((chunkSeed >> 16) % 64));
  };

  // A small bound now and then, so the limit is reached with short inputs too.
  const size_t bound = (flags & 0x01) ? 256 : kMaxHandshakeHeaderBytes;
  const bool follow = flags & 0x02;
  const std::string_view requested = (flags & 0x04) ? "v12.stomp,v11.stomp,v10.stomp" : "";

  TqzvWSHandshakeReader reader(bound);
  size_t used = 0;
  try {
    while (!rest.empty() && !reader.Complete()) {
      std::string_view piece = rest.substr(0, nextChunk(rest.size()));
      size_t took = reader.Feed(piece);
      if (took > piece.size()) std::abort();
      if (took < piece.size() && !reader.Complete()) std::abort();  // only the end stops early
      used += took;
      rest.remove_prefix(piece.size());
    }
  } catch (const TqzvWSException&) {
    return 0;  // header block too large
  }
  if (used > bound) std::abort();
  if (!reader.Complete()) return 0;

  try {
    TqzvWSHandShakeClient answer(reader.Lines());
    TqzvWSHandshakeResult r =
        CheckHandshakeAnswer(answer, "dGhlIHNhbXBsZSBub25jZQ==", requested, follow);
    if (r.Outcome == TwsHandshakeOutcome::hsRedirect) {
      TqzvWSRedirectFrom from{"example", 443, (flags & 0x08) != 0, true};
      std::string next = ResolveClientRedirect(from, r.Location, flags >> 4);
      TqzvWSClientURL url = ApplyURLRule(next);
      if (from.TLS && !url.TLS) std::abort();  // never a downgrade
    }
  } catch (const Exception&) {
  }
  return 0;
}
