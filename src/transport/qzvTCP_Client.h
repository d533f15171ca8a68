// The TCP client of the stack: connects a socket to host and port, stacks the configured layers
// on it (a proxy tunnel, then TLS), owns the I/O handler with the input buffer, and runs one
// read thread that watches the socket and calls back when bytes wait. Also the traffic log file
// and throttle intercepts that the WebSocket client installs at every connect.
//
// How the WebSocket layers use it:
// - Before Connect: SetHost/SetPort/SetIPVersion/SetConnectTimeout/SetReadTimeout/SetUseNagle/
//   SetBoundPortMin/Max; AddLayer for a proxy tunnel and then TLS (SetProxyAddress for the
//   proxy's own address); ApplyIntercepts(logFile, throttle); OnConnected, OnStatus, OnThread,
//   OnRead, OnReadException.
// - OnConnected (connecting thread, before the read thread exists): socket options through
//   Socket() (SetSendTimeout, SetKeepAliveValues), the handshake request through IOHandler().
// - OnRead (read thread): bytes wait in IOHandler()'s input buffer: InputBufferSize(),
//   ReadBufferedBytes(dst, n) (never waits), PeekInputBuffer(); wait for more with
//   CheckForDataOnSource(10); header lines with Capture/ReadLn (these wait up to ReadTimeout).
// - Writes from any thread: IOHandler().WriteBufferOpen(), Write(...), WriteBufferFlush(),
//   WriteBufferClose() (WriteBufferClear() discards), serialised by the caller's own lock; they
//   never take this client's FCS.
// - OnReadException (read thread): a read failed; an EIdSilentException (EIdConnClosedGracefully)
//   means the peer closed cleanly, EIdClosedSocket that this side closed the socket.
// - The traffic log for the frame hooks: TqzvIdLogFileBase::Find(IOHandler().GetIntercept()),
//   then Suspend()/Resume() around raw frame writes and LogSent("[text] ...").
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qzvBase_Classes.h"
#include "qzvPlatform_IOHandler.h"
#include "qzvPlatform_Socket.h"
#include "qzvPlatform_Stream.h"
#include "qzvSocket_Classes.h"
#include "qzvWebSocket_Classes_SyncObjs.h"
#include "qzvWebSocket_Messages.h"

namespace qzv {

class TqzvIdTCPClient;

// tcpmDefault: a new read thread per connection, ending with the connection (the WebSocket
// client). tcpmCommands: one thread for the client's life whose reading is switched on and off.
enum class TqzvTCPMode : uint8_t { tcpmDefault, tcpmCommands };

using TqzvTCPNotifyEvent = std::function<void(TqzvIdTCPClient* Sender)>;
using TqzvTCPWaitLimitEvent = std::function<int(TqzvIdTCPClient* Sender)>;
using TqzvReadThreadExceptionEvent =
    std::function<void(TqzvIdTCPClient* Sender, const std::exception& E)>;
using TqzvTCPStatusEvent = std::function<void(TqzvIdTCPClient* Sender, platform::TIdStatus Status)>;

// Wraps the stream below (the socket, or an earlier layer) in a further layer, e.g. a proxy
// tunnel to host:port or a TLS session with host as the name to check. Runs on the connecting
// thread during Connect; throws to fail the connect (the lower stream is then closed).
using TqzvLayerFactory = std::function<platform::ByteStreamPtr(
    platform::ByteStreamPtr lower, const std::string& host, uint16_t port)>;

// Opens the bottom stream. The default connects a TCP socket (TcpSocket::Connect); tests may
// hand out one end of a socketpair or a memory stream instead.
using TqzvSocketConnector =
    std::function<platform::ByteStreamPtr(const platform::ConnectOptions& options)>;

// ---------------------------------------------------------------------------------------------
// The read thread. Created by the client (GetTCPRead), started at once, armed by FReadSocket.
class TqzvTCPReadThread : public TqzvIdThread {
 public:
  // client: the owner (not owned; it outlives this thread). Created stopped: Start runs it.
  TqzvTCPReadThread(TqzvIdTCPClient* client, TqzvTCPMode mode);
  ~TqzvTCPReadThread() override;

