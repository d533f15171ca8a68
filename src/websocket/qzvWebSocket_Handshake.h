// The pieces of the opening handshake that both sides use: the accept value of RFC 6455, the
// legacy draft's key numbers, and an incremental reader of a header block (a server's answer or
// a client's request). Pure functions: nothing here touches a socket, thread or clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qzv {

// The fixed GUID of RFC 6455 that the accept key is computed with.
inline constexpr std::string_view kWebSocketKeyGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// The most bytes a header block (first line, header lines and their line ends, the final empty
// line included) may take before the handshake fails.
inline constexpr size_t kMaxHandshakeHeaderBytes = 1024000;
// The most lines (first line included) a server's answer may have: a few dozen is usual, and
// each line costs a string, so a peer that sends many short ones is refused early.
inline constexpr size_t kMaxAnswerHeaderLines = 2048;
// What a server takes of a client's request: the request line, and the whole header block.
inline constexpr size_t kMaxRequestLineBytes = 8192;
inline constexpr size_t kMaxRequestHeaderBytes = 65536;

// Base64(SHA-1(key + GUID)): 28 characters ending "=".
std::string GetWSAcceptKey(std::string_view key);

// Legacy draft-76 key decoding (the server's challenge answer): every digit appends to a decimal
// number (unsigned 32-bit, wrapping), every blank counts. Raises TqzvWSException
// "Error decoding sec-webSocket-key." when there is no blank.
struct TqzvWSHixieKey {
  uint32_t Number = 0;
  uint32_t Spaces = 0;
};
TqzvWSHixieKey DecodeHixieKey(std::string_view keyText);

// Collects a header block (a server's answer, or a client's request) from received bytes, which
// may arrive in any pieces. Lines end at LF; one CR before it is removed; bytes above 127 read as
// "?" (7-bit ASCII). The block ends at the first empty line.
class TqzvWSHandshakeReader {
 public:
  explicit TqzvWSHandshakeReader(size_t maxHeaderBytes = kMaxHandshakeHeaderBytes)
      : FMaxBytes(maxHeaderBytes) {}

  // Takes bytes up to and including the empty line that ends the block and returns how many it
  // took; bytes after that line (the first frames) are left to the caller. Once complete it
  // takes nothing. Raises TqzvWSException "Handshake Error: Header block too large" as soon as
  // the block exceeds the bound, or (an answer) has more than kMaxAnswerHeaderLines lines.
  size_t Feed(std::string_view bytes);

  bool Complete() const { return FComplete; }
  // The lines received so far, without line ends, the empty line not included.
  const std::vector<std::string>& Lines() const { return FLines; }
  // Starts over (a new connection).
  void Reset();

  // A server reading a client's request: octets are kept as they came (so that a checker can
  // refuse what is not allowed instead of reading it as "?"), empty lines before the request
  // line are skipped, and the bounds end the block with a status instead of an exception:
  // 414 for a request line over kMaxRequestLineBytes, 431 for a block over the reader's bound.
  void SetRequestMode() { FRequestMode = true; }
  // 0 while the bounds hold (request mode only).
  int Status() const { return FStatus; }

 private:
  size_t FMaxBytes;
  size_t FTotal = 0;  // bytes of the block taken so far
  bool FRequestMode = false;
  int FStatus = 0;
  bool FComplete = false;
  std::string FPending;  // the line being received
  std::vector<std::string> FLines;
};

}  // namespace qzv
