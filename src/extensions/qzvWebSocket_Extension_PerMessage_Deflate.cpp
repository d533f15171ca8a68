/*
 * Negotiates and runs permessage-deflate. The client builds its offer with OfferValue and checks
 * the server's reply with AcceptAnswer. The server checks each offered element with AcceptOffer
 * and, when it takes one, builds its answer. Both methods use ParseExtensionElement and
 * WindowBitsValue and then store the agreed window sizes and no-context-takeover flags.
 * DeflateFrame and InflateFrame then read those fields through the mode-dependent helpers. The
 * helpers pick this side's sending window and reset flags, and the compressors are created on
 * first use.
 */
#include "qzvWebSocket_Extension_PerMessage_Deflate.h"

#include <algorithm>
#include <set>
#include <vector>

#include "qzvBase_Exceptions.h"
#include "qzvBase_Helpers.h"
#include "qzvWebSocket_Messages.h"

namespace qzv {

namespace {

constexpr std::string_view kName = "permessage-deflate";

// A window size parameter's value: 8..15, optionally quoted; -1 when it is not one.
int WindowBitsValue(const TqzvExtensionParam& p) {
  // A bare parameter has no number, so callers decide its default themselves; a quoted "10" is
  // unwrapped to 10, while "7", "16" or "010" give -1.
  if (!p.HasValue) return -1;
  std::string_view v = p.Value;
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  if (v.empty() || v.size() > 2) return -1;
  int n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n >= 8 && n <= 15 ? n : -1;
}

[[noreturn]] void RefuseAnswer(std::string_view element) {
  throw TqzvWSException(FormatMessage(msg::kExtAnswerRefused, element));
}

}  // namespace

// The first part is the name, kept as written. Each later part becomes a parameter whose name is
// lower-cased and whose value is trimmed. For example, " permessage-deflate ;
// Client_Max_Window_Bits = 10" yields the name "permessage-deflate" and the parameter
// client_max_window_bits with the value "10".
bool ParseExtensionElement(std::string_view element, std::string& name,
                           std::vector<TqzvExtensionParam>& params) {
  params.clear();
  size_t start = 0;
  bool first = true;
  for (;;) {
    const size_t semi = element.find(';', start);
    const std::string_view part = TrimText(element.substr(
        start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (first) {
      name = std::string(part);
      first = false;
    } else {
      // An empty part, as in "a;;b" or a trailing ";", makes the whole element unparseable.
      if (part.empty()) return false;
      TqzvExtensionParam p;
      const size_t eq = part.find('=');
      p.Name = LowerCaseASCII(TrimText(part.substr(0, eq)));
      if (eq != std::string_view::npos) {
        p.HasValue = true;
        p.Value = std::string(TrimText(part.substr(eq + 1)));
      }
      params.push_back(std::move(p));
    }
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return !name.empty();
}

// Only settings are copied: the copy starts inactive, with no answer text and no compressor or
// decompressor, so it builds its own streams.
void TqzvWSExtension_PerMessage_Deflate::Assign(const TqzvWSExtension_PerMessage_Deflate& other) {
  FMode = other.FMode;
  FEnabled = other.FEnabled;
  FServerMaxWindowBits = other.FServerMaxWindowBits;
  FServerNoContextTakeOver = other.FServerNoContextTakeOver;
  FClientMaxWindowBits = other.FClientMaxWindowBits;
  FClientNoContextTakeOver = other.FClientNoContextTakeOver;
  FMemLevel = other.FMemLevel;
  FLevel = other.FLevel;
  FActive = false;
  FMessageCompressed = false;
  FHeaderExtension.clear();
  FDeflater.reset();
  FInflater.reset();
}

std::string TqzvWSExtension_PerMessage_Deflate::GetName() const {
  return FMode == TwsApplicationMode::appClient ? "permessage-deflate; client_max_window_bits"
                                                : "permessage-deflate";
}

void TqzvWSExtension_PerMessage_Deflate::SetServerMaxWindowBits(int value) {
  CheckWindowBits(value);
  FServerMaxWindowBits = value;
}

void TqzvWSExtension_PerMessage_Deflate::SetClientMaxWindowBits(int value) {
  CheckWindowBits(value);
  FClientMaxWindowBits = value;
}

std::string TqzvWSExtension_PerMessage_Deflate::OfferValue() const {
  std::string v = "permessage-deflate; client_max_window_bits";
  // A configured 8 is announced as 9, because the client must still be able to compress with the
  // window it offers.
  if (FClientMaxWindowBits != 15) v += "=" + std::to_string(std::max(FClientMaxWindowBits, 9));
  if (FClientNoContextTakeOver) v += ";client_no_context_takeover";
  // The server may always use a smaller window than asked for, so 8 stays 8 here.
  if (FServerMaxWindowBits != 15)
    v += ";server_max_window_bits=" + std::to_string(FServerMaxWindowBits);
  if (FServerNoContextTakeOver) v += ";server_no_context_takeover";
  return v;
}

// On any rejection this returns before touching a field, so a refused element leaves the stored
// settings as they were.
bool TqzvWSExtension_PerMessage_Deflate::AcceptOffer(std::string_view element) {
  std::string name;
  std::vector<TqzvExtensionParam> params;
  if (!ParseExtensionElement(element, name, params) || !SameTextIgnoreCase(name, kName))
    return false;
  std::set<std::string> seen;
  int clientBits = 0;  // 0: not offered; 15 for a bare client_max_window_bits
  int serverBits = 0;  // 0: not offered
  bool clientNoContext = false, serverNoContext = false;
  for (const auto& p : params) {
    // A repeated parameter name rejects the element.
    if (!seen.insert(p.Name).second) return false;
    if (p.Name == "client_max_window_bits") {
      clientBits = p.HasValue ? WindowBitsValue(p) : 15;
      if (clientBits < 0) return false;
    } else if (p.Name == "server_max_window_bits") {
      // A bare server_max_window_bits takes this side's configured size, which the min below still
      // caps.
      serverBits = p.HasValue ? WindowBitsValue(p) : FServerMaxWindowBits;
      // 8 is accepted: this side then sends uncompressed (SendsCompressed).
      if (serverBits < 0) return false;
    } else if (p.Name == "client_no_context_takeover" && !p.HasValue) {
      clientNoContext = true;
    } else if (p.Name == "server_no_context_takeover" && !p.HasValue) {
      serverNoContext = true;
    } else {
      return false;
    }
  }
  std::string answer(kName);
  // Example with defaults of 15 and 15, and the offer
  // client_max_window_bits=10;server_max_window_bits=12. That gives agreedServer=min(12,15)=12 and
  // agreedClient=min(10,15)=10, so the answer is
  // "permessage-deflate;server_max_window_bits=12;client_max_window_bits=10".
  const int ownServer = std::max(FServerMaxWindowBits, 9);
  const int agreedServer = serverBits ? std::min(serverBits, ownServer) : ownServer;
  // The server window is written when the client asked for one or when it differs from 15; a
  // configured 8 is announced as 9.
  if (serverBits || agreedServer != 15)
    answer += ";server_max_window_bits=" + std::to_string(agreedServer);
  if (serverNoContext || FServerNoContextTakeOver) answer += ";server_no_context_takeover";
  int agreedClient = 15;
  // client_max_window_bits may appear in the answer only when the client offered it; otherwise the
  // client window stays 15.
  if (clientBits) {
    agreedClient = std::min(clientBits, FClientMaxWindowBits);
    answer += ";client_max_window_bits=" + std::to_string(agreedClient);
  }
  if (clientNoContext || FClientNoContextTakeOver) answer += ";client_no_context_takeover";
  FServerMaxWindowBits = agreedServer;
  FServerNoContextTakeOver = serverNoContext || FServerNoContextTakeOver;
  FClientMaxWindowBits = agreedClient;
  FClientNoContextTakeOver = clientNoContext || FClientNoContextTakeOver;
  FHeaderExtension = answer;
  return true;
}

bool TqzvWSExtension_PerMessage_Deflate::AcceptAnswer(std::string_view element) {
  std::string name;
  std::vector<TqzvExtensionParam> params;
  // A malformed element is refused with an exception, while a different extension name only
  // returns false so the caller can try another extension.
  if (!ParseExtensionElement(element, name, params)) RefuseAnswer(element);
  if (!SameTextIgnoreCase(name, kName)) return false;
  std::set<std::string> seen;
  int clientBits = 0, serverBits = 0;
  bool clientNoContext = false, serverNoContext = false;
  for (const auto& p : params) {
    if (!seen.insert(p.Name).second) RefuseAnswer(element);
    if (p.Name == "client_max_window_bits") {
      // A bare client_max_window_bits gives -1 here and is refused, since an answer must carry a
      // value.
      clientBits = WindowBitsValue(p);
      // Not above what we offered. 8 is honoured by sending uncompressed (SendsCompressed).
      if (clientBits < 0 || clientBits > std::max(FClientMaxWindowBits, 9)) RefuseAnswer(element);
    } else if (p.Name == "server_max_window_bits") {
      serverBits = WindowBitsValue(p);
      if (serverBits < 0 || serverBits > FServerMaxWindowBits) RefuseAnswer(element);
    } else if (p.Name == "client_no_context_takeover" && !p.HasValue) {
      clientNoContext = true;
    } else if (p.Name == "server_no_context_takeover" && !p.HasValue) {
      serverNoContext = true;
    } else {
      RefuseAnswer(element);
    }
  }
  // With no client_max_window_bits in the answer, the client keeps the window it announced, that
  // is, at least 9.
  if (clientBits)
    FClientMaxWindowBits = clientBits;
  else
    FClientMaxWindowBits = std::max(FClientMaxWindowBits, 9);
  if (serverBits) FServerMaxWindowBits = serverBits;
  FClientNoContextTakeOver = FClientNoContextTakeOver || clientNoContext;
  FServerNoContextTakeOver = FServerNoContextTakeOver || serverNoContext;
  // The stored header text is rebuilt from the now-agreed values.
  FHeaderExtension = OfferValue();
  return true;
}

int TqzvWSExtension_PerMessage_Deflate::SendWindowBits() const {
  return FMode == TwsApplicationMode::appServer ? FServerMaxWindowBits : FClientMaxWindowBits;
}

bool TqzvWSExtension_PerMessage_Deflate::SendsCompressed() const {
  // An agreed 8-bit sending window cannot be used by the compressor, so messages go out
  // uncompressed.
  return SendWindowBits() >= 9;
}

bool TqzvWSExtension_PerMessage_Deflate::SendReset() const {
  return FMode == TwsApplicationMode::appServer ? FServerNoContextTakeOver
                                                : FClientNoContextTakeOver;
}

bool TqzvWSExtension_PerMessage_Deflate::ReceiveReset() const {
  return FMode == TwsApplicationMode::appServer ? FClientNoContextTakeOver
                                                : FServerNoContextTakeOver;
}

void TqzvWSExtension_PerMessage_Deflate::DeflateFrame(std::string& data) {
  if (!SendsCompressed()) return;
  // The window size is fixed when the compressor is created, so it uses the value agreed before
  // the first message sent.
  if (!FDeflater) FDeflater = std::make_unique<TqzvDeflater>(FLevel, SendWindowBits(), FMemLevel);
  FDeflater->Compress(data, SendReset());
}

void TqzvWSExtension_PerMessage_Deflate::InflateFrame(std::string& data, uint64_t maxSize) {
  if (!FInflater) FInflater = std::make_unique<TqzvInflater>();
  // The decompressor is given maxSize as the limit on the inflated size, plus whether the peer
  // agreed to reset its context after every message.
  FInflater->Decompress(data, maxSize, ReceiveReset());
}

}  // namespace qzv