  // Passes the request on only in tcpmCommands or once the first cycle has begun; an earlier
  // request in tcpmDefault is ignored (the socket's closing ends the thread instead). Hides the
  // base operation: call it through a TqzvTCPReadThread.
  void Terminate();
  // Terminates whatever the state (used by the owner once the socket is closed).
  void ForceTerminate();

  // Reading happens only while true. Any thread; set it through SetReadSocket, which also wakes
  // the thread from its idle wait.
  std::atomic<bool> FReadSocket{false};
  void SetReadSocket(bool value);
  TqzvIdTCPClient* const FClient;
  // Wired by the owner before Start; called on this thread only.
  TqzvTCPNotifyEvent FOnReadMessage;
  TqzvTCPNotifyEvent FOnReadThread;
  TqzvTCPWaitLimitEvent FOnWaitLimit;
  TqzvReadThreadExceptionEvent FOnReadException;
  // Set at the start of the first cycle.
  std::atomic<bool> FExecuted{false};
  const TqzvTCPMode FTCPMode;

 protected:
  void Run() override;
  // Call FOnReadMessage / FOnReadException with FIsExecuting set.
  virtual void DoReadMessage();
  virtual void DoReadException(const std::exception& E);

 private:
  // epoch: FReadEpoch when the failing cycle began.
  void HandleError(const std::exception& E, bool silent, uint64_t epoch);
  std::atomic<bool> FTerminateIgnored{false};
  bool FNoProgress = false;  // the last read callback left the input buffer as it was
  // Counts the times reading was switched off (commands mode). A cycle that began before the
  // last switch-off may fail on the socket closed since (or on the one before a reconnect):
  // that failure is the disconnect itself, never news about the connection now open.
  std::atomic<uint64_t> FReadEpoch{0};
};

// ---------------------------------------------------------------------------------------------
// Masks the values of secret header lines ("Authorization:", "Proxy-Authorization:",
// "passcode:", wherever the name appears on a line) in text fed piece by piece: a name or a
// value split across pieces is still found and masked, up to the end of its line.
class TqzvSecretMasker {
 public:
  // Appends data to out with every secret value replaced by "********".
  void Feed(std::string_view data, std::string& out);

 private:
  static constexpr size_t kRecentMax = 32;
  std::string FRecent;    // the current line's last octets, lower case
  bool FMasking = false;  // inside a secret value (until the end of its line)
  bool FMarked = false;   // the mark for the current value is written
};

// ---------------------------------------------------------------------------------------------
// Traffic log file intercept. Entries: "Recv " / "Sent " + local date-time + ": " + the bytes as
// 8-bit characters + CR LF; "Stat Connected." / "Stat Disconnected." + CR LF. Appended; writes
// serialised by its own lock. The value of an "Authorization:", "Proxy-Authorization:" or
// "passcode:" header is never written in clear: it is replaced by "********", also when the raw
// chunks of one direction cut it (each direction keeps its masking state across chunks).
class TqzvIdLogFileBase : public platform::Intercept {
 public:
  TqzvIdLogFileBase() = default;
  ~TqzvIdLogFileBase() override;

  const std::string& Filename() const { return FFilename; }
  // Taken only while not active.
  void SetFilename(const std::string& value);
  bool Active() const { return FActive.load(); }
  // true opens the file for appending (a failure leaves the log inactive and throws
  // EIdException); false closes it.
  void SetActive(bool value);

  // While suspended, raw sent bytes are not logged (the connection logs its frames as text).
  void Suspend() { FSuspended = true; }
  void Resume() { FSuspended = false; }
  bool Suspended() const { return FSuspended.load(); }

