/*
 * Holds both compression extensions for one side of a connection and routes negotiation and
 * per-message hooks to them. DecodeExtensions turns the peer's header into exactly one active
 * extension, or none. ActiveExtension always prefers permessage-deflate. The header, stream and
 * RSV1 hooks use that active extension and do nothing when neither was agreed.
 */
#include "qzvWebSocket_Extensions.h"

#include "qzvBase_Exceptions.h"
#include "qzvBase_Helpers.h"
#include "qzvWebSocket_Messages.h"

namespace qzv {

namespace {

[[noreturn]] void RefuseAnswer(std::string_view element) {
  throw TqzvWSException(FormatMessage(msg::kExtAnswerRefused, element));
}

}  // namespace

void TqzvWSExtensions::Assign(const TqzvWSExtensions& other) {
  FPerMessage_Deflate.Assign(other.FPerMessage_Deflate);
  FDeflateFrame.Assign(other.FDeflateFrame);
  FMaxMessageSize = other.FMaxMessageSize;
  // SetMode runs last so that both copied extensions receive the copied mode.
  SetMode(other.FMode);
}

void TqzvWSExtensions::SetMode(TwsApplicationMode mode) {
  FMode = mode;
  FPerMessage_Deflate.SetMode(mode);
  FDeflateFrame.SetMode(mode);
}

void TqzvWSExtensions::WriteHeader(std::vector<std::string>& lines) const {
  // A server answers with one line only, that of the extension DecodeExtensions activated.
  if (FMode == TwsApplicationMode::appServer) {
    if (FPerMessage_Deflate.Active())
      lines.push_back(FPerMessage_Deflate.GetHeaderExtension());
    else if (FDeflateFrame.Active())
      lines.push_back(FDeflateFrame.GetHeaderExtension());
    return;
  }
  if (FPerMessage_Deflate.Enabled())
    lines.push_back("Sec-WebSocket-Extensions: " + FPerMessage_Deflate.OfferValue());
  if (FDeflateFrame.Enabled()) lines.push_back(FDeflateFrame.GetHeaderExtension());
}

std::vector<std::string> TqzvWSExtensions::OfferedNames() const {
  std::vector<std::string> names;
  if (FPerMessage_Deflate.Enabled()) names.push_back("permessage-deflate");
  if (FDeflateFrame.Enabled()) names.push_back(FDeflateFrame.GetName());
  return names;
}

void TqzvWSExtensions::DecodeExtensions(std::string_view value) {
  for (std::string_view element : SplitCommaList(value)) {
    if (FMode == TwsApplicationMode::appServer) {
      // The first element accepted wins; later offers are not examined at all.
      if (FPerMessage_Deflate.Active() || FDeflateFrame.Active()) break;
      if (FPerMessage_Deflate.Enabled() && FPerMessage_Deflate.AcceptOffer(element))
        FPerMessage_Deflate.SetActive(true);
      else if (FDeflateFrame.Enabled() && FDeflateFrame.DecodeExtension(element))
        FDeflateFrame.SetActive(true);
      continue;
    }
    // Client: every element must answer an offer of ours, once.
    if (FPerMessage_Deflate.Enabled() && FPerMessage_Deflate.AcceptAnswer(element)) {
      // Checked before activating, so a second agreed element, for either extension, is refused
      // rather than replacing the first.
      if (FPerMessage_Deflate.Active() || FDeflateFrame.Active()) RefuseAnswer(element);
      FPerMessage_Deflate.SetActive(true);
    } else if (FDeflateFrame.Enabled() && FDeflateFrame.DecodeExtension(element)) {
      if (FPerMessage_Deflate.Active() || FDeflateFrame.Active()) RefuseAnswer(element);
      FDeflateFrame.SetActive(true);
    } else {
      RefuseAnswer(element);
    }
  }
}

std::vector<std::string> TqzvWSExtensions::GetList() const {
  std::vector<std::string> list;
  if (FPerMessage_Deflate.Active()) list.push_back("permessage-deflate");
  if (FDeflateFrame.Active()) list.push_back(FDeflateFrame.GetName());
  return list;
}

TqzvWSExtension_Base* TqzvWSExtensions::ActiveExtension() {
  if (FPerMessage_Deflate.Active()) return &FPerMessage_Deflate;
  if (FDeflateFrame.Active()) return &FDeflateFrame;
  return nullptr;
}

void TqzvWSExtensions::DecodeHeader(uint8_t firstOctet) {
  if (auto* e = ActiveExtension()) e->DecodeHeader(firstOctet);
}

void TqzvWSExtensions::EncodeHeader(uint8_t& firstOctet) {
  auto* e = ActiveExtension();
  // RSV1 is set only when the message will really be compressed, so an agreed 8-bit window sends
  // frames with RSV1 clear.
  if (e && e->SendsCompressed()) TqzvWSExtension_Base::EncodeHeader(firstOctet);
}

void TqzvWSExtensions::ReadStream(std::string& stream) {
  auto* e = ActiveExtension();
  // Only messages the active extension reports as compressed are inflated, limited to
  // FMaxMessageSize.
  if (e && e->MessageCompressed()) e->InflateFrame(stream, FMaxMessageSize);
}

void TqzvWSExtensions::WriteStream(std::string& stream) {
  auto* e = ActiveExtension();
  if (e && e->SendsCompressed()) e->DeflateFrame(stream);
}

std::unique_ptr<TqzvWSExtensions_Base> TqzvWSExtensions::Clone() const {
  // Copying goes through Assign, so the clone keeps the settings and its permessage-deflate starts
  // inactive with no streams of its own.
  return std::make_unique<TqzvWSExtensions>(*this);
}

}  // namespace qzv
