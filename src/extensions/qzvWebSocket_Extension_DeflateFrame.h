// deflate-frame, offered and accepted as "x-webkit-deflate-frame": no parameters on the wire,
// one configured window size for both directions, context always kept between messages. Used
// only when permessage-deflate was not agreed.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "qzvWebSocket_Extension_Base.h"

namespace qzv {

class TqzvWSExtension_DeflateFrame : public TqzvWSExtension_Base {
 public:
  TqzvWSExtension_DeflateFrame() { FHeaderExtension = "x-webkit-deflate-frame"; }
  TqzvWSExtension_DeflateFrame(const TqzvWSExtension_DeflateFrame& other)
      : TqzvWSExtension_DeflateFrame() {
    Assign(other);
  }
  // Copies mode, Enabled and WindowBits; a copy starts inactive with fresh streams.
  void Assign(const TqzvWSExtension_DeflateFrame& other);

  std::string GetName() const override { return "x-webkit-deflate-frame"; }
  int WindowBits() const { return FWindowBits; }
  void SetWindowBits(int value);  // 8..15, else "Invalid Value for WindowBits %d"

  // An offered or answered element that names this extension (its parameters are ignored).
  bool DecodeExtension(std::string_view element) const;

  void DeflateFrame(std::string& data) override;
  void InflateFrame(std::string& data, uint64_t maxSize) override;

 private:
  int FWindowBits = 15;
  std::unique_ptr<TqzvDeflater> FDeflater;
  std::unique_ptr<TqzvInflater> FInflater;
};

}  // namespace qzv
