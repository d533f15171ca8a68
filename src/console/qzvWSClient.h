// The console front end of a plain WebSocket client: the commands "open", "close", "write",
// "broadcast", "heartbeat" and "watchdog", and one JSON line per client event.
//
// Every event line is valid JSON: inserted texts are escaped as JSON string bodies (only the
// quote, the backslash and control characters change; a text that needs no escaping appears
// exactly as it is).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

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

  // EXIT or the end of the input: ends what is open as a user would by hand. A connect under
  // way is aborted at once; an open connection gets a close frame with 1000 and its end is
  // awaited for at most kConsoleCloseWaitMs. Front ends with a subprotocol end it first.
  // Main thread; takes the command lock, so remote commands wait meanwhile.
  virtual void EndSession();
  // What the last connect came to, for the program's exit code (the codes --help lists):
  // 0 when there was none or it succeeded (with its login, where a subprotocol logs in),
  // kExitConnectFailed when it failed, kExitLoginRefused when the login was refused.
  int ExitCode() const { return FExitCode.load(); }
  static constexpr int kExitConnectFailed = 3;
  static constexpr int kExitLoginRefused = 4;

  // The console's own limits of a connect (ms): the TCP connect with a proxy's negotiation and
  // TLS, then the opening handshake (with a subprotocol's login) until the connection is open.
  static constexpr int32_t kConsoleConnectTimeoutMs = 10000;
  static constexpr int32_t kConsoleHandshakeTimeoutMs = 10000;
  // Other limits for the next "open" (tests). Main thread, between commands.
  void SetConsoleTimeouts(int32_t connectMs, int32_t handshakeMs);
  // How long EXIT waits for the peer to answer a close frame.
  static constexpr int32_t kConsoleCloseWaitMs = 3000;

 protected:
  // How a connect ended.
  enum class TqzvConnectOutcome { coOpened, coFailed, coLoginRefused };
  // Ends the connect under way (if any) with outcome: commands waiting for it go on. Any thread.
  // An outcome already decided for it (ConnectDecided) wins over the one given here.
  void ConnectSettled(TqzvConnectOutcome outcome);
  // Records how the connect under way ended before its event line is printed, and before
  // ConnectSettled lets the commands waiting for it go on (so that their lines follow the event
  // line): a script that reads the line and answers at once ("close") finds the outcome taken
  // and does not count the connect as aborted. Any thread.
  void ConnectDecided(TqzvConnectOutcome outcome);
  // True while a connect started by "open" has not ended.
  bool ConnectPending();
  // Ordering for scripts: while a connect is under way, waits until it ends (at most its
  // connect and handshake time-outs). Returns at once when none is under way.
  void WaitForConnect();
  // Wakes the waits of EndSession (an event that may end what they wait for). Any thread.
  void NotifyConsoleState();
  // Waits until done() or the deadline; done is checked under the state lock whenever an event
  // calls NotifyConsoleState.
  bool WaitConsoleState(const std::function<bool()>& done, std::chrono::milliseconds limit);
  // Aborts a connect under way and joins the thread that runs it. Main thread or a command.
  void AbortConnect();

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

  // "open": the URL checked (a port out of range has its own text), then the connect on the
  // connecting thread, so that the console reads on while it runs.
  void DoOpenCommand();
  // "close": an optional "code" that RFC 6455 lets an endpoint send (1000 without one).
  void DoCloseCommand();
  // The connecting thread: the connect, then the wait for the handshake's end within the
  // console's handshake time-out.
  void RunConnect(uint64_t attempt);
  void JoinConnector();

  std::mutex FClientLock;  // guards the creation of FWSClient
  std::unique_ptr<TqzvWebSocketClient> FWSClient;

  // The connect bookkeeping. FStateLock is a leaf lock: events take it to record and notify.
  std::mutex FStateLock;
  std::condition_variable FStateChanged;
  bool FConnectPending = false;                       // guarded by FStateLock
  std::optional<TqzvConnectOutcome> FConnectDecided;  // guarded by FStateLock
  uint64_t FConnectAttempt = 0;  // guarded by FStateLock: "open" commands so far
  std::chrono::steady_clock::time_point FConnectDeadline;  // guarded by FStateLock
  std::atomic<bool> FAbortConnect{false};
  std::atomic<int> FExitCode{0};
  std::atomic<int32_t> FConnectTimeoutMs{kConsoleConnectTimeoutMs};
  std::atomic<int32_t> FHandshakeTimeoutMs{kConsoleHandshakeTimeoutMs};
  // The connecting thread of the last "open"; started and joined under the command lock (by
  // commands and EndSession), and by the front end's end once no command can run.
  std::thread FConnector;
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

// The text of a connection's error in plain words where it names a known failure of a connect
// (an HTTP answer instead of the switch to WebSocket, no common subprotocol, a TLS failure, the
// server closing during the handshake while connecting); other texts as they are.
std::string ConnectFailureText(const std::string& error, bool connecting);

// True for a close code an endpoint may send (RFC 6455 section 7.4): 1000 to 1003, 1007 to 1014
// and 3000 to 4999.
bool IsSendableCloseCode(int64_t code);

// The lenient integer conversion of the "close" command's code: leading blanks and a sign,
// decimal digits (hexadecimal after "$" or "0x"), stopping at the first other character with
// the value read so far; empty or nothing readable gives 0. Saturates at the int32 range.
int32_t LenientCodeToInt(std::string_view text);

}  // namespace qzv
