// The WebSocket connection (state, events, queues, operations shared by client and server
// connections) and the component and event framework (events, notify modes, notify lists,
// held-back messages, routing to subprotocol and API objects, options, timers).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qzvBase_Classes.h"
#include "qzvBase_Exceptions.h"
#include "qzvTCP_Classes.h"
#include "qzvThreadSafety.h"
#include "qzvWebSocket_Classes_Queues.h"
#include "qzvWebSocket_Classes_SyncObjs.h"
#include "qzvWebSocket_Timers.h"
#include "qzvWebSocket_Types.h"

namespace qzv {

class TqzvWSConnection;
class TqzvWSComponent_Base;

// ---------------------------------------------------------------------------------------------
// The extension hooks a connection calls. This base negotiates nothing and changes nothing; the
// extension set (permessage-deflate, deflate-frame) derives from it and overrides the hooks.
class TqzvWSExtensions_Base {
 public:
  virtual ~TqzvWSExtensions_Base() = default;
  // At least one extension is active: the decoder accepts RSV bits only then.
  virtual bool ExtensionNegotiated() const { return false; }
  // Given the first octet of each new received text or binary message (RSV1 marks it
  // compressed). Continuation and control frames never reach it.
  virtual void DecodeHeader(uint8_t firstOctet) {}
  // May set RSV bits on the first octet of an outgoing text or binary frame.
  virtual void EncodeHeader(uint8_t& firstOctet) {}
  // Inflates a received message in place when DecodeHeader marked it compressed.
  virtual void ReadStream(std::string& stream) {}
  // Compresses an outgoing message in place.
  virtual void WriteStream(std::string& stream) {}
  // A compression extension is active.
  virtual bool GetCompression() const { return false; }
  // A fresh copy for a new connection (own activation state and histories).
  virtual std::unique_ptr<TqzvWSExtensions_Base> Clone() const {
    return std::make_unique<TqzvWSExtensions_Base>();
  }
  // The largest message an inflated stream may become (the connection's maximum): inflating
  // stops there with EqzvInflateTooBig.
  virtual void SetMaxMessageSize(uint64_t value) {}
};

// ---------------------------------------------------------------------------------------------
// Event types. The first argument is the connection; an error or exception without a
// connection (a failed connect, a timer failure) passes null.
using TqzvWSConnectEvent = std::function<void(TqzvWSConnection* Connection)>;
using TqzvWSDisconnectEvent = std::function<void(TqzvWSConnection* Connection, int32_t Code)>;
using TqzvWSMessageEvent =
    std::function<void(TqzvWSConnection* Connection, const std::string& Text)>;
using TqzvWSBinaryEvent =
    std::function<void(TqzvWSConnection* Connection, const std::string& Data)>;
using TqzvWSFragmentedEvent = std::function<void(
    TqzvWSConnection* Connection, const std::string& Data, TOpcode OpCode, bool Continuation)>;
using TqzvWSErrorEvent =
    std::function<void(TqzvWSConnection* Connection, const std::string& Error)>;
using TqzvExceptionEvent =
    std::function<void(TqzvWSConnection* Connection, const std::exception& E)>;
using TqzvWSHandshakeEvent =
    std::function<void(TqzvWSConnection* Connection, std::vector<std::string>& Headers)>;

// A copy of an exception that outlives the handler that caught it: the transport's silent,
// closed-gracefully, closed-socket and socket errors and TqzvWSException keep their class;
// anything else becomes a plain Exception with the same message.
std::exception_ptr CopyException(const std::exception& E);

// ---------------------------------------------------------------------------------------------
// One sent ping not yet answered.
struct TqzvPing {
  std::chrono::system_clock::time_point FDate;
  std::string FText;
};

// Pings sent and not yet answered, oldest first; owns its items.
class TqzvThreadListQueuePings : public TqzvThreadList<TqzvPing> {
 public:
  TqzvThreadListQueuePings() { SetDuplicates(TDuplicates::dupAccept); }
  ~TqzvThreadListQueuePings() override { FreeAll(); }
  void FreeAll() {
    std::lock_guard g(FLock);
    for (auto* p : FList) delete p;
    FList.clear();
  }
  // The first ping whose text equals text: removes it and every older one; true when found.
  bool MatchPong(const std::string& text);
};

// ---------------------------------------------------------------------------------------------
// One peer connection. Operations that touch the transport are implemented by
// TqzvWSConnection_Base_Indy (qzvWebSocket_Classes_Indy.h).
//
// Threads: one reading thread decodes; any thread may write (frames are serialised under FCS,
// the main lock); the flags below are atomics read across threads.
class TqzvWSConnection : public TqzvTCPConnection_Base {
 public:
  TqzvWSConnection();
  ~TqzvWSConnection() override;