  // Entries written by the connection itself (e.g. "[text] hello" for an unmasked frame).
  void LogSent(std::string_view text) { WriteEntry("Sent ", text); }
  void LogReceived(std::string_view text) { WriteEntry("Recv ", text); }
  void LogStatus(std::string_view text);

  // The active log in an intercept chain (e.g. an I/O handler's GetIntercept()), or null: how
  // a connection that knows only its I/O handler finds the log to suspend and write to.
  static TqzvIdLogFileBase* Find(platform::Intercept* head);

  // The masking rule, exposed for tests: header values of the secret headers above replaced.
  static std::string MaskSecrets(std::string_view data);

 protected:
  void Connected() override {
    {
      std::lock_guard guard(FMaskLock);
      FRecvMasker = {};
      FSendMasker = {};
    }
    LogStatus(msg::kLogConnected);
  }
  void Disconnected() override { LogStatus(msg::kLogDisconnected); }
  void Received(std::string_view data) override { WriteChunk("Recv ", FRecvMasker, data); }
  void Sending(std::string_view data) override {
    if (!FSuspended.load()) WriteChunk("Sent ", FSendMasker, data);
  }

 private:
  void WriteEntry(const char* kind, std::string_view data);
  // A raw chunk of one direction, masked with that direction's state.
  void WriteChunk(const char* kind, TqzvSecretMasker& masker, std::string_view data);
  void WriteRaw(const std::string& line);

  std::mutex FMaskLock;  // guards the two maskers (the reading and a writing thread)
  TqzvSecretMasker FRecvMasker, FSendMasker;

  std::mutex FLock;            // serialises file access
  std::FILE* FFile = nullptr;  // guarded by FLock
  std::string FFilename;       // guarded by FLock
  std::atomic<bool> FActive{false};
  std::atomic<bool> FSuspended{false};
};

class TqzvIdLogFileClient : public TqzvIdLogFileBase {};

// Limits both directions to BitsPerSec: after each chunk the passing thread waits until the
// chunk's bits fit the rate since the previous one.
class TqzvIdInterceptThrottler : public platform::Intercept {
 public:
  int32_t BitsPerSec() const { return FBitsPerSec.load(); }
  void SetBitsPerSec(int32_t value) { FBitsPerSec = value; }

 protected:
  void Received(std::string_view data) override { Pace(FRecvNext, data.size()); }
  void Sending(std::string_view data) override { Pace(FSendNext, data.size()); }

 private:
  using Clock = std::chrono::steady_clock;
  void Pace(Clock::time_point& next, size_t bytes);
  std::atomic<int32_t> FBitsPerSec{0};
  std::mutex FLock;
  Clock::time_point FRecvNext{};  // guarded by FLock
  Clock::time_point FSendNext{};  // guarded by FLock
};

// ---------------------------------------------------------------------------------------------
class TqzvIdTCPClient {
 public:
  TqzvIdTCPClient();
  // Ends the read thread (waiting for it unless called on it), then closes the connection.
  virtual ~TqzvIdTCPClient();
  TqzvIdTCPClient(const TqzvIdTCPClient&) = delete;
  TqzvIdTCPClient& operator=(const TqzvIdTCPClient&) = delete;

