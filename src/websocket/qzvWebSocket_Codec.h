// The frame codec: decoding received bytes into frames and building outgoing frames.
//
// Everything here is pure: functions over byte spans and the frame records of one connection.
// Nothing touches a socket, a thread or a clock. The connection (qzvWebSocket_Classes_Indy.h)
// pulls buffered bytes from its transport, calls TqzvWSDecoder::Step and turns the result into
// a disconnect, a completed frame or an extension hook.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "qzvBase_Helpers.h"
#include "qzvWebSocket_Types.h"

namespace qzv {

// Upper bound of a frame's payload or of a message assembled from fragments. The connection
// refuses anything larger with close code 1009 before buffering it.
inline constexpr uint64_t kWSDefaultMaxMessageSize = 256ull * 1024 * 1024;
inline constexpr uint64_t kWSMaxMessageSizeLimit = 2147483647ull;

// A message buffer up to this capacity is kept for the next message when a message record is
// cleared (no allocation per message); a larger one is released.
inline constexpr size_t kWSKeepStreamCapacity = 2u << 20;
// At most this much is reserved ahead from a frame's announced length before its octets arrive.
inline constexpr uint64_t kWSReserveAhead = 4u << 20;

// Close codes used by the codec and the connection.
inline constexpr int32_t kCloseNormal = 1000;
inline constexpr int32_t kCloseProtocolError = 1002;
inline constexpr int32_t kCloseInvalidData = 1007;
inline constexpr int32_t kCloseMessageTooBig = 1009;

// ---------------------------------------------------------------------------------------------
// Masking

// XORs n octets of src with the masking key into dst; phase is the position of src[0] within
// the frame's payload (its octet i is XOR-ed with key[i mod 4]). dst may equal src (in place);
// otherwise the ranges must not overlap. Works in SIMD words.
void MaskCopy(uint8_t* dst, const uint8_t* src, size_t n, const std::array<uint8_t, 4>& key,
              uint64_t phase = 0) noexcept;
// Appends n octets of src to out, XOR-ed with the key from position phase of the payload.
void AppendMasked(std::string& out, const uint8_t* src, size_t n, const std::array<uint8_t, 4>& key,
                  uint64_t phase);
inline void MaskInPlace(uint8_t* data, size_t n, const std::array<uint8_t, 4>& key,
                        uint64_t phase = 0) noexcept {
  MaskCopy(data, data, n, key, phase);
}

// Four octets over the full range 0..255 from the cryptographically secure generator, a new
// key on every call. Keys are taken from a per-thread batch refilled with RAND_bytes, so any
// thread may call without a lock. Throws TqzvWSException when the generator fails.
std::array<uint8_t, 4> NewMaskKey();

// ---------------------------------------------------------------------------------------------
// Encoder

// First octet of a frame: wire opcode, FIN unless moreFragments. RSV bits are the extension
// hook's business (the connection calls it for text and binary frames).
constexpr uint8_t EncodeFirstOctet(TOpcode op, bool moreFragments) {
  return static_cast<uint8_t>(OpcodeToWire(op) | (moreFragments ? 0x00 : 0x80));
}

// Writes octet 1 (MASK bit when masked) and the extended length into out (room for 9 octets);
// returns the number written: 1 (length < 126), 3 (up to 65535) or 9.
size_t EncodePayloadLength(uint8_t* out, uint64_t length, bool masked) noexcept;

// Appends one whole frame to out: first octet, length, the key when masked (key non-null), and
// the payload, masked on the way (one pass, no intermediate copy).
void AppendFrame(std::string& out, uint8_t firstOctet, std::span<const uint8_t> payload,
                 const std::array<uint8_t, 4>* key);
inline void AppendFrame(std::string& out, uint8_t firstOctet, std::string_view payload,
                        const std::array<uint8_t, 4>* key) {
  AppendFrame(
      out, firstOctet,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()),
      key);
}