  // --- identity and state ---------------------------------------------------------------
  TwsSpecification Specification() const { return FSpecification; }
  void SetSpecification(TwsSpecification value) { FSpecification = value; }
  bool Masked() const { return FMasked; }
  void SetMasked(bool value) { FMasked = value; }
  std::string Protocol() const { return Locked(FProtocol); }
  void SetProtocol(const std::string& value) {
    std::lock_guard g(FCS);
    FProtocol = value;
  }
  virtual std::string URL() const { return Locked(FURL); }
  void SetURL(const std::string& value) {
    std::lock_guard g(FCS);
    FURL = value;
  }
  int32_t CloseCode() const { return FCloseCode.load(); }
  std::string CloseReason() const { return Locked(FCloseReason); }
  std::string MsgError() const { return Locked(FMsgError); }
  void SetMsgError(const std::string& value) {
    std::lock_guard g(FCS);
    FMsgError = value;
  }
  bool IsDisconnected() const { return FDisconnected.load(); }
  bool Enabled() const { return FEnabled.load(); }
  // Enabling happens when the opening handshake completes.
  void SetEnabled(bool value) { FEnabled = value; }

  // --- behaviour options -------------------------------------------------------------------
  // Stored only: received text is always validated (invalid UTF-8 fails with 1007).
  bool ValidateUTF8() const { return FValidateUTF8; }
  void SetValidateUTF8(bool value) { FValidateUTF8 = value; }
  bool RaiseDisconnectExceptions() const { return FRaiseDisconnectExceptions; }
  void SetRaiseDisconnectExceptions(bool value) { FRaiseDisconnectExceptions = value; }
  TwsFragmentedMessages FragmentedMessages() const { return FFragmentedMessages; }
  void SetFragmentedMessages(TwsFragmentedMessages value) { FFragmentedMessages = value; }
  bool CleanDisconnect() const { return FCleanDisconnect; }
  void SetCleanDisconnect(bool value) { FCleanDisconnect = value; }
  // Largest frame or assembled message accepted (default 256 MiB, never above 2147483647).
  uint64_t MaxMessageSize() const { return FMaxMessageSize; }
  void SetMaxMessageSize(uint64_t value);
  // How long a locally started close waits for the peer's close before closing TCP (ms).
  int32_t CloseTimeout() const { return FCloseTimeout; }
  void SetCloseTimeout(int32_t ms) { FCloseTimeout = ms; }

  // --- extensions and queues --------------------------------------------------------------
  TqzvWSExtensions_Base& Extensions() { return *FExtensions; }
  // Copies the set (a connection has its own activation state and histories).
  virtual void SetExtensions(const TqzvWSExtensions_Base& value) {
    FExtensions = value.Clone();
    FExtensions->SetMaxMessageSize(FMaxMessageSize);
  }
  // Takes the given set as is.
  void SetExtensions(std::unique_ptr<TqzvWSExtensions_Base> value);
  TqzvWSQueueOptions& QueueOptions() { return FQueueOptions; }
  void SetQueueOptions(const TqzvWSQueueOptions& value) { FQueueOptions.Assign(value); }
  // Queue 0, 1 or 2, created on first use.
  TqzvQueueList& QueueLevel(int index);
  // Sends everything queued: level 0, then 1, then 2. On the thread that serves the connection.
  void SendQueued();
  bool HasQueued();

