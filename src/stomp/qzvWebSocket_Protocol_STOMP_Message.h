// The STOMP client's per-connection frame object: the frames of one connection, with the ids
// of the connection and thread it belongs to.
#pragma once

#include <cstdint>
#include <string>

#include "qzvSTOMP.h"

namespace qzv {

class TqzvWSSTOMPMessage : public TqzvSTOMP {
 public:
  uint32_t ThreadId() const { return FThreadId; }
  void SetThreadId(uint32_t aValue) { FThreadId = aValue; }
  const std::string& ConnectionId() const { return FConnectionId; }
  void SetConnectionId(const std::string& aValue) { FConnectionId = aValue; }
  // On a byte stream (plain TCP): the beginning of a frame whose rest has not arrived yet.
  // Only the connection's reading thread touches it.
  std::string& StreamTail() { return FStreamTail; }

 private:
  uint32_t FThreadId = 0;
  std::string FConnectionId;
  std::string FStreamTail;
};

}  // namespace qzv
