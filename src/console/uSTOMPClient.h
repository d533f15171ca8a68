// The program's command front end: the WebSocket commands and events of the protocol client
// front end, plus the STOMP commands (those with "protocol":"stomp") and one JSON line per
// STOMP event.
//
// Every line is valid JSON: inserted texts are escaped as JSON string bodies (a text that needs
// no escaping appears exactly as it is). The "authentication" confirmation never shows the
// password: it shows "********". A STOMP command whose values would break a frame (CR, LF or
// NUL in a header value) sends nothing and prints the WebSocket error line
// {"event": "error", "description": "..."}; the program goes on.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "qzvWSProtocolClient.h"
#include "qzvWebSocket_Protocol_STOMP_Client.h"

namespace qzv {

class TqzvCommandLog_STOMP : public TqzvCommandLog_WSProtocolClient {
 public:
  TqzvCommandLog_STOMP();
  // Stops the WebSocket client first (no event reaches the STOMP client afterwards), then
  // destroys the STOMP client, which detaches itself.
  ~TqzvCommandLog_STOMP() override;

  // The STOMP client, created on first use (any thread) with its defaults, its events bound to
  // the line handlers below and attached to the WebSocket client.
  TqzvWSProtocol_STOMP_Client& STOMPComponent();

  // The WebSocket usage text, two empty lines, then the STOMP usage.
  void DoHelp() override;

  // Ends a STOMP session first as a user would (DISCONNECT with a receipt, whose answer is
  // awaited for at most kConsoleCloseWaitMs), then what the WebSocket front end ends.
  void EndSession() override;

 protected:
  void DoProcessJSON() override;

  // Line handlers of the STOMP client's events (run on the client's read thread).
  virtual void DoSTOMPConnectLine(TqzvWSConnection* Connection, const std::string& Version,
                                  const std::string& Server, const std::string& Session,
                                  const std::string& HeartBeat, const std::string& RawHeaders);
  virtual void DoSTOMPErrorLine(TqzvWSConnection* Connection, const std::string& MessageText,
                                const std::string& ContentType, int32_t ContentLength,
                                const std::string& ReceiptId, const std::string& RawHeaders);
  virtual void DoSTOMPMessageLine(TqzvWSConnection* Connection, const std::string& MessageText,
                                  const std::string& Destination, const std::string& MessageId,
                                  const std::string& Subscription, const std::string& ACK,
                                  const std::string& ContentType, const std::string& RawHeaders);
  virtual void DoSTOMPReceiptLine(TqzvWSConnection* Connection, const std::string& ReceiptId,
                                  const std::string& RawHeaders);
  virtual void DoSTOMPDisconnectLine(TqzvWSConnection* Connection, int32_t Code);
  // A STOMP frame refused before sending.
  virtual void DoSTOMPSendErrorLine(TqzvWSConnection* Connection, const std::string& Error);

 private:
  void DoAuthenticationCommand();
  void DoHeartBeatCommand();
  std::string Param(const char* aName);

  // RECEIPT frames seen so far (EndSession waits for the answer to its DISCONNECT).
  std::atomic<uint64_t> FReceipts{0};
  std::mutex FSTOMPLock;  // guards the creation of FSTOMP
  std::unique_ptr<TqzvWSProtocol_STOMP_Client> FSTOMP;
};

// The program's single front end, created on the first call (any thread) and destroyed when
// the program ends.
TqzvCommandLog_STOMP& STOMPCommandLog();

}  // namespace qzv