  // --- ping bookkeeping -------------------------------------------------------------------
  std::chrono::system_clock::time_point LastPing() const;
  std::chrono::system_clock::time_point LastPong() const;
  std::chrono::system_clock::time_point FirstPing() const;
  void SetFirstPing(std::chrono::system_clock::time_point value);
  std::string Pong() const {
    std::lock_guard l(FPingLock);  // the lock its writers hold
    return FPong;
  }

  // --- headers and subprotocol data --------------------------------------------------------
  std::vector<std::string>& HeadersResponse() { return FHeadersResponse; }
  std::vector<std::string>& HeadersRequest() { return FHeadersRequest; }
  // Per-connection subprotocol items (owned, created on first use).
  TqzvQueue& ProtocolData();
  // The registered API object's per-connection data; not owned.
  void* ApiData() const { return FApiData; }
  void SetApiData(void* value) { FApiData = value; }

  bool NotifyConnection() const { return FNotifyConnection; }
  void SetNotifyConnection(bool value) { FNotifyConnection = value; }
  bool NotifyDisconnection() const { return FNotifyDisconnection; }
  void SetNotifyDisconnection(bool value) { FNotifyDisconnection = value; }

  // --- operations (implemented by the transport-bound class) ------------------------------
  virtual bool Active() { return false; }
  // Text message: aSize is a fragment size in octets (0: no cutting).
  void WriteData(const std::string& aText, int32_t aSize = 0,
                 TwsStreaming aStreaming = TwsStreaming::stmNone);
  // Binary message.
  void WriteData(std::span<const uint8_t> aStream, int32_t aSize = 0,
                 TwsStreaming aStreaming = TwsStreaming::stmNone);
  void WriteBinary(std::string_view aStream, int32_t aSize = 0,
                   TwsStreaming aStreaming = TwsStreaming::stmNone) {
    WriteData(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(aStream.data()), aStream.size()),
        aSize, aStreaming);
  }
  // Sends a whole text message and waits up to aTimeOut ms for the next received text.
  std::string WriteAndWaitData(const std::string& aText, int32_t aTimeOut);
  void Ping(const std::string& aText);
  // Sends a ping and waits up to aTimeOut ms for the pong carrying the same text.
  bool Ping(const std::string& aText, int32_t aTimeOut);

  virtual void Close() { Close(kDefaultCloseCode); }
  virtual void Close(int32_t aCloseCode) = 0;
  virtual void Disconnect() { Disconnect(kDefaultCloseCode); }
  virtual void Disconnect(int32_t aCloseCode) = 0;
  virtual void DisconnectWithReason(const std::string& aReason, int32_t aCode) = 0;
  virtual void DisconnectPeer(bool aCallOnDisconnectIfClosed) = 0;
  virtual void DropAfterError() = 0;
  virtual void SendCloseFrame(int32_t aCode) = 0;
  virtual void QueuePing(const std::string& aText);
  virtual void SendPing(const std::string& aText) = 0;
  virtual void SendText(const std::string& aText, int32_t aSize, TwsStreaming aStreaming) = 0;
  virtual void SendBinary(std::span<const uint8_t> aStream, int32_t aSize,
                          TwsStreaming aStreaming) = 0;
  // Marks the connection closed or closing; the first time empties the outgoing queues.
  void SetDisconnected();