// The payload of a close frame: the code big-endian, nothing when code < 0. Never a reason.
std::string EncodeClosePayload(int32_t code);

// ---------------------------------------------------------------------------------------------
// Validation

// Strict UTF-8 (RFC 3629 well-formed table): no overlong forms, no surrogates, nothing above
// U+10FFFF, no sequence cut by the end.
inline bool IsValidUTF8(std::string_view text) noexcept {
  return IsValidUTF8Text(text);
}
inline bool IsValidUTF8(std::span<const uint8_t> data) noexcept {
  return IsValidUTF8Text(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// Close codes a peer may send: 1000..1003, 1007..1011, 3000..4999.
constexpr bool IsValidCloseCode(int32_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) ||
         (code >= 3000 && code <= 4999);
}

// Outcome of checking a received close payload.
struct TqzvWSClosePayload {
  bool Valid = true;
  int32_t Code = 0;             // 0 when the payload is empty
  std::string Reason;           // UTF-8, empty when none
  const char* Error = nullptr;  // error text when not Valid
  int32_t ErrorCode = 0;        // close code to answer with when not Valid
};
// Empty: valid, code 0. One octet: invalid length. Two or more: the code must be one a peer
// may send, and the rest must be valid UTF-8.
TqzvWSClosePayload ParseClosePayload(std::span<const uint8_t> payload);

// ---------------------------------------------------------------------------------------------
// Decoder

// One frame being decoded and the payload of the message it belongs to. A connection keeps
// two: one for data messages and one for control frames, so a control frame arriving between
// fragments leaves the data message untouched.
class TqzvWSMsg {
 public:
  TqzvWSMsg() { Clear(); }

  bool FContinuation = false;         // the frame now being decoded is a continuation frame
  bool FFragmented = false;           // the frame now being decoded has FIN clear
  int32_t FMaskIndex = 0;             // next position 0..3 in Mask while the key is read
  TOpcode FOpCode = TOpcode::opNone;  // opcode of the message (kept across continuations)
  TPayload FPayLoad = TPayload::pa7bits;
  // Payload octets of the current frame still missing (the full length until the payload
  // begins). 64 bits so no length wraps; bounded by the connection's maximum.
  uint64_t FPayLoadLength = 0;
  uint64_t FFrameOffset = 0;  // payload octets of the current frame already read (mask phase)
  int32_t FPLState = 0;       // index of the next extended-length octet
  bool FReadMasked = false;   // the current frame is masked
  int32_t FState = 0;         // 0 first octet, 1 second octet, 2 length, 3 key, 4 payload
  uint8_t FFirstOctet = 0;    // first octet of the current frame (RSV bits for the hooks)
  // The message payload assembled so far, unmasked. Frame payloads are appended and
  // unmasked in place here; nothing else holds a copy.
  std::string FStream;
  std::array<uint8_t, 4> Mask{};

  // Resets the record for the next frame. The stream is emptied but keeps its buffer when that
  // is no larger than kWSKeepStreamCapacity; ClearStream releases it.
  void Clear();
  void ClearStream() { std::string().swap(FStream); }
  std::string& GetStream() { return FStream; }
};

enum class TqzvWSDecodeStatus : uint8_t {
  dsNeedMore,        // every given octet was consumed; the frame is not complete
  dsFrameCompleted,  // a frame completed; Consumed octets were used, the rest is not touched
  dsError,           // a protocol error: Error and Code say which; the decoder stays failed
};

struct TqzvWSDecodeResult {
  TqzvWSDecodeStatus Status = TqzvWSDecodeStatus::dsNeedMore;
  size_t Consumed = 0;
  // The first octet of a new text or binary message was read in this step: the connection
  // passes FirstOctet to its extensions' DecodeHeader before handling the completed frame.
  bool HeaderDecoded = false;
  uint8_t FirstOctet = 0;
  const char* Error = nullptr;
  int32_t Code = 0;
};

struct TqzvWSDecodeOptions {
  bool RequireMasked = false;        // server role: every frame must be masked
  bool RequireUnmasked = false;      // client role: a masked frame fails the connection
  bool ExtensionNegotiated = false;  // RSV bits are allowed
  uint64_t MaxMessageSize = kWSDefaultMaxMessageSize;
};

// The decoder state of one connection: the data and the control record and which of them is
// current. REQUIRES: one thread at a time (the connection's reading thread).
class TqzvWSDecoder {
 public:
  TqzvWSMsg FWSMessage;             // text, binary and their continuations
  TqzvWSMsg FWSControlCode;         // close, ping, pong
  TqzvWSMsg* FWSMSG = &FWSMessage;  // the record the decoder works on
  int32_t FCloseCode = 0;           // of the last close frame; reset when a frame begins
  std::string FCloseReason;

  TqzvWSDecoder() = default;
  TqzvWSDecoder(const TqzvWSDecoder&) = delete;
  TqzvWSDecoder& operator=(const TqzvWSDecoder&) = delete;

  TqzvWSMsg& CurrentMsg() { return *FWSMSG; }

  // Consumes octets of input until one frame completes, an error is found or the input is
  // used up. Payload octets go straight into the current record's stream, unmasked there.
  // After dsFrameCompleted the record's FState is 0 again and its stream holds the message
  // so far; the caller delivers it (and clears the record) or keeps gathering. A text or
  // binary frame that starts a new message empties the data record's stream first.
  // After dsError every further call returns the same error without consuming.
  TqzvWSDecodeResult Step(std::span<const uint8_t> input, const TqzvWSDecodeOptions& options);

  // For a caller that appended n payload octets of the current frame to CurrentMsg().FStream
  // itself, straight from its transport buffer (REQUIRES: FState 4, n <= FPayLoadLength, the
  // octets are the last n of the stream): unmasks them in place and completes the frame when
  // its payload is all there.
  TqzvWSDecodeResult PayloadAppended(size_t n);
  // Payload octets the current frame still misses while its payload is read, else 0.
  uint64_t PayloadWanted() const { return FWSMSG->FState == 4 ? FWSMSG->FPayLoadLength : 0; }

  bool Failed() const { return FFailedError != nullptr; }
  void Reset();

 private:
  TqzvWSDecodeResult Fail(TqzvWSDecodeResult r, const char* error, int32_t code);
  bool CheckSize(const TqzvWSMsg& m, const TqzvWSDecodeOptions& o) const;

  const char* FFailedError = nullptr;
  int32_t FFailedCode = 0;
};

// ---------------------------------------------------------------------------------------------
// Hixie-76 framing: text frames 0x00 text 0xFF, the closing frame 0xFF 0x00.

enum class TqzvHixie76Status : uint8_t { hxNeedMore, hxMessage, hxClosing, hxTooBig };

struct TqzvHixie76Result {
  TqzvHixie76Status Status = TqzvHixie76Status::hxNeedMore;
  size_t Consumed = 0;
};

class TqzvHixie76Decoder {
 public:
  int32_t FState = 0;   // 0 between frames, 1 inside a text frame, 2 after a 0xFF between frames
  std::string FStream;  // octets of the text frame being read; the message after hxMessage

  // Consumes octets until a text frame or the closing frame is complete or the input is used
  // up. After hxMessage FStream holds the text (not yet validated); the caller empties it.
  TqzvHixie76Result Step(std::span<const uint8_t> input, uint64_t maxMessageSize);
  void Reset() {
    FState = 0;
    std::string().swap(FStream);
  }
};

void AppendHixie76Text(std::string& out, std::string_view utf8Text);
void AppendHixie76Closing(std::string& out);

// One server-sent event: "event: <event>" (when given), one "data: " line per line of data
// (a CR, LF or CR LF inside the text starts a new data line, so no text can add fields of
// its own), then the empty line that ends the event. Line ends in event are dropped.
void AppendEventStreamText(std::string& out, std::string_view event, std::string_view data);

}  // namespace qzv
