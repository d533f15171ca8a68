#include "qzvWebSocket_Codec.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <algorithm>
#include <cstring>

#include "qzvBase_Exceptions.h"
#include "qzvWebSocket_Messages.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qzv {

using enum TOpcode;

// ---------------------------------------------------------------------------------------------
// Masking

void MaskCopy(uint8_t* dst, const uint8_t* src, size_t n, const std::array<uint8_t, 4>& key,
              uint64_t phase) noexcept {
  uint8_t k[4];
  for (unsigned j = 0; j < 4; ++j) k[j] = key[(phase + j) & 3];
  uint32_t k32;
  std::memcpy(&k32, k, 4);
  size_t i = 0;
#if defined(__SSE2__)
  // Every step below advances by a multiple of 4, so the key keeps its phase.
  const __m128i kv = _mm_set1_epi32(static_cast<int>(k32));
  for (; i + 64 <= n; i += 64) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 32));
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(a, kv));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 16), _mm_xor_si128(b, kv));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 32), _mm_xor_si128(c, kv));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 48), _mm_xor_si128(d, kv));
  }
  for (; i + 16 <= n; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(a, kv));
  }
#endif
  const uint64_t k64 = static_cast<uint64_t>(k32) | (static_cast<uint64_t>(k32) << 32);
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, src + i, 8);
    w ^= k64;
    std::memcpy(dst + i, &w, 8);
  }
  for (; i < n; ++i) dst[i] = static_cast<uint8_t>(src[i] ^ k[i & 3]);
}

namespace {

// A batch of random octets per thread: one RAND_bytes call serves 1024 keys.
struct KeyBatch {
  static constexpr size_t kSize = 4096;
  uint8_t buf[kSize];
  size_t pos = kSize;

  void Refill() {
    if (RAND_bytes(buf, static_cast<int>(kSize)) == 1) {
      pos = 0;
      return;
    }
    size_t got = 0;
    while (got < kSize) {
      ssize_t r = getrandom(buf + got, kSize - got, 0);
      if (r <= 0) throw TqzvWSException(msg::kWSRandomFailed);
      got += static_cast<size_t>(r);
    }
    pos = 0;
  }
};

}  // namespace

std::array<uint8_t, 4> NewMaskKey() {
  thread_local KeyBatch batch;
  if (batch.pos + 4 > KeyBatch::kSize) batch.Refill();
  std::array<uint8_t, 4> key;
  std::memcpy(key.data(), batch.buf + batch.pos, 4);
  // Used octets are not kept around.
  std::memset(batch.buf + batch.pos, 0, 4);
  batch.pos += 4;
  return key;
}

// ---------------------------------------------------------------------------------------------
// Encoder

size_t EncodePayloadLength(uint8_t* out, uint64_t length, bool masked) noexcept {
  const uint8_t maskBit = masked ? 0x80 : 0x00;
  if (length < 126) {
    out[0] = static_cast<uint8_t>(maskBit | length);
    return 1;
  }
  if (length <= 0xFFFF) {
    out[0] = maskBit | 126;
    out[1] = static_cast<uint8_t>(length >> 8);
    out[2] = static_cast<uint8_t>(length);
    return 3;
  }
  out[0] = maskBit | 127;
  for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<uint8_t>(length >> (56 - 8 * i));
  return 9;
}

void AppendFrame(std::string& out, uint8_t firstOctet, std::span<const uint8_t> payload,
                 const std::array<uint8_t, 4>* key) {
  uint8_t header[14];
  header[0] = firstOctet;
  size_t h = 1 + EncodePayloadLength(header + 1, payload.size(), key != nullptr);
  if (key) {
    std::memcpy(header + h, key->data(), 4);
    h += 4;
  }
  const size_t start = out.size();
  out.reserve(start + h + payload.size());
  out.append(reinterpret_cast<const char*>(header), h);
  if (payload.empty()) return;
  out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (key) MaskInPlace(reinterpret_cast<uint8_t*>(out.data()) + start + h, payload.size(), *key);
}

std::string EncodeClosePayload(int32_t code) {
  if (code < 0) return {};
  std::string p(2, '\0');
  p[0] = static_cast<char>((code >> 8) & 0xFF);
  p[1] = static_cast<char>(code & 0xFF);
  return p;
}

// ---------------------------------------------------------------------------------------------
// Validation