  // --- events, set by the owning component ------------------------------------------------
  TqzvWSMessageEvent OnMessage;
  TqzvWSBinaryEvent OnBinary;
  TqzvWSFragmentedEvent OnFragmented;
  TqzvWSHandshakeEvent OnHandshake;
  TqzvWSConnectEvent OnUpdate;
  // Called once, just before the connection closes (the client stops reading here).
  TqzvWSDisconnectEvent OnBeforeDisconnect;
  // Log hooks: a sent or received message as "[opcode] payload", and raw-log suspension
  // around frame writes (so a log shows unmasked payloads instead of masked octets).
  std::function<void(const std::string& Line)> OnLogSent;
  std::function<void(const std::string& Line)> OnLogReceived;
  std::function<void(bool Suspend)> OnLogSuspend;

  static constexpr int32_t kDefaultCloseCode = 1000;

 protected:
  // Ends the reading thread's wait for input so that it looks at its state again (a close
  // sent by another thread, a message put in an outgoing queue). Nothing without a transport.
  virtual void WakeReader() {}
  // Empties all three outgoing queues, freeing their items unsent.
  void FreeQueues();
  void QueueText(const std::string& aText, int32_t aSize, TwsStreaming aStreaming);
  void QueueBinary(std::span<const uint8_t> aStream, int32_t aSize, TwsStreaming aStreaming);
  // Records a received text (for WriteAndWaitData) and wakes its waiter.
  void SetReceivedText(std::string text);
  // The same with the text exchanged: text gets the previous one (its buffer to reuse).
  void SwapReceivedText(std::string& text);
  // Records a pong that matched a ping and wakes Ping's waiter.
  void SetPongText(const std::string& text);
  void TouchLastPing(std::chrono::system_clock::time_point now);
  void TouchLastPong(std::chrono::system_clock::time_point now);

  std::unique_ptr<TqzvWSExtensions_Base> FExtensions;
  std::unique_ptr<TqzvQueueList> FQueueLevels[3];  // created on first use under FCSArray[0]
  TqzvWSQueueOptions FQueueOptions;
  std::atomic<int32_t> FCloseCode{0};
  std::string FCloseReason;  // guarded by FCS
  std::string FMsgError;     // guarded by FCS
  TwsSpecification FSpecification = TwsSpecification::spRFC6455;
  bool FMasked = false;
  std::string FProtocol;  // guarded by FCS
  bool FValidateUTF8 = false;
  bool FRaiseDisconnectExceptions = true;
  TwsFragmentedMessages FFragmentedMessages = TwsFragmentedMessages::frgOnlyBuffer;
  bool FCleanDisconnect = true;
  uint64_t FMaxMessageSize;
  int32_t FCloseTimeout = 10000;
  std::string FURL;  // guarded by FCS
  std::unique_ptr<TqzvQueue> FProtocolData;
  void* FApiData = nullptr;
  std::atomic<bool> FDisconnected{false};
  // Ping times and FPong; guarded by FPingLock, FPongChanged signals a new FPong.
  mutable std::mutex FPingLock;
  std::condition_variable FPongChanged;
  std::chrono::system_clock::time_point FLastPing{}, FLastPong{}, FFirstPing{};
  std::string FPong;
  // A counter of received texts, so WriteAndWaitData sees a new one (guarded by FPingLock).
  uint64_t FReceivedCount = 0;
  std::vector<std::string> FHeadersResponse;
  std::vector<std::string> FHeadersRequest;
  std::atomic<bool> FEnabled{false};
  bool FNotifyConnection = true;
  bool FNotifyDisconnection = true;
};

// The name the abstract connection also goes by; it adds nothing.
using TqzvWSConnection_Abstract = TqzvWSConnection;

// ---------------------------------------------------------------------------------------------
// Component framework

// One deferred notification.
class TqzvWSNotifyObject {
 public:
  TqzvWSConnection* FConnection = nullptr;  // not owned
  int32_t FInt = 0;                         // close code, or opcode of a fragment
  std::exception_ptr FRawException;
  std::string FStream;
  std::string FText;
  std::string FText1;  // "1" or "0": the continuation flag of a fragment
  std::string& GetStream() { return FStream; }
};

