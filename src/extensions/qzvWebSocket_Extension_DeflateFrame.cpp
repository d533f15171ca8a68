/*
 * Copies, configures and matches the deflate-frame extension, and compresses or inflates its
 * messages, each direction's zlib stream being created on first use and never reset between
 * messages.
 */
#include "qzvWebSocket_Extension_DeflateFrame.h"

#include <vector>

#include "qzvBase_Helpers.h"
#include "qzvWebSocket_Extension_PerMessage_Deflate.h"

namespace qzv {

void TqzvWSExtension_DeflateFrame::Assign(const TqzvWSExtension_DeflateFrame& other) {
  FMode = other.FMode;
  FEnabled = other.FEnabled;
  FWindowBits = other.FWindowBits;
  // A copy gets no streams of its own; each is rebuilt on first use with the copied window size.
  FActive = false;
  FMessageCompressed = false;
  FDeflater.reset();
  FInflater.reset();
}

void TqzvWSExtension_DeflateFrame::SetWindowBits(int value) {
  CheckWindowBits(value);
  FWindowBits = value;
}

bool TqzvWSExtension_DeflateFrame::DecodeExtension(std::string_view element) const {
  std::string name;
  std::vector<TqzvExtensionParam> params;
  return ParseExtensionElement(element, name, params) && SameTextIgnoreCase(name, GetName());
}

void TqzvWSExtension_DeflateFrame::DeflateFrame(std::string& data) {
  // TqzvDeflater clamps the window to 9..15, so a configured 8 compresses with 9; memLevel is 1.
  if (!FDeflater) FDeflater = std::make_unique<TqzvDeflater>(Z_DEFAULT_COMPRESSION, FWindowBits, 1);
  FDeflater->Compress(data, false);
}

void TqzvWSExtension_DeflateFrame::InflateFrame(std::string& data, uint64_t maxSize) {
  if (!FInflater) FInflater = std::make_unique<TqzvInflater>();
  // The inflater always uses window 15, whatever FWindowBits says.
  FInflater->Decompress(data, maxSize, false);
}

}  // namespace qzv