bool IsValidUTF8(std::span<const uint8_t> data) noexcept {
  const uint8_t* p = data.data();
  const size_t n = data.size();
  size_t i = 0;
  while (i < n) {
    // ASCII runs eight octets at a time.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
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

TqzvWSClosePayload ParseClosePayload(std::span<const uint8_t> payload) {
  TqzvWSClosePayload r;
  if (payload.empty()) return r;
  if (payload.size() == 1) {
    r.Valid = false;
    r.Error = msg::kWSInvalidClosePayloadLength;
    r.ErrorCode = kCloseProtocolError;
    return r;
  }
  r.Code = (static_cast<int32_t>(payload[0]) << 8) | payload[1];
  if (!IsValidCloseCode(r.Code)) {
    r.Valid = false;
    r.Error = msg::kWSInvalidCloseCode;
    r.ErrorCode = kCloseProtocolError;
    return r;
  }
  auto reason = payload.subspan(2);
  if (!IsValidUTF8(reason)) {
    r.Valid = false;
    r.Error = msg::kWSInvalidUTF8;
    r.ErrorCode = kCloseInvalidData;
    return r;
  }
  r.Reason.assign(reinterpret_cast<const char*>(reason.data()), reason.size());
  return r;
}

// ---------------------------------------------------------------------------------------------
// Decoder

void TqzvWSMsg::Clear() {
  ClearStream();
  FContinuation = false;
  FFragmented = false;
  FReadMasked = false;
  FMaskIndex = 0;
  FPayLoadLength = 0;
  FFrameOffset = 0;
  FPLState = 0;
  FState = 0;
  FFirstOctet = 0;
  FPayLoad = TPayload::pa7bits;
  FOpCode = opNone;
  Mask = {};
}

void TqzvWSDecoder::Reset() {
  FWSMessage.Clear();
  FWSControlCode.Clear();
  FWSMSG = &FWSMessage;
  FCloseCode = 0;
  FCloseReason.clear();
  FFailedError = nullptr;
  FFailedCode = 0;
}

TqzvWSDecodeResult TqzvWSDecoder::Fail(TqzvWSDecodeResult r, const char* error, int32_t code) {
  FFailedError = error;
  FFailedCode = code;
  r.Status = TqzvWSDecodeStatus::dsError;
  r.Error = error;
  r.Code = code;
  return r;
}

// True when the frame's payload, added to what the message holds already, stays within the
// maximum. Control frames hold at most 125 octets, checked before this.
bool TqzvWSDecoder::CheckSize(const TqzvWSMsg& m, const TqzvWSDecodeOptions& o) const {
  const uint64_t max = std::min(o.MaxMessageSize, kWSMaxMessageSizeLimit);
  if (m.FPayLoadLength > max) return false;
  return m.FStream.size() + m.FPayLoadLength <= max;
}

TqzvWSDecodeResult TqzvWSDecoder::Step(std::span<const uint8_t> input,
                                       const TqzvWSDecodeOptions& o) {
  TqzvWSDecodeResult r;
  if (FFailedError) return Fail(r, FFailedError, FFailedCode);
  const uint8_t* in = input.data();
  const size_t n = input.size();
  size_t pos = 0;

  // Called when the current frame's payload is complete.
  auto complete = [&](TqzvWSMsg& m) -> TqzvWSDecodeResult {
    m.FState = 0;
    m.FPLState = 0;
    m.FPayLoadLength = 0;
    r.Consumed = pos;
    if (m.FOpCode == opClose) {
      const auto& s = m.FStream;
      auto cp = ParseClosePayload(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
      if (!cp.Valid) return Fail(r, cp.Error, cp.ErrorCode);
      FCloseCode = cp.Code;
      FCloseReason = std::move(cp.Reason);
    }
    r.Status = TqzvWSDecodeStatus::dsFrameCompleted;
    return r;
  };
  // The header is read; go on to the key or the payload, or complete an empty frame.
  auto afterLength = [&](TqzvWSMsg& m) -> bool {
    if (m.FReadMasked) {
      m.FState = 3;
      return true;
    }
    m.FState = 4;
    return m.FPayLoadLength != 0;
  };

  while (true) {
    TqzvWSMsg& m = *FWSMSG;
    switch (m.FState) {
      case 0: {
        if (pos >= n) {
          r.Consumed = pos;
          return r;
        }
        const uint8_t b = in[pos++];
        r.Consumed = pos;
        FCloseCode = 0;
        FCloseReason.clear();
        m.FContinuation = false;
        TOpcode op;
        if (!OpcodeFromWire(b & 0x0F, op)) return Fail(r, msg::kWSInvalidControlOpCode, 1002);
        TqzvWSMsg* next;
        if (op == opContinuation) {
          next = &FWSMessage;
          if (FWSMessage.FOpCode == opNone || !FWSMessage.FFragmented)
            return Fail(r, msg::kWSUnfragmentedAfterContinuation, kCloseProtocolError);
          next->FContinuation = true;
        } else if (op == opText || op == opBinary) {
          if (FWSMessage.FFragmented)
            return Fail(
                r, op == opText ? msg::kWSTextAfterContinuation : msg::kWSBinaryAfterContinuation,
                kCloseProtocolError);
          next = &FWSMessage;
          // A new message: whatever the record held belongs to a delivered one.
          next->Clear();
          next->FOpCode = op;
        } else {
          next = &FWSControlCode;
          next->Clear();
          next->FOpCode = op;
        }
        FWSMSG = next;
        const bool fin = (b & 0x80) != 0;
        // RSV1 marks the first frame of a compressed message, and only when an extension was
        // agreed; no extension here uses RSV2 or RSV3.
        if ((b & 0x70) && !o.ExtensionNegotiated)
          return Fail(r, msg::kWSInvalidRSV, kCloseProtocolError);
        if ((b & 0x30) || ((b & 0x40) && (op == opContinuation || IsControlOpcode(op))))
          return Fail(r, msg::kWSInvalidRSVFrame, kCloseProtocolError);
        if (IsControlOpcode(op) && !fin)
          return Fail(r, msg::kWSControlFragmented, kCloseProtocolError);
        next->FFragmented = !fin;
        next->FFirstOctet = b;
        if (op == opText || op == opBinary) {
          r.HeaderDecoded = true;
          r.FirstOctet = b;
        }
        next->FState = 1;
        break;
      }
      case 1: {
        if (pos >= n) {
          r.Consumed = pos;
          return r;
        }
        const uint8_t b = in[pos++];
        r.Consumed = pos;
        const bool masked = (b & 0x80) != 0;
        if (!masked && o.RequireMasked) return Fail(r, msg::kWSNotMasked, kCloseProtocolError);
        if (masked && o.RequireUnmasked) return Fail(r, msg::kWSMasked, kCloseProtocolError);
        m.FReadMasked = masked;
        m.FMaskIndex = 0;
        m.FPLState = 0;
        m.FFrameOffset = 0;
        const uint8_t len = b & 0x7F;
        if (len < 126) {
          m.FPayLoad = TPayload::pa7bits;
          m.FPayLoadLength = len;
          if (!CheckSize(m, o)) return Fail(r, msg::kWSMessageTooBig, kCloseMessageTooBig);
          if (!afterLength(m)) return complete(m);
        } else {
          m.FPayLoad = len == 126 ? TPayload::pa16bits : TPayload::pa64bits;
          m.FPayLoadLength = 0;
          if (IsControlOpcode(m.FOpCode))
            return Fail(r, msg::kWSControlTooLong, kCloseProtocolError);
          m.FState = 2;
        }
        break;
      }
      case 2: {
        const int32_t last = m.FPayLoad == TPayload::pa16bits ? 1 : 7;
        while (pos < n && m.FState == 2) {
          m.FPayLoadLength = (m.FPayLoadLength << 8) | in[pos++];
          if (m.FPLState == last) {
            m.FPLState = 0;
            m.FState = -1;  // length complete
          } else {
            ++m.FPLState;
          }
        }
        r.Consumed = pos;
        if (m.FState == 2) return r;  // input used up
        if (m.FPayLoad == TPayload::pa64bits && (m.FPayLoadLength >> 63))
          return Fail(r, msg::kWSInvalidPayloadLength, kCloseProtocolError);
        if (!CheckSize(m, o)) return Fail(r, msg::kWSMessageTooBig, kCloseMessageTooBig);
        if (!afterLength(m)) return complete(m);
        break;
      }
      case 3: {
        while (pos < n && m.FMaskIndex < 4) m.Mask[m.FMaskIndex++] = in[pos++];
        r.Consumed = pos;
        if (m.FMaskIndex < 4) return r;
        m.FMaskIndex = 3;
        if (m.FPayLoadLength == 0) return complete(m);
        m.FState = 4;
        break;
      }
      case 4: {
        const size_t avail = n - pos;
        if (avail == 0) {
          r.Consumed = pos;
          return r;
        }
        const size_t take = static_cast<size_t>(std::min<uint64_t>(avail, m.FPayLoadLength));
        auto& s = m.FStream;
        const size_t at = s.size();
        s.append(reinterpret_cast<const char*>(in + pos), take);
        if (m.FReadMasked)
          MaskInPlace(reinterpret_cast<uint8_t*>(s.data()) + at, take, m.Mask, m.FFrameOffset);
        pos += take;
        m.FFrameOffset += take;
        m.FPayLoadLength -= take;
        r.Consumed = pos;
        if (m.FPayLoadLength == 0) return complete(m);
        return r;
      }
      default:
        // Not a state of the decoder: the connection treats it as the end.
        return Fail(r, msg::kWSInvalidPayloadLength, kCloseProtocolError);
    }
  }
}

TqzvWSDecodeResult TqzvWSDecoder::PayloadAppended(size_t n) {
  TqzvWSDecodeResult r;
  if (FFailedError) return Fail(r, FFailedError, FFailedCode);
  TqzvWSMsg& m = *FWSMSG;
  if (m.FState != 4 || n > m.FPayLoadLength || n > m.FStream.size())
    return Fail(r, msg::kWSInvalidPayloadLength, kCloseProtocolError);
  if (m.FReadMasked)
    MaskInPlace(reinterpret_cast<uint8_t*>(m.FStream.data()) + (m.FStream.size() - n), n, m.Mask,
                m.FFrameOffset);
  m.FFrameOffset += n;
  m.FPayLoadLength -= n;
  if (m.FPayLoadLength != 0) return r;
  // The frame is complete: the same ending as in Step, with nothing consumed from a span.
  m.FState = 0;
  m.FPLState = 0;
  if (m.FOpCode == opClose) {
    auto cp = ParseClosePayload(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(m.FStream.data()), m.FStream.size()));
    if (!cp.Valid) return Fail(r, cp.Error, cp.ErrorCode);
    FCloseCode = cp.Code;
    FCloseReason = std::move(cp.Reason);
  }
  r.Status = TqzvWSDecodeStatus::dsFrameCompleted;
  return r;
}

// ---------------------------------------------------------------------------------------------
// Hixie-76

TqzvHixie76Result TqzvHixie76Decoder::Step(std::span<const uint8_t> input,
                                           uint64_t maxMessageSize) {
  TqzvHixie76Result r;
  const uint8_t* in = input.data();
  const size_t n = input.size();
  const uint64_t max = std::min(maxMessageSize, kWSMaxMessageSizeLimit);
  size_t pos = 0;
  while (pos < n) {
    if (FState == 1) {
      const void* end = std::memchr(in + pos, 0xFF, n - pos);
      const size_t stop = end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - in) : n;
      if (FStream.size() + (stop - pos) > max) {
        r.Consumed = pos;
        r.Status = TqzvHixie76Status::hxTooBig;
        return r;
      }
      FStream.append(reinterpret_cast<const char*>(in + pos), stop - pos);
      pos = stop;
      if (end) {
        ++pos;
        FState = 0;
        r.Consumed = pos;
        r.Status = TqzvHixie76Status::hxMessage;
        return r;
      }
      continue;
    }
    const uint8_t b = in[pos++];
    if (FState == 2) {
      FState = 0;
      if (b == 0x00) {
        r.Consumed = pos;
        r.Status = TqzvHixie76Status::hxClosing;
        return r;
      }
      // Not a closing frame: the 0xFF was dropped; look at this octet afresh.
    }
    if (b == 0x00) {
      FState = 1;
      FStream.clear();
    } else if (b == 0xFF) {
      FState = 2;
    }
    // Any other octet between frames is dropped.
  }
  r.Consumed = pos;
  return r;
}

void AppendHixie76Text(std::string& out, std::string_view utf8Text) {
  out.reserve(out.size() + utf8Text.size() + 2);
  out.push_back('\x00');
  out.append(utf8Text);
  out.push_back('\xFF');
}

void AppendHixie76Closing(std::string& out) {
  out.append("\xFF\x00", 2);
}

}  // namespace qzv