// A thread-safe list of deferred notifications; owns its items.
class TqzvWSObjectList : public TqzvThreadList<TqzvWSNotifyObject> {
 public:
  TqzvWSObjectList() { SetDuplicates(TDuplicates::dupAccept); }
  ~TqzvWSObjectList() override { DeleteAll(false); }
  void AddNotifyObject(TqzvWSConnection* c, const std::string& text);
  void AddNotifyObject(TqzvWSConnection* c, int32_t value);
  void AddNotifyObject(TqzvWSConnection* c, std::string_view stream, bool isStream);
  void AddNotifyObject(TqzvWSConnection* c);
  void AddNotifyObject(TqzvWSConnection* c, const std::string& text, const std::string& text1);
  void AddNotifyObject(TqzvWSConnection* c, std::string_view stream, TOpcode op, bool flag);
  void AddNotifyObject(TqzvWSConnection* c, const std::string& text, std::exception_ptr e);
  // Frees every item, and with freeConnections each item's connection unless it is already
  // being freed (errors while freeing are ignored).
  void DeleteAll(bool freeConnections);

 private:
  void Push(std::unique_ptr<TqzvWSNotifyObject> o) { Add(o.release()); }
};

// Option groups shared by the components (copyable values).
class TqzvWSHeartBeat_Options {
 public:
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool v) { FEnabled = v; }
  int32_t Interval() const { return FInterval; }  // seconds
  void SetInterval(int32_t v) { FInterval = v; }
  int32_t Timeout() const { return FTimeout; }  // seconds; 0: no timeout timer
  void SetTimeout(int32_t v) { FTimeout = v; }
  void Assign(const TqzvWSHeartBeat_Options& o) { *this = o; }

 private:
  bool FEnabled = false;
  int32_t FInterval = 300;
  int32_t FTimeout = 0;
};

class TqzvWSWatchDogClient_Options : public TqzvTCPWatchDog_Options {};

class TqzvWSDrafts {
 public:
  bool Hixie76() const { return FHixie76; }
  void SetHixie76(bool v) { FHixie76 = v; }

 private:
  bool FHixie76 = true;
};

class TqzvWSSpecifications {
 public:
  bool RFC6455() const { return FRFC6455; }
  void SetRFC6455(bool v) { FRFC6455 = v; }
  bool RFC8441() const { return FRFC8441; }
  void SetRFC8441(bool v) { FRFC8441 = v; }
  TqzvWSDrafts& Drafts() { return FDrafts; }
  const TqzvWSDrafts& Drafts() const { return FDrafts; }
  void Assign(const TqzvWSSpecifications& o) { *this = o; }

 private:
  bool FRFC6455 = true;
  bool FRFC8441 = false;
  TqzvWSDrafts FDrafts;
};

class TqzvWSLogFile : public TqzvSocketLogFile {
 public:
  bool UnMaskFrames() const { return FUnMaskFrames; }
  void SetUnMaskFrames(bool v) { FUnMaskFrames = v; }
  void Assign(const TqzvWSLogFile& o) { *this = o; }

 private:
  bool FUnMaskFrames = true;
};

class TqzvWSThrottle : public TqzvSocketThrottle {};

class TqzvWSOptimization_Options {
 public:
  struct ConnectionsOptions {
    bool Enabled = false;
    int32_t CacheSize = 0;
    int32_t GroupLevel = 0;
  };
  struct ChannelsOptions {
    bool Enabled = false;
  };
  struct ConnectionsFreeOptions {
    bool Enabled = true;
    int32_t Interval = 60;  // seconds
  };
  ConnectionsOptions Connections;
  ChannelsOptions Channels;
  ConnectionsFreeOptions ConnectionsFree;
  void Assign(const TqzvWSOptimization_Options& o) { *this = o; }
};