  // --- settings (set before Connect) ---
  const std::string& Host() const { return FHost; }
  void SetHost(const std::string& value) { FHost = value; }
  uint16_t Port() const { return FPort; }
  void SetPort(uint16_t value) { FPort = value; }
  platform::TIdIPVersion IPVersion() const { return FIPVersion; }
  void SetIPVersion(platform::TIdIPVersion value) { FIPVersion = value; }
  // Milliseconds; 0 = the operating system's own limit.
  int ConnectTimeout() const { return FConnectTimeout; }
  void SetConnectTimeout(int value) { FConnectTimeout = value; }
  // Milliseconds a waiting read may wait (handshake lines); -1 = no limit.
  int ReadTimeout() const { return FReadTimeout; }
  void SetReadTimeout(int value);
  bool UseNagle() const { return FUseNagle; }
  void SetUseNagle(bool value) { FUseNagle = value; }
  // Octets of the socket's writer queue past which a writer waits for the peer; 0 (the
  // default): no queue, every write waits in the socket as a blocking one does. Read at each
  // connect.
  size_t SendQueueBytes() const { return FSendQueueBytes; }
  void SetSendQueueBytes(size_t value) { FSendQueueBytes = value; }
  uint16_t BoundPortMin() const { return FBoundPortMin; }
  void SetBoundPortMin(uint16_t value) { FBoundPortMin = value; }
  uint16_t BoundPortMax() const { return FBoundPortMax; }
  void SetBoundPortMax(uint16_t value) { FBoundPortMax = value; }
  TqzvTCPMode TCPMode() const { return FTCPMode; }
  void SetTCPMode(TqzvTCPMode value) { FTCPMode = value; }

  // The socket connects here instead of Host:Port (a proxy); the layers still get Host:Port as
  // their target. Empty host: connect to Host:Port.
  void SetProxyAddress(const std::string& host, uint16_t port);
  // Layers applied in order over the socket at every connect (proxy tunnel first, then TLS).
  void SetLayers(std::vector<TqzvLayerFactory> layers) { FLayers = std::move(layers); }
  void AddLayer(TqzvLayerFactory layer) { FLayers.push_back(std::move(layer)); }
  void ClearLayers() { FLayers.clear(); }
  void SetConnector(TqzvSocketConnector connector) { FConnector = std::move(connector); }

  // Intercept chain head (not owned); ApplyIntercepts sets it from the options.
  void SetIntercept(platform::Intercept* intercept) { FIOHandler.SetIntercept(intercept); }
  platform::Intercept* Intercept() const { return FIOHandler.GetIntercept(); }
  // Chooses the chain for the log file and throttle options: log only, throttle only, or the
  // throttle with the log chained to it; none when neither applies. The log follows
  // log.Enabled and takes log.FileName while inactive. Call before Connect.
  void ApplyIntercepts(const TqzvTCPLogFile& log, const TqzvTCPThrottle& throttle);
  // Created on first use; owned by this client.
  TqzvIdLogFileClient& LogFile();
  TqzvIdInterceptThrottler& Throttle();
  // The log when it is active, else null.
  TqzvIdLogFileClient* ActiveLogFile();

  // --- events (set before Connect; the read thread takes copies of OnThread, OnRead and
  // OnReadException when it is created) ---
  // Connecting thread, after the socket and every layer are up, before the read thread runs.
  TqzvTCPNotifyEvent OnConnected;
  // hsDisconnected when the connection goes down (local close, or the peer seen closing);
  // on the thread that noticed.
  TqzvTCPStatusEvent OnStatus;
  // Read thread: start of every cycle / bytes waiting / a read failed.
  TqzvTCPNotifyEvent OnThread;
  // Read thread: how long its wait for input may last, in ms (-1: until input comes or it is
  // woken): the next deadline of the layer above (a close handshake's).
  TqzvTCPWaitLimitEvent OnWaitLimit;
  TqzvTCPNotifyEvent OnRead;
  TqzvReadThreadExceptionEvent OnReadException;

