// permessage-deflate (RFC 7692): the client's offer, the server's choice among offers, the
// client's check of the answer, and whole-message compression by direction:
//
//   mode       compress with (send)                  inflate (receive), reset unless kept
//   appClient  ClientMaxWindowBits, reset if Client-  ServerNoContextTakeOver
//              NoContextTakeOver
//   appServer  ServerMaxWindowBits, reset if Server-  ClientNoContextTakeOver
//              NoContextTakeOver
//
// zlib cannot compress with an 8-bit window. A value of 8 configured for this side's own sending
// direction is announced as 9 (so that it can still compress); when the peer limits this side's
// sending window to 8 bits (a server's client_max_window_bits=8, a client's
// server_max_window_bits=8), the extension is agreed all the same and this side sends every
// message uncompressed, RSV1 clear, which honours any window (RFC 7692 7.1.2). What the peer
// sends is inflated as usual.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qzvWebSocket_Extension_Base.h"

namespace qzv {

class TqzvWSExtension_PerMessage_Deflate : public TqzvWSExtension_Base {
 public:
  TqzvWSExtension_PerMessage_Deflate() = default;
  TqzvWSExtension_PerMessage_Deflate(const TqzvWSExtension_PerMessage_Deflate& other) {
    Assign(other);
  }
  // Copies mode, Enabled, both window sizes and both context-takeover flags; a copy starts
  // inactive with fresh streams.
  void Assign(const TqzvWSExtension_PerMessage_Deflate& other);

  std::string GetName() const override;

  int ServerMaxWindowBits() const { return FServerMaxWindowBits; }
  void SetServerMaxWindowBits(int value);  // 8..15, else "Invalid Value for WindowBits %d"
  bool ServerNoContextTakeOver() const { return FServerNoContextTakeOver; }
  void SetServerNoContextTakeOver(bool value) { FServerNoContextTakeOver = value; }
  int ClientMaxWindowBits() const { return FClientMaxWindowBits; }
  void SetClientMaxWindowBits(int value);  // 8..15
  bool ClientNoContextTakeOver() const { return FClientNoContextTakeOver; }
  void SetClientNoContextTakeOver(bool value) { FClientNoContextTakeOver = value; }
  int MemLevel() const { return FMemLevel; }
  void SetMemLevel(int value) { FMemLevel = value; }
  int Level() const { return FLevel; }
  void SetLevel(int value) { FLevel = value; }

  // The client's offer value: "permessage-deflate; client_max_window_bits" with the defaults;
  // each parameter at most once.
  std::string OfferValue() const;

  // Server: one offered element ("permessage-deflate; ..."). False when the element is not this
  // extension or cannot be accepted (unknown or repeated parameter, a bad value): the server
  // then tries the next element. When accepted, the answer value is in HeaderExtension() and
  // the agreed parameters are stored.
  bool AcceptOffer(std::string_view element);

  // Client: the server's answer element. False when it does not name this extension. Raises
  // TqzvWSException "Extension answer not acceptable: ..." for an answer a client must refuse
  // (RFC 7692): unknown or repeated parameters, bad values, a client_max_window_bits above the
  // one offered.
  bool AcceptAnswer(std::string_view element);

  // False when the agreed sending window is 8 bits: messages then go uncompressed.
  bool SendsCompressed() const override;
  void DeflateFrame(std::string& data) override;
  void InflateFrame(std::string& data, uint64_t maxSize) override;

 private:
  int SendWindowBits() const;
  bool SendReset() const;
  bool ReceiveReset() const;

  int FServerMaxWindowBits = 15;
  bool FServerNoContextTakeOver = false;
  int FClientMaxWindowBits = 15;
  bool FClientNoContextTakeOver = false;
  int FMemLevel = 9;
  int FLevel = 1;
  std::unique_ptr<TqzvDeflater> FDeflater;  // created on the first message sent
  std::unique_ptr<TqzvInflater> FInflater;  // created on the first message received
};

// The parameters of one extension element ("name; a=1; b"), split at ";" with blanks trimmed.
struct TqzvExtensionParam {
  std::string Name;
  std::string Value;
  bool HasValue = false;
};
bool ParseExtensionElement(std::string_view element, std::string& name,
                           std::vector<TqzvExtensionParam>& params);

}  // namespace qzv
