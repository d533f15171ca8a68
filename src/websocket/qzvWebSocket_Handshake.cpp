/*
 * Computes the RFC 6455 accept value, decodes the legacy draft's key numbers, and assembles a
 * header block from pieces of any size. Feed keeps a partial line in FPending across calls and
 * stops at the empty line that ends the block or, in request mode, at a status; Reset clears it
 * all for reuse.
 */
#include "qzvWebSocket_Handshake.h"

#include "qzvBase_Exceptions.h"
#include "qzvBase_Helpers.h"
#include "qzvWebSocket_Messages.h"

namespace qzv {

std::string GetWSAcceptKey(std::string_view key) {
  std::string text(key);
  text += kWebSocketKeyGUID;
  return EncodeBase64Bytes(HashSHA1Bytes(AsBytes(text)));
}

TqzvWSHixieKey DecodeHixieKey(std::string_view keyText) {
  TqzvWSHixieKey out;
  for (char c : keyText) {
    if (c >= '0' && c <= '9')
      out.Number = out.Number * 10u + static_cast<uint32_t>(c - '0');
    else if (c == ' ')
      ++out.Spaces;
  }
  if (out.Spaces == 0) throw TqzvWSException(msg::kClientHixieKey);
  return out;
}

size_t TqzvWSHandshakeReader::Feed(std::string_view bytes) {
  size_t used = 0;
  while (used < bytes.size() && !FComplete && FStatus == 0) {
    size_t lf = bytes.find('\n', used);
    size_t take = (lf == std::string_view::npos ? bytes.size() : lf + 1) - used;
    // FTotal never exceeds FMaxBytes, since a piece is counted only when it fits, so this
    // subtraction cannot wrap.
    if (take > FMaxBytes - FTotal) {
      if (!FRequestMode) throw TqzvWSException(msg::kClientHeaderTooLarge);
      // Still inside the first line means the request line is too long (414); otherwise the whole
      // block is (431).
      FStatus = FLines.empty() ? 414 : 431;
      break;
    }
    // The bound allows the line plus CR LF: with 8192, a first line of 8194 bytes including its
    // ends passes, and one of 8195 gives 414.
    if (FRequestMode && FLines.empty() && FPending.size() + take > kMaxRequestLineBytes + 2) {
      FStatus = 414;
      break;
    }
    FTotal += take;
    if (lf == std::string_view::npos) {
      FPending.append(bytes.substr(used));
      used = bytes.size();
      break;
    }
    FPending.append(bytes.substr(used, lf - used));
    used = lf + 1;
    if (!FPending.empty() && FPending.back() == '\r') FPending.pop_back();
    if (FPending.empty()) {
      // A request may be preceded by empty lines (left over from an earlier body).
      if (!(FRequestMode && FLines.empty())) FComplete = true;
    } else {
      if (!FRequestMode)
        for (char& c : FPending)
          if (static_cast<unsigned char>(c) > 127) c = '?';
      FLines.push_back(std::move(FPending));
      if (!FRequestMode && FLines.size() > kMaxAnswerHeaderLines)
        throw TqzvWSException(msg::kClientHeaderTooLarge);
    }
    FPending.clear();
  }
  return used;
}

void TqzvWSHandshakeReader::Reset() {
  FTotal = 0;
  FStatus = 0;
  FComplete = false;
  FPending.clear();
  FLines.clear();
}

}  // namespace qzv
