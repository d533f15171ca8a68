// The TCP layer of a connection and of a component: the last received message and error, and
// the end-of-frame marker that delimits messages in the plain-TCP transport (no WebSocket
// framing). The WebSocket connection derives from TqzvTCPConnection_Base.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qzvSocket_Classes.h"

namespace qzv {

// How the plain-TCP transport looks for the end-of-frame marker.
enum class TtcpEOFScanBuffer : uint8_t { eofScanNone, eofScanLatestBytes, eofScanAllBytes };

class TqzvTCPConnection_Base : public TqzvSocketConnection_Base {
 public:
  // Text of the last text message, for the message event and for WriteAndWaitData, which
  // polls it from another thread. Only the reading thread writes the text (under FCS), so that
  // thread may hand it to the message event by reference, without the lock; other threads read
  // it under FCS. Clearing it from another thread only marks it cleared.
  std::string MsgReceived() const {
    std::lock_guard guard(FCS);
    return FMsgReceivedCleared ? std::string() : FMsgReceived;
  }
  // REQUIRES: the reading thread (or no reading thread yet).
  void SetMsgReceived(const std::string& value) {
    std::lock_guard guard(FCS);
    FMsgReceived = value;
    FMsgReceivedCleared = false;
  }
  // Any thread: MsgReceived reads empty until the next text arrives.
  void ClearMsgReceived() {
    std::lock_guard guard(FCS);
    FMsgReceivedCleared = true;
  }
  // The last binary message. REQUIRES: the read thread, or FCS held.
  std::string& MsgBinaryReceived() { return FMsgBinaryReceived; }
  std::string MsgException() const { return Locked(FMsgException); }
  void SetMsgException(const std::string& value) {
    std::lock_guard guard(FCS);
    FMsgException = value;
  }
  bool MustDisconnect() const { return FMustDisconnect.load(); }
  void SetMustDisconnect(bool value) { FMustDisconnect = value; }

  // End-of-frame marker of the plain-TCP transport. Set up before the connection is used.
  TtcpEOFScanBuffer TCPEndOfFrameScanBuffer() const { return FTCPEndOfFrameScanBuffer; }
  void SetTCPEndOfFrameScanBuffer(TtcpEOFScanBuffer value) { FTCPEndOfFrameScanBuffer = value; }
  const std::vector<uint8_t>& TCPEndOfFrame() const { return FTCPEndOfFrame; }
  void AddTCPEndOfFrame(uint8_t value) { FTCPEndOfFrame.push_back(value); }
  void ClearTCPEndOfFrame() { FTCPEndOfFrame.clear(); }

 protected:
  std::string FMsgReceived;          // written by the reading thread under FCS
  bool FMsgReceivedCleared = false;  // guarded by FCS
  std::string FMsgBinaryReceived;    // read thread
  std::string FMsgException;         // guarded by FCS
  std::atomic<bool> FMustDisconnect{false};
  TtcpEOFScanBuffer FTCPEndOfFrameScanBuffer = TtcpEOFScanBuffer::eofScanNone;
  std::vector<uint8_t> FTCPEndOfFrame;
};

// The names the TCP level of a connection and of a component also go by; they add nothing.
using TqzvTCPConnection = TqzvTCPConnection_Base;
using TqzvTCPComponent_Base = TqzvSocketComponent_Base;

}  // namespace qzv
