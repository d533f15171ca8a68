// The extension set every component and connection carries: what a client offers, how the
// server picks among offers and how the client checks the answer, which extension is active,
// and the hooks the frame codec and the connection call. At most one compression extension is
// active on a connection (both would claim RSV1): permessage-deflate when it was agreed, else
// deflate-frame.
//
// Each connection works on its own copy (Clone), so activation and compression streams are
// per connection. Threads: as the extensions it holds (inflate on the reading thread, deflate
// under the connection's write lock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qzvWebSocket_Classes.h"
#include "qzvWebSocket_Extension_DeflateFrame.h"
#include "qzvWebSocket_Extension_PerMessage_Deflate.h"

namespace qzv {

class TqzvWSExtensions : public TqzvWSExtensions_Base {
 public:
  TqzvWSExtensions() = default;
  TqzvWSExtensions(const TqzvWSExtensions& other) { Assign(other); }
  TqzvWSExtensions& operator=(const TqzvWSExtensions& other) {
    Assign(other);
    return *this;
  }
  // Copies the mode and both extensions' settings; the copy starts with nothing active.
  void Assign(const TqzvWSExtensions& other);

  TwsApplicationMode Mode() const { return FMode; }
  void SetMode(TwsApplicationMode mode);
  TqzvWSExtension_PerMessage_Deflate& PerMessage_Deflate() { return FPerMessage_Deflate; }
  TqzvWSExtension_DeflateFrame& DeflateFrame() { return FDeflateFrame; }
  const TqzvWSExtension_PerMessage_Deflate& PerMessage_Deflate() const {
    return FPerMessage_Deflate;
  }
  const TqzvWSExtension_DeflateFrame& DeflateFrame() const { return FDeflateFrame; }

  // Adds this side's header lines: a client's offer (permessage-deflate first, then
  // deflate-frame, each when enabled), or a server's answer (the active extension's line).
  void WriteHeader(std::vector<std::string>& lines) const;
  // The extension names this side offers (client), for checking an answer.
  std::vector<std::string> OfferedNames() const;

  // Client: the server's Sec-WebSocket-Extensions value. An element naming an extension that
  // was not offered, a second element for the same extension, or an answer a client must refuse
  // raises TqzvWSException "Extension answer not acceptable: ...".
  // Server: the client's offer; the first acceptable element wins, others are ignored.
  void DecodeExtensions(std::string_view value);

  // "permessage-deflate" and/or "x-webkit-deflate-frame", as active.
  std::vector<std::string> GetList() const;

  // The connection's hooks.
  bool ExtensionNegotiated() const override { return GetCompression(); }
  bool GetCompression() const override {
    return FPerMessage_Deflate.Active() || FDeflateFrame.Active();
  }
  void DecodeHeader(uint8_t firstOctet) override;
  void EncodeHeader(uint8_t& firstOctet) override;
  void ReadStream(std::string& stream) override;
  void WriteStream(std::string& stream) override;
  std::unique_ptr<TqzvWSExtensions_Base> Clone() const override;

  // The largest message an inflated stream may become (the connection's maximum).
  uint64_t MaxMessageSize() const { return FMaxMessageSize; }
  void SetMaxMessageSize(uint64_t value) override { FMaxMessageSize = value; }

 private:
  TqzvWSExtension_Base* ActiveExtension();
  TwsApplicationMode FMode = TwsApplicationMode::appNone;
  TqzvWSExtension_PerMessage_Deflate FPerMessage_Deflate;
  TqzvWSExtension_DeflateFrame FDeflateFrame;
  uint64_t FMaxMessageSize = 256ull << 20;
};

}  // namespace qzv
