// Arbitrary bytes through the frame decoder, in the client and the server role.
// Octet 0 chooses the role and options, octet 1 how the rest is cut into reads; the rest is
// what the peer sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "qzvWebSocket_Codec.h"

using namespace qzv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  uint32_t chunkSeed = data[1] | 1u;
  std::span<const uint8_t> rest(data + 2, size - 2);

  // Cuts the input like a transport would: pieces of 1..64 octets chosen by the seed, or all
  // of it at once.
  auto nextChunk = [&](size_t left) -> size_t {
    if (flags & 0x40) return left;
    chunkSeed = chunkSeed * 1103515245u + 12345u;
    return std::min<size_t>(left, 1 + ((chunkSeed >> 16) % 64));
  };

  if (flags & 0x80) {
    TqzvHixie76Decoder h;
    while (!rest.empty()) {
      auto piece = rest.first(nextChunk(rest.size()));
      rest = rest.subspan(piece.size());
      while (!piece.empty()) {
        auto r = h.Step(piece, 4096);
        if (r.Consumed > piece.size()) std::abort();
        piece = piece.subspan(r.Consumed);
        if (r.Status == TqzvHixie76Status::hxTooBig) return 0;
        if (r.Status == TqzvHixie76Status::hxMessage) {
          (void)IsValidUTF8(h.FStream);
          h.FStream.clear();
        }
      }
    }
    return 0;
  }

  TqzvWSDecodeOptions o;
  o.RequireMasked = flags & 0x01;
  o.ExtensionNegotiated = flags & 0x02;
  o.MaxMessageSize = (flags & 0x04) ? 1000 : 1 << 20;
  const bool perFragment = flags & 0x08;  // the connection frees the stream after each fragment
  TqzvWSDecoder d;
  while (!rest.empty()) {
    auto piece = rest.first(nextChunk(rest.size()));
    rest = rest.subspan(piece.size());
    while (!piece.empty()) {
      auto r = d.Step(piece, o);
      if (r.Consumed > piece.size()) std::abort();
      piece = piece.subspan(r.Consumed);
      if (r.Status == TqzvWSDecodeStatus::dsError) return 0;
      if (r.Status == TqzvWSDecodeStatus::dsNeedMore) {
        if (!piece.empty()) std::abort();
        continue;
      }
      TqzvWSMsg& m = d.CurrentMsg();
      if (m.FStream.size() > o.MaxMessageSize) std::abort();
      if (&m == &d.FWSMessage) {
        if (m.FFragmented) {
          if (perFragment) m.ClearStream();
          continue;
        }
        if (m.FOpCode == TOpcode::opText) (void)IsValidUTF8(m.FStream);
      } else if (m.FOpCode == TOpcode::opClose) {
        return 0;
      }
      m.Clear();
    }
  }
  return 0;
}