// Base of every client and server component and of the subprotocol objects: the application's
// events, the three notify modes with their notify lists and drain procedures, and the
// holding back of message events.
//
// Threads: DoNotify* run on the connection's reading thread (or a timer thread); in neNoSync
// the application's handlers run there too. Drain procedures run on the main thread.
class TqzvWSComponent_Base : public TqzvSocketComponent_Base {
 public:
  TqzvWSComponent_Base();
  ~TqzvWSComponent_Base() override;

  TqzvWSConnectEvent OnConnect;
  TqzvWSDisconnectEvent OnDisconnect;
  TqzvWSMessageEvent OnMessage;
  TqzvWSBinaryEvent OnBinary;
  TqzvWSFragmentedEvent OnFragmented;
  TqzvWSErrorEvent OnError;
  TqzvExceptionEvent OnException;

  bool QueueMessages() const { return FQueueMessages.load(); }
  virtual void SetQueueMessages(bool value);
  void QueueClear() { DoQueueClear(); }

  // Marks the connection as being freed, then frees it.
  virtual void FreeConnection(TqzvWSConnection* Connection);

  // Notify operations: apply routing and the notify mode.
  virtual void DoNotifyConnect(TqzvWSConnection* Connection);
  virtual void DoNotifyDisconnect(TqzvWSConnection* Connection);
  // A received text: Text is what the connection's message event carried (it is not read
  // again from the connection). The one-argument form takes the connection's last text.
  virtual void DoNotifyMessage(TqzvWSConnection* Connection, const std::string& Text);
  void DoNotifyMessage(TqzvWSConnection* Connection);
  virtual void DoNotifyBinary(TqzvWSConnection* Connection);
  virtual void DoNotifyFragmented(TqzvWSConnection* Connection, const std::string& Data,
                                  TOpcode OpCode, bool Continuation);
  virtual void DoNotifyError(TqzvWSConnection* Connection);
  virtual void DoNotifyException(TqzvWSConnection* Connection);
  // An exception without a connection.
  virtual void DoNotifyException(const std::string& Text, const std::exception* E);

  // Error and exception paths: raise the event (when assigned) and drop the connection.
  void DoError(TqzvWSConnection* Connection, const std::string& Text);
  virtual void DoException(TqzvWSConnection* Connection, const std::string& Text,
                           const std::exception* E);

  // Subprotocol routing hooks: a subprotocol object names the protocol it serves; an API object
  // says whether the component's own events also see raw messages.
  virtual std::string SubProtocolName() const { return {}; }
  virtual bool APIRawMessages() const { return false; }
  virtual void DoAPIRawMessage(TqzvWSConnection* Connection, const std::string& Text) {}
  // An API object told of a disconnect that the component itself will free.
  virtual void DoAPIDisconnect(TqzvWSConnection* Connection);

 protected:
  // Event operations: call the application's handler (or hold the message back).
  virtual void DoEventConnect(TqzvWSConnection* Connection);
  virtual void DoEventDisconnect(TqzvWSConnection* Connection, int32_t Code);
  virtual void DoEventMessage(TqzvWSConnection* Connection, const std::string& Text);
  virtual void DoEventBinary(TqzvWSConnection* Connection, const std::string& Data);
  virtual void DoEventFragmented(TqzvWSConnection* Connection, const std::string& Data,
                                 TOpcode OpCode, bool Continuation);
  virtual void DoEventError(TqzvWSConnection* Connection, const std::string& Error);
  virtual void DoEventException(TqzvWSConnection* Connection, const std::string& Text,
                                std::exception_ptr E);
  virtual void DoQueueFlush();
  virtual void DoQueueClear();

  // Lets a derived destructor drop the notify lists (and their connections) before members go.
  void ShutdownNotify();

