// The common part of the compression extensions: activation state, the RSV1 flag of the message
// being received, and the two raw-deflate streams (one per direction) that live as long as the
// connection. A message is compressed with a sync flush and sent without the final 00 00 FF FF;
// a received message gets those four octets back before it is inflated. Context takeover keeps
// the stream between messages; "no context takeover" resets it after every message.
//
// Threads: one connection's extension object is used by its reading thread (inflate) and by its
// writers (deflate, under the connection's write lock); the two directions share no state.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qzv {

enum class TwsApplicationMode : uint8_t { appNone, appServer, appClient };

// One direction's raw-deflate compressor.
class TqzvDeflater {
 public:
  // level: zlib level; windowBits 9..15 (8 is not possible with zlib: callers announce 9).
  TqzvDeflater(int level, int windowBits, int memLevel);
  ~TqzvDeflater();
  TqzvDeflater(const TqzvDeflater&) = delete;
  TqzvDeflater& operator=(const TqzvDeflater&) = delete;

  // Replaces data with its compressed form (sync-flushed, the trailing 00 00 FF FF removed; an
  // empty message becomes the single octet 00, an empty stored block). Raises EqzvZLibError.
  void Compress(std::string& data, bool resetAfter);

 private:
  z_stream FStream{};
  std::string FOut;
};

// One direction's raw-deflate decompressor, bounded.
class TqzvInflater {
 public:
  TqzvInflater();
  ~TqzvInflater();
  TqzvInflater(const TqzvInflater&) = delete;
  TqzvInflater& operator=(const TqzvInflater&) = delete;

  // Replaces data with its inflated form. Output is produced in bounded steps: beyond maxSize
  // octets it stops and raises EqzvInflateTooBig; a stream that cannot be inflated raises
  // EqzvZLibError. resetAfter: the peer does not keep context between messages.
  void Decompress(std::string& data, uint64_t maxSize, bool resetAfter);

 private:
  z_stream FStream{};
  std::string FOut;
};

class TqzvWSExtension_Base {
 public:
  virtual ~TqzvWSExtension_Base() = default;

  bool Active() const { return FActive; }
  void SetActive(bool value) { FActive = value; }
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool value) { FEnabled = value; }
  TwsApplicationMode Mode() const { return FMode; }
  void SetMode(TwsApplicationMode value) { FMode = value; }

  virtual std::string GetName() const = 0;
  // "Sec-WebSocket-Extensions: " and this side's value (the offer, or the server's answer).
  std::string GetHeaderExtension() const { return "Sec-WebSocket-Extensions: " + FHeaderExtension; }
  const std::string& HeaderExtension() const { return FHeaderExtension; }

  // The first octet of a received text or binary message: RSV1 marks it compressed.
  void DecodeHeader(uint8_t firstOctet) { FMessageCompressed = (firstOctet & 0x40) != 0; }
  bool MessageCompressed() const { return FMessageCompressed; }
  // Marks an outgoing message's first frame compressed.
  static void EncodeHeader(uint8_t& firstOctet) { firstOctet |= 0x40; }

  // This side compresses what it sends (RSV1 set). False where the agreed parameters allow no
  // compression zlib can produce: messages then go as they are, RSV1 clear.
  virtual bool SendsCompressed() const { return true; }
  // Compress an outgoing message / inflate a received compressed one, in place.
  virtual void DeflateFrame(std::string& data) = 0;
  virtual void InflateFrame(std::string& data, uint64_t maxSize) = 0;

 protected:
  bool FActive = false;
  bool FEnabled = false;
  TwsApplicationMode FMode = TwsApplicationMode::appNone;
  std::string FHeaderExtension;
  bool FMessageCompressed = false;
};

// Raises the window-size error unless 8 <= value <= 15.
void CheckWindowBits(int value);

}  // namespace qzv
