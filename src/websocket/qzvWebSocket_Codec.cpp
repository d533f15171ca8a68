/*
 * WebSocket framing: payload masking with a four-octet key, mask keys drawn from a per-thread
 * random batch, frame, length and close-payload encoding, close-payload checks, and an incremental
 * frame decoder, plus the older Hixie-76 framing and event-stream text. TqzvWSDecoder::Step walks
 * a state per message record, with data messages and control frames in separate records so a
 * control frame can arrive between fragments. Each call resumes where the last stopped and returns
 * after a complete frame, when input runs out, or on an error that then repeats until Reset.
 * PayloadAppended serves callers that write payload octets into the record's stream themselves.
 */
#include "qzvWebSocket_Codec.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "qzvBase_Exceptions.h"
#include "qzvBase_Helpers.h"
#include "qzvWebSocket_Messages.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qzv {

using enum TOpcode;

// ---------------------------------------------------------------------------------------------
// Masking

namespace {

#if defined(__x86_64__) && defined(__GNUC__)
// 128 octets per step in 256-bit words, for processors that have them (checked once at run
// time); returns how many octets it did, a multiple of 128.
__attribute__((target("avx2"))) size_t MaskCopyWide(uint8_t* dst, const uint8_t* src, size_t n,
                                                    uint32_t k32) noexcept {
  // The key word fills every 32-bit lane; since each step covers a multiple of 4 octets, lane
  // octet j always meets key octet j of the turned key.
  const __m256i kv = _mm256_set1_epi32(static_cast<int>(k32));
  size_t i = 0;
  // Stops with fewer than 128 octets left, which the narrower loops in MaskCopy finish.
  for (; i + 128 <= n; i += 128) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 32));
    __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 64));
    __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 96));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_xor_si256(a, kv));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 32), _mm256_xor_si256(b, kv));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 64), _mm256_xor_si256(c, kv));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 96), _mm256_xor_si256(d, kv));
  }
  return i;
}
// Evaluated once when the program starts, not on every call.
const bool kHaveWide = __builtin_cpu_supports("avx2");
#endif

}  // namespace

void MaskCopy(uint8_t* dst, const uint8_t* src, size_t n, const std::array<uint8_t, 4>& key,
              uint64_t phase) noexcept {
  // The key turned to the phase: octet j of k32 in memory is key[(phase + j) mod 4]. Built in
  // a register (octet stores followed by a word load would stall on every call).
  uint32_t k32;
  // Masking is a plain XOR, so the same routine both masks and unmasks.
  std::memcpy(&k32, key.data(), 4);
  // phase & 3 picks the key octet the first source octet meets. Example, little-endian: phase 5
  // gives turn 8, and rotating right by 8 turns memory order k0 k1 k2 k3 into k1 k2 k3 k0.
  if (const unsigned turn = static_cast<unsigned>(phase & 3) * 8; turn != 0) {
    if constexpr (std::endian::native == std::endian::little) {
      k32 = (k32 >> turn) | (k32 << (32 - turn));
    } else {
      // On a big-endian machine the first octet in memory is the most significant, so the same
      // turn is a left rotation.
      k32 = (k32 << turn) | (k32 >> (32 - turn));
    }
  }
  uint8_t k[4];
  // The turned key as octets, for the tail loop, where index 0 is the octet that source offset 0
  // meets.
  std::memcpy(k, &k32, 4);
  size_t i = 0;
#if defined(__x86_64__) && defined(__GNUC__)
  // When the wide path runs it leaves i a multiple of 128, so the key phase still holds.
  if (n >= 128 && kHaveWide) i = MaskCopyWide(dst, src, n, k32);
#endif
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
  // Two copies of the key word, so 8-octet steps keep the same phase.
  const uint64_t k64 = static_cast<uint64_t>(k32) | (static_cast<uint64_t>(k32) << 32);
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, src + i, 8);
    w ^= k64;
    std::memcpy(dst + i, &w, 8);
  }
  // i only ever advanced in multiples of 4, so i & 3 is the right key octet: with n = 11, offsets
  // 8, 9 and 10 take k[0], k[1] and k[2].
  for (; i < n; ++i) dst[i] = static_cast<uint8_t>(src[i] ^ k[i & 3]);
}

namespace {

// A batch of random octets per thread: one RAND_bytes call serves 1024 keys.
struct KeyBatch {
  static constexpr size_t kSize = 4096;
  uint8_t buf[kSize];
  // Starts at the end, so the first key taken on a thread fills the batch.
  size_t pos = kSize;

