// Enumerations shared by the frame codec, the connection and the components.
// Wire values come from constexpr tables, never from an enumeration's ordinal.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qzv {

// Message and frame kind. opNone marks that no message is in progress; it is never written.
enum class TOpcode : uint8_t { opContinuation, opText, opBinary, opClose, opPing, opPong, opNone };

// Wire opcode of each TOpcode, in declaration order. opNone has no wire value (0xFF here).
inline constexpr std::array<uint8_t, 7> kOpcodeWire = {0x0, 0x1, 0x2, 0x8, 0x9, 0xA, 0xFF};
// Names used in log lines ("[text] payload").
inline constexpr std::array<std::string_view, 7> kOpcodeName = {
    "continuation", "text", "binary", "close", "ping", "pong", "none"};

constexpr uint8_t OpcodeToWire(TOpcode op) {
  return kOpcodeWire[static_cast<size_t>(op)];
}
constexpr std::string_view OpcodeName(TOpcode op) {
  return kOpcodeName[static_cast<size_t>(op)];
}
// Close, ping and pong.
constexpr bool IsControlOpcode(TOpcode op) {
  return op == TOpcode::opClose || op == TOpcode::opPing || op == TOpcode::opPong;
}
// The TOpcode of a wire opcode; false for a reserved value (0x3..0x7, 0xB..0xF).
constexpr bool OpcodeFromWire(uint8_t wire, TOpcode& op) {
  for (size_t i = 0; i + 1 < kOpcodeWire.size(); ++i)
    if (kOpcodeWire[i] == wire) {
      op = static_cast<TOpcode>(i);
      return true;
    }
  return false;
}

// Length class of a frame: 7-bit length in the second octet, or 126 / 127 with 2 / 8 octets.
enum class TPayload : uint8_t { pa7bits, pa16bits, pa64bits };

// Which codec a connection speaks. spRFC8441 frames are handled by neither codec here.
enum class TwsSpecification : uint8_t { spRFC6455, spHixie76, spRFC8441 };

// How received fragments are delivered: gathered into whole messages only, as fragment events
// only, or both.
enum class TwsFragmentedMessages : uint8_t { frgOnlyBuffer, frgOnlyFragmented, frgAll };

// Sending one message in several calls.
enum class TwsStreaming : uint8_t { stmNone, stmFirst, stmContinue, stmLast, stmContinueAndLast };

// Outgoing queue level of a message kind; qmNone writes at once.
enum class TwsQueueMsgLevels : uint8_t { qmNone, qmLevel0, qmLevel1, qmLevel2 };

}  // namespace qzv
