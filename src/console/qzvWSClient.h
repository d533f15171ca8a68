// The console front end of a plain WebSocket client: the commands "open", "close", "write",
// "broadcast", "heartbeat" and "watchdog", and one JSON line per client event.
//
// Every event line is valid JSON: inserted texts are escaped as JSON string bodies (only the
// quote, the backslash and control characters change; a text that needs no escaping appears
// exactly as it is).
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "qzvCommand.h"
#include "qzvWebSocket_Client.h"

namespace qzv {

class TqzvCommandLog_WSClient : public TqzvCommandLog {
 public:
  TqzvCommandLog_WSClient();
  // Deactivates the client and joins its threads and timers first, so no event reaches this
  // object while it is being destroyed.
  ~TqzvCommandLog_WSClient() override;

  // The client, created on first use (any thread) with the library's defaults, the five
  // handlers below as its OnConnect, OnDisconnect, OnMessage, OnError and OnException, and
  // TLSOptions IOHandler iohSChannel, Version tls1_2.
  TqzvWebSocketClient& WSClientComponent();

  // Prints the base usage text, then the WebSocket commands.
  void DoHelp() override;

 protected:
  // Deactivates the client for good and waits for its threads and timers to end; events stop.
  // The client object itself stays until this front end is destroyed, so subprotocol objects
  // may still detach from it. A derived front end whose objects the client's events reach (a
  // subprotocol object) calls this first thing in its destructor. Safe to call more than once.
  void ShutdownWSClient();

  void DoProcessJSON() override;

  // Event handlers (run on the client's read or timer threads, neNoSync).
  virtual void OnWSConnectEvent(TqzvWSConnection* Connection);
  virtual void OnWSDisconnectEvent(TqzvWSConnection* Connection, int32_t Code);
  virtual void OnWSErrorEvent(TqzvWSConnection* Connection, const std::string& Error);
  virtual void OnWSExceptionEvent(TqzvWSConnection* Connection, const std::exception& E);
  virtual void OnWSMessageEvent(TqzvWSConnection* Connection, const std::string& Text);

  // The "params" member of the command, or null (parameters are then read at the top level).
  std::shared_ptr<IqzvObjectJSON> ParamsNode();

 private:
  void DoHeartBeatCommand();
  void DoWatchDogCommand();
  // "tls": "verify" (true/false) sets TLSOptions.VerifyCertificate, "ca" TLSOptions.RootCertFile;
  // then the options line with both values. Nothing happens without either.
  void DoTLSCommand();
  // "compression": "enabled" (true/false) offers permessage-deflate from the next open on, and
  // prints the options line.
  void DoCompressionCommand();
  // "proxy": "enabled" (true/false) switches the proxy from the next open on; "host", "port",
  // "type" (http, socks4, socks4a, socks5), "username" and "password" change what is given;
  // then the options line, with the password masked. A port out of range or an unknown type
  // prints an error line and changes nothing.
  void DoProxyCommand();

  std::mutex FClientLock;  // guards the creation of FWSClient
  std::unique_ptr<TqzvWebSocketClient> FWSClient;
};

// The text as a JSON string body: quote, backslash and control characters escaped; every
// other character of valid UTF-8 kept as it is; each byte that is not part of a valid UTF-8
// sequence (a text received over plain TCP may hold any bytes) becomes U+FFFD.
std::string JSONEscapeLineValue(std::string_view text);

// How long one socket write of the console's client may block (ms).
inline constexpr int32_t kConsoleWriteTimeoutMs = 10000;

// A command's string value as it was typed (its escapes not decoded), as a JSON string body
// that shows the same text: valid escapes are kept as typed; a backslash that starts no valid
// escape, a quote, control characters and invalid UTF-8 are escaped or replaced as above.
std::string JSONTypedLineValue(std::string_view typed);

// The error line of a command that needs an open connection and found none.
std::string NotConnectedLine(std::string_view command);

// The lenient integer conversion of the "close" command's code: leading blanks and a sign,
// decimal digits (hexadecimal after "$" or "0x"), stopping at the first other character with
// the value read so far; empty or nothing readable gives 0. Saturates at the int32 range.
int32_t LenientCodeToInt(std::string_view text);

}  // namespace qzv