  void Refill() {
    // RAND_bytes reports success with 1; on any other result the kernel source is read instead.
    if (RAND_bytes(buf, static_cast<int>(kSize)) == 1) {
      pos = 0;
      return;
    }
    size_t got = 0;
    // A read may return fewer octets than asked, so it is repeated until the batch is full; an
    // error or empty read throws rather than hand out a weak key.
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
  // kSize is a multiple of 4, so pos lands exactly on kSize and a key never spans two fills.
  if (batch.pos + 4 > KeyBatch::kSize) batch.Refill();
  std::array<uint8_t, 4> key;
  std::memcpy(key.data(), batch.buf + batch.pos, 4);
  // Used octets are not kept around.
  std::memset(batch.buf + batch.pos, 0, 4);
  batch.pos += 4;
  return key;
}

void AppendMasked(std::string& out, const uint8_t* src, size_t n, const std::array<uint8_t, 4>& key,
                  uint64_t phase) {
  // Masked while copied into room that is not zero-filled first: the payload crosses memory
  // once, as a plain copy would.
  MaskCopy(reinterpret_cast<uint8_t*>(GrowUninitialised(out, n)), src, n, key, phase);
}

// ---------------------------------------------------------------------------------------------
// Encoder

size_t EncodePayloadLength(uint8_t* out, uint64_t length, bool masked) noexcept {
  // The mask flag is the top bit of the second header octet, shared with the length field.
  const uint8_t maskBit = masked ? 0x80 : 0x00;
  // Examples: length 100 is the single octet 100; 300 is 126 then 0x01 0x2C; 70000 is 127 then
  // eight big-endian octets ending 0x01 0x11 0x70.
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
  // Room for the largest header: first octet, 9 length octets and a 4-octet key.
  uint8_t header[14];
  header[0] = firstOctet;
  size_t h = 1 + EncodePayloadLength(header + 1, payload.size(), key != nullptr);
  if (key) {
    std::memcpy(header + h, key->data(), 4);
    h += 4;
  }
  // One reservation for header and payload, so the appends below do not grow the string twice.
  out.reserve(out.size() + h + payload.size());
  out.append(reinterpret_cast<const char*>(header), h);
  if (key) {
    // Phase 0: the whole payload of this frame is masked from its first octet.
    AppendMasked(out, payload.data(), payload.size(), *key, 0);
  } else {
    out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  }
}

std::string EncodeClosePayload(int32_t code) {
  // A negative code yields an empty payload, a close frame that carries no status; 1000 becomes
  // 0x03 0xE8.
  if (code < 0) return {};
  std::string p(2, '\0');
  p[0] = static_cast<char>((code >> 8) & 0xFF);
  p[1] = static_cast<char>(code & 0xFF);
  return p;
}

// ---------------------------------------------------------------------------------------------
// Validation

TqzvWSClosePayload ParseClosePayload(std::span<const uint8_t> payload) {
  TqzvWSClosePayload r;
  // An empty close payload is valid and carries no code.
  if (payload.empty()) return r;
  // A single octet cannot hold the two-octet code, so it is a protocol error.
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
  // Whatever follows the code is the reason and must be valid UTF-8, else the close is for invalid
  // data.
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
  // A stream that grew past kWSKeepStreamCapacity goes through ClearStream; a smaller buffer is
  // emptied but kept for the next message.
  if (FStream.capacity() > kWSKeepStreamCapacity) {
    ClearStream();
  } else {
    FStream.clear();
  }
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
  // Decoding starts again on the data-message record.
  FWSMSG = &FWSMessage;
  FCloseCode = 0;
  FCloseReason.clear();
  FFailedError = nullptr;
  FFailedCode = 0;
}

TqzvWSDecodeResult TqzvWSDecoder::Fail(TqzvWSDecodeResult r, const char* error, int32_t code) {
  // Stored so every later Step or PayloadAppended call returns the same error without reading
  // input.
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
  // The smaller of the caller's limit and the fixed upper limit applies.
  const uint64_t max = std::min(o.MaxMessageSize, kWSMaxMessageSizeLimit);
  // A single frame over the limit is rejected before the sum with the held octets is formed.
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
    // The frame's states are reset so the next frame on this record starts at its first octet.
    m.FState = 0;
    m.FPLState = 0;
    m.FPayLoadLength = 0;
    // Octets past pos are not used; the caller passes them again on the next call.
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
  // The payload begins. Room for all of it at once (bounded: the length is only the peer's
  // word until the octets arrive), so a large payload is not copied again by growth.
  auto beginPayload = [](TqzvWSMsg& m) {
    // The reservation is capped at kWSReserveAhead, so a peer claiming a huge length gets no large
    // allocation before sending the octets.
    m.FState = 4;
    m.FStream.reserve(m.FStream.size() +
                      static_cast<size_t>(std::min<uint64_t>(m.FPayLoadLength, kWSReserveAhead)));
  };
  // The header is read; go on to the key or the payload, or complete an empty frame.
  auto afterLength = [&](TqzvWSMsg& m) -> bool {
    if (m.FReadMasked) {
      m.FState = 3;
      return true;
    }
    // An unmasked empty frame has nothing more to read; false tells the caller to complete it at
    // once.
    if (m.FPayLoadLength == 0) {
      m.FState = 4;
      return false;
    }
    beginPayload(m);
    return true;
  };

  // States: 0 first octet, 1 mask flag and short length, 2 extended length, 3 mask key, 4 payload;
  // -1 marks a finished length only within one pass.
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
        // A close code and reason belong to one frame, so any from an earlier frame are dropped.
        FCloseCode = 0;
        FCloseReason.clear();
        m.FContinuation = false;
        TOpcode op;
        if (!OpcodeFromWire(b & 0x0F, op)) return Fail(r, msg::kWSInvalidControlOpCode, 1002);
        TqzvWSMsg* next;
        // A continuation is valid only while a data message is open, that is, its last frame
        // lacked FIN.
        if (op == opContinuation) {
          next = &FWSMessage;
          if (FWSMessage.FOpCode == opNone || !FWSMessage.FFragmented)
            return Fail(r, msg::kWSUnfragmentedAfterContinuation, kCloseProtocolError);
          next->FContinuation = true;
        } else if (op == opText || op == opBinary) {
          // A new text or binary frame may not start while a fragmented message is still open.
          if (FWSMessage.FFragmented)
            return Fail(
                r, op == opText ? msg::kWSTextAfterContinuation : msg::kWSBinaryAfterContinuation,
                kCloseProtocolError);
          next = &FWSMessage;
          // A new message: whatever the record held belongs to a delivered one. A record the
          // reader cleared on delivery (only Clear sets opNone) needs no second clearing.
          if (next->FOpCode != opNone) next->Clear();
          next->FOpCode = op;
        } else {
          // Control frames use their own record, so a ping between fragments leaves the data
          // message intact.
          next = &FWSControlCode;
          if (next->FOpCode != opNone) next->Clear();
          next->FOpCode = op;
        }
        FWSMSG = next;
        const bool fin = (b & 0x80) != 0;
        // RSV1 marks the first frame of a compressed message, and only when an extension was
        // agreed; no extension here uses RSV2 or RSV3.
        if ((b & 0x70) && !o.ExtensionNegotiated)
          return Fail(r, msg::kWSInvalidRSV, kCloseProtocolError);
        // RSV2 and RSV3 are always refused; RSV1 only on a message's first data frame, e.g. 0xC1
        // (FIN, RSV1, text) passes only when an extension was agreed.
        if ((b & 0x30) || ((b & 0x40) && (op == opContinuation || IsControlOpcode(op))))
          return Fail(r, msg::kWSInvalidRSVFrame, kCloseProtocolError);
        if (IsControlOpcode(op) && !fin)
          return Fail(r, msg::kWSControlFragmented, kCloseProtocolError);
        // For data messages this stays true until a FIN continuation arrives, which is what the
        // continuation checks above rely on.
        next->FFragmented = !fin;
        next->FFirstOctet = b;
        // Only the first frame of a data message reports its header; continuations and control
        // frames do not.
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
        // The options decide which masking the peer must use; a frame of the other kind is a
        // protocol error.
        if (!masked && o.RequireMasked) return Fail(r, msg::kWSNotMasked, kCloseProtocolError);
        if (masked && o.RequireUnmasked) return Fail(r, msg::kWSMasked, kCloseProtocolError);
        m.FReadMasked = masked;
        m.FMaskIndex = 0;
        m.FPLState = 0;
        // Each frame's masking starts at key octet 0, whatever the message held before.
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
          // Control frames carry at most 125 octets, so any extended length marker is an error.
          if (IsControlOpcode(m.FOpCode))
            return Fail(r, msg::kWSControlTooLong, kCloseProtocolError);
          m.FState = 2;
        }
        break;
      }
      case 2: {
        // The 16-bit form has two length octets (indexes 0 and 1), the 64-bit form eight.
        const int32_t last = m.FPayLoad == TPayload::pa16bits ? 1 : 7;
        while (pos < n && m.FState == 2) {
          // Big-endian, and FPLState keeps the position across calls: 0x01 then 0x2C gives 300
          // even when they arrive in separate spans.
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
        // The top bit of a 64-bit length must be zero.
        if (m.FPayLoad == TPayload::pa64bits && (m.FPayLoadLength >> 63))
          return Fail(r, msg::kWSInvalidPayloadLength, kCloseProtocolError);
        if (!CheckSize(m, o)) return Fail(r, msg::kWSMessageTooBig, kCloseMessageTooBig);
        if (!afterLength(m)) return complete(m);
        break;
      }
      case 3: {
        // The whole key is taken in one step only when all four octets are here at the start;
        // otherwise it builds up octet by octet across calls.
        if (m.FMaskIndex == 0 && n - pos >= 4) {
          // The whole key at once: one word store, which the unmasking reads back as a word.
          std::memcpy(m.Mask.data(), in + pos, 4);
          pos += 4;
          m.FMaskIndex = 4;
        }
        while (pos < n && m.FMaskIndex < 4) m.Mask[m.FMaskIndex++] = in[pos++];
        r.Consumed = pos;
        if (m.FMaskIndex < 4) return r;
        m.FMaskIndex = 3;
        // A masked empty frame completes once its key is read.
        if (m.FPayLoadLength == 0) return complete(m);
        beginPayload(m);
        break;
      }
      case 4: {
        const size_t avail = n - pos;
        if (avail == 0) {
          r.Consumed = pos;
          return r;
        }
        // Octets beyond this frame's payload are left in the input for the next frame.
        const size_t take = static_cast<size_t>(std::min<uint64_t>(avail, m.FPayLoadLength));
        auto& s = m.FStream;
        if (m.FReadMasked) {
          // The frame offset is the key phase, so a payload split across calls resumes correctly:
          // after 5 octets, the next meets key[1].
          AppendMasked(s, in + pos, take, m.Mask, m.FFrameOffset);
        } else {
          s.append(reinterpret_cast<const char*>(in + pos), take);
        }
        pos += take;
        m.FFrameOffset += take;
        m.FPayLoadLength -= take;
        r.Consumed = pos;
        if (m.FPayLoadLength == 0) return complete(m);
        // All input used and the frame not yet complete: the next call continues in state 4.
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
  // The caller must already have appended the n octets to FStream, and they may not exceed the
  // frame's remaining payload.
  if (m.FState != 4 || n > m.FPayLoadLength || n > m.FStream.size())
    return Fail(r, msg::kWSInvalidPayloadLength, kCloseProtocolError);
  // The last n octets are passed to MaskInPlace with the frame offset as phase, as Step would do
  // while copying.
  if (m.FReadMasked)
    MaskInPlace(reinterpret_cast<uint8_t*>(m.FStream.data()) + (m.FStream.size() - n), n, m.Mask,
                m.FFrameOffset);
  m.FFrameOffset += n;
  m.FPayLoadLength -= n;
  // More of the frame is still to come, so the default status is returned.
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
      // The 0xFF terminator is searched in one pass, and the text before it is appended in bulk.
      const void* end = std::memchr(in + pos, 0xFF, n - pos);
      const size_t stop = end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - in) : n;
      if (FStream.size() + (stop - pos) > max) {
        // The oversized octets are left unconsumed.
        r.Consumed = pos;
        r.Status = TqzvHixie76Status::hxTooBig;
        return r;
      }
      FStream.append(reinterpret_cast<const char*>(in + pos), stop - pos);
      pos = stop;
      // The terminator is consumed and one message returned per call; FStream holds its text until
      // the next frame starts.
      if (end) {
        ++pos;
        FState = 0;
        r.Consumed = pos;
        r.Status = TqzvHixie76Status::hxMessage;
        return r;
      }
      // No terminator here: the frame goes on in the next call.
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
      // FStream is cleared only when a new frame begins, so the last message stays readable until
      // then.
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
  // Valid UTF-8 never contains 0xFF, so the terminator cannot appear inside the text.
  out.push_back('\x00');
  out.append(utf8Text);
  out.push_back('\xFF');
}

void AppendHixie76Closing(std::string& out) {
  // The same two octets the decoder reports as closing.
  out.append("\xFF\x00", 2);
}

void AppendEventStreamText(std::string& out, std::string_view event, std::string_view data) {
  // The 16 covers "event: " and "data: " with their line ends and the final blank line.
  out.reserve(out.size() + data.size() + event.size() + 16);
  if (!event.empty()) {
    out += "event: ";
    // CR and LF are dropped from the event name so it stays on one line.
    for (char c : event)
      if (c != '\r' && c != '\n') out += c;
    out += '\n';
  }
  size_t start = 0;
  for (;;) {
    // Each CR, LF or CRLF starts a new data line: "a\r\nb" gives "data: a", "data: b", and "a\n"
    // gives "data: a" then an empty "data: ".
    const size_t end = data.find_first_of("\r\n", start);
    out += "data: ";
    out.append(
        data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    out += '\n';
    if (end == std::string_view::npos) break;
    // A CR followed by LF counts as one break; a lone CR or LF as one.
    start = end + (data[end] == '\r' && end + 1 < data.size() && data[end + 1] == '\n' ? 2 : 1);
  }
  // The blank line ends the event.
  out += '\n';
}

}  // namespace qzv