  // --- operations ---
  // Connects, stacks the layers, fires OnConnected, then arms a fresh read thread (default
  // mode; the previous one is ended and disposed first). Throws EIdSocketError /
  // EIdConnectTimeout / the layers' errors; nothing is left open then.
  void Connect();
  // Stops reading (default mode: ends the read thread and waits for it, unless called on it),
  // closes the connection and empties the input buffer. notifyPeer: nothing to say on raw TCP.
  // A read callback blocked in a socket read is woken by closing the socket; one busy with
  // anything else is waited for until it returns, so nothing is cleared under it.
  // REQUIRES: the caller holds neither FCS nor any lock a read callback may wait for.
  void Disconnect(bool notifyPeer = true);
  // The connection is open and the peer was not seen closing it; taken under FCS.
  bool Connected();
  // Ends a Connect under way on another thread at once: a TCP connect still waiting for the
  // peer stops waiting; the socket it opened is shut down, so a proxy or TLS negotiation
  // waiting on it fails; a Connect that has not opened its socket yet fails as soon as it has.
  // Stays in force until ResetAbortConnect (a caller that starts a connect of its own clears it
  // first). Any thread; takes only FAbortLock.
  void AbortConnect();
  void ResetAbortConnect();

  void EnterCS() { FCS.Acquire(); }
  void LeaveCS() { FCS.Release(); }
  TqzvCriticalSection& CS() { return FCS; }

  // The I/O handler; lives as long as this client, reused by every connection.
  platform::IOHandler& IOHandler() { return FIOHandler; }
  // The socket of the current connection (options, addresses), or null. Valid until the next
  // Connect or this client's destruction.
  platform::TcpSocket* Socket() const { return FIOHandler.Binding(); }

  // The read thread, created (running, wired to OnThread/OnRead/OnReadException) when there is
  // none. Valid until the next Connect in default mode or this client's destruction.
  TqzvTCPReadThread* GetTCPRead();
  // The current read thread or null, creating none.
  TqzvTCPReadThread* TCPRead() const;

 protected:
  virtual void DoConnected();
  // Makes the traffic log object (LogFile's first use); a derived client may make its own kind.
  virtual std::unique_ptr<TqzvIdLogFileClient> NewLogFile() const {
    return std::make_unique<TqzvIdLogFileClient>();
  }

 private:
  void PlatformConnect();
  // Ends the current read thread and waits for it (closing the I/O handler when it does not
  // end by itself within its slice), unless called on it; then releases it.
  void DisposeReadThread();
  // Waits until t has ended, closing the I/O handler under it when it does not end by itself.
  void EndReadThread(TqzvTCPReadThread* t);
  // Waits for t's end at most ms milliseconds; true when it ended.
  static bool WaitForReadThread(TqzvTCPReadThread* t, int ms);

  std::string FHost;
  uint16_t FPort = 0;
  platform::TIdIPVersion FIPVersion = platform::TIdIPVersion::Id_IPv4;
  int FConnectTimeout = 0;
  int FReadTimeout = -1;
  bool FUseNagle = true;
  size_t FSendQueueBytes = 0;
  uint16_t FBoundPortMin = 0;
  uint16_t FBoundPortMax = 0;
  TqzvTCPMode FTCPMode = TqzvTCPMode::tcpmDefault;
  std::string FProxyHost;
  uint16_t FProxyPort = 0;
  std::vector<TqzvLayerFactory> FLayers;
  TqzvSocketConnector FConnector;

  // A duplicate descriptor of the socket of a Connect under way (until its layers are up), for
  // AbortConnect: shutting it down ends the socket however the layers hold it, and it cannot
  // name another socket while it is open. A leaf lock.
  std::mutex FAbortLock;
  int FConnectingFd = -1;      // guarded by FAbortLock
  bool FAbortConnect = false;  // guarded by FAbortLock
  // Ends the TCP connect itself (a peer that never answers the SYN); set and reset with
  // FAbortConnect.
  platform::ConnectAbort FConnectAbort;

  TqzvCriticalSection FCS;  // guards socket reads against the connected test
  platform::IOHandler FIOHandler;
  mutable std::mutex FThreadLock;  // guards FTCPRead (the pointer, not the thread)
  std::unique_ptr<TqzvTCPReadThread> FTCPRead;
  std::unique_ptr<TqzvIdLogFileClient> FLogFile;
  std::unique_ptr<TqzvIdInterceptThrottler> FThrottle;
};

}  // namespace qzv
