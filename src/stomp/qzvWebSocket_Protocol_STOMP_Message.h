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

 private:
  uint32_t FThreadId = 0;
  std::string FConnectionId;
};

}  // namespace qzv