 private:
  enum Kind { kConnect, kDisconnect, kMessage, kBinary, kFragmented, kError, kException, kKinds };
  TqzvWSObjectList& NotifyList(Kind k);
  // Appends done, now run the drain of that kind on the main thread (posted or waited for).
  void Dispatch(Kind k);
  void Drain(Kind k);
  void RunNotify(Kind k, TqzvWSNotifyObject& o);
  TqzvWSObjectList& HeldList(int which);

  std::atomic<bool> FQueueMessages{false};
  std::atomic<bool> FQueueProcessing{false};
  std::unique_ptr<TqzvWSObjectList> FHeld[3];  // message, binary, fragmented; under FListsLock
  std::unique_ptr<TqzvWSObjectList> FNotify[kKinds];  // created on first use under FListsLock
  bool FAsync[kKinds] = {};  // a drain of that kind runs; guarded by the list's lock
  std::mutex FListsLock;
};

// The component with subprotocols, an API object, options and timers.
class TqzvWSComponent : public TqzvWSComponent_Base {
 public:
  TqzvWSComponent();
  ~TqzvWSComponent() override;

  // Subprotocol objects (not owned; the application or the registering code keeps them).
  virtual bool IsProtocolMatch(const std::string& aProtocol, TqzvWSComponent_Base* aObject);
  virtual void AddProtocolObject(TqzvWSComponent_Base* aObject);
  virtual void RemoveProtocolObject(TqzvWSComponent_Base* aObject);
  std::vector<TqzvWSComponent_Base*> ProtocolObjects();
  virtual void RegisterAPI(TqzvWSComponent_Base* aAPI) { FAPI = aAPI; }
  virtual void UnRegisterAPI() { FAPI = nullptr; }
  TqzvWSComponent_Base* API() const { return FAPI; }

  TqzvWSSpecifications& Specifications() { return FSpecifications; }
  void SetSpecifications(const TqzvWSSpecifications& v) { FSpecifications.Assign(v); }
  TqzvWSLogFile& LogFile() { return FLogFile; }
  void SetLogFile(const TqzvWSLogFile& v) { FLogFile.Assign(v); }
  TqzvWSHeartBeat_Options& HeartBeat() { return FHeartBeat; }
  void SetHeartBeat(const TqzvWSHeartBeat_Options& v) { FHeartBeat.Assign(v); }
  TqzvTCPKeepAlive& TCPKeepAlive() { return FTCPKeepAlive; }
  TqzvWSExtensions_Base& Extensions();
  void SetExtensions(std::unique_ptr<TqzvWSExtensions_Base> v) { FExtensions = std::move(v); }
  virtual TqzvTCPWatchDog_Options& WatchDog() { return FWatchDogOptions; }

  void SetNotifyEvents(TwsNotifyEvent value) override;

  void DoNotifyConnect(TqzvWSConnection* Connection) override;
  void DoNotifyDisconnect(TqzvWSConnection* Connection) override;
  using TqzvWSComponent_Base::DoNotifyMessage;
  void DoNotifyMessage(TqzvWSConnection* Connection, const std::string& Text) override;
  void DoNotifyBinary(TqzvWSConnection* Connection) override;
  void DoNotifyFragmented(TqzvWSConnection* Connection, const std::string& Data, TOpcode OpCode,
                          bool Continuation) override;
  void DoNotifyError(TqzvWSConnection* Connection) override;
  void DoNotifyException(TqzvWSConnection* Connection) override;
  using TqzvWSComponent_Base::DoNotifyException;

  // The handshake event: at once in neNoSync, else on the main thread, waiting.
  TqzvWSHandshakeEvent OnHandshake;
  virtual void DoNotifyHandshake(TqzvWSConnection* Connection);

  // Sends everything queued on the connection: level 0, then 1, then 2.
  virtual void DoQueueFlushConnection(TqzvWSConnection* Connection);

  // Timers. Ticks call the virtual handlers below (the client and server override them).
  virtual void StartHeartBeat();
  void StartHeartBeatTimeout();
  virtual void StopHeartBeat();
  // Disables both heartbeat timers (no tick starts any more); the objects stay.
  void DisableHeartBeat();
  virtual void StartWatchDog();
  virtual void StopWatchDog();
  virtual void DoWatchDogAttempt();
  int32_t WatchDogAttempts() const { return FWatchDogAttempts.load(); }

 protected:
  virtual void DoHeartBeatTimer(TqzvTimer* Sender) {}
  virtual void DoHeartBeatTimeoutTimer(TqzvTimer* Sender) {}
  virtual void DoWatchDogTimer(TqzvTimer* Sender) { DoWatchDogAttempt(); }
  virtual void DoTimerException(TqzvTimer* Sender, const std::exception& E) {}
  // Whether StartWatchDog may arm the watchdog now; the base follows WatchDog().Enabled().
  virtual bool WatchDogArmed() { return WatchDog().Enabled(); }
  // A tick of one of the timers, to its handler.
  void DispatchTick(TqzvWSTimerKind aKind, TqzvTimer* Sender);

  // Runs fn for every registered object matching the connection's protocol; false when none.
  bool RouteToProtocols(TqzvWSConnection* c, const std::function<void(TqzvWSComponent_Base*)>& fn,
                        bool firstOnly);
  // Terminates every timer (no tick starts any more, no timer is made) without waiting.
  void TerminateTimers() { FTimers.Close(); }
  // Terminates every timer, retired ones too, and joins them (a running tick included).
  // REQUIRES: not called from a tick of this component.
  void StopTimers() { FTimers.Stop(); }

  std::mutex FProtocolLock;
  std::vector<TqzvWSComponent_Base*> FProtocolObjectList;  // guarded by FProtocolLock
  // Routing calls in progress (on any thread). Removing an object waits for them to end, so an
  // object removed and then destroyed is never inside a call that a routing thread still runs.
  struct RouteKind;
  using RouteActivity = TqzvActivityCount<RouteKind>;
  RouteActivity FRoutesRunning;
  std::atomic<TqzvWSComponent_Base*> FAPI{nullptr};
  TqzvWSSpecifications FSpecifications;
  TqzvWSLogFile FLogFile;
  TqzvWSHeartBeat_Options FHeartBeat;
  TqzvTCPKeepAlive FTCPKeepAlive;
  TqzvTCPWatchDog_Options FWatchDogOptions;
  std::unique_ptr<TqzvWSExtensions_Base> FExtensions;
  // The heartbeat, heartbeat time-out and watchdog timers; their ticks call the handlers above.
  // Stopped (joined) by the destructor of the most derived component that has ticks, before
  // anything a tick touches goes.
  TqzvWSTimers FTimers{[this](TqzvWSTimerKind k, TqzvTimer* s) { DispatchTick(k, s); },
                       [this](TqzvTimer* s, const std::exception& e) { DoTimerException(s, e); }};
  std::atomic<int32_t> FWatchDogAttempts{0};
  std::mutex FHandshakeLock;
};

// The client-side component: keeps a disconnected connection for later freeing in neNoSync
// (its reading thread may still be inside a handler).
class TqzvWSComponent_Client : public TqzvWSComponent {
 public:
  TqzvWSComponent_Client();
  ~TqzvWSComponent_Client() override;
  void SetNotifyEvents(TwsNotifyEvent value) override;
  void FreeConnection(TqzvWSConnection* Connection) override;
  TqzvTCPWatchDog_Options& WatchDog() override { return FWatchDog; }
  TqzvWSConnection* DelayedFreeConnection() const { return FDelayedFreeConnection; }

 protected:
  void DoEventConnect(TqzvWSConnection* Connection) override;

  std::atomic<bool> FFreeConnectionOnDestroy{true};
  TqzvWSConnection* FDelayedFreeConnection = nullptr;  // owned; guarded by FCS
  TqzvWSWatchDogClient_Options FWatchDog;
};

}  // namespace qzv
