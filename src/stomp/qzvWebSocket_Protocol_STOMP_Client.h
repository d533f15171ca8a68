// The STOMP client over a WebSocket client: offers the STOMP subprotocol names, sends CONNECT as
// soon as a connection opens, sends every client frame as one text message, reads every text
// message it receives (frames and heart-beats) and raises one event per server frame.
//
// Heart-beating: when this side announces outgoing heart-beats (HeartBeat.Enabled and
// Outgoing > 0) and the broker's CONNECTED "heart-beat" header accepts them (its second value
// > 0), a heart-beat (a single LF) is sent every max(Outgoing, that value) ms until the
// connection ends. A heart-beat received from the broker is answered with one LF only while
// no such timer runs, so the broker never gets two heart-beats within one period.
//
// Header names and values are coded for the session's STOMP version, which the broker's
// CONNECTED names (see qzvSTOMP.h): escaped in 1.2 (and 1.1) sessions, CR, LF and NUL refused in
// 1.0 and 1.1 sessions. A frame whose headers the session cannot carry is refused: nothing is
// sent, and OnSTOMPSendError reports the refusal (the connection stays as it is).
//
// A session that cannot go on is ended from this side with a close handshake (not behind a
// broker, whose connection other objects share): an ERROR that answers CONNECT (the broker
// refused the login or the virtual host; STOMP has the broker close after ERROR, and some never
// do) closes with 1000 after its OnSTOMPError; a received frame with an undefined header escape
// (a protocol error) is reported through OnSTOMPSendError and closes with 1002. The disconnect
// event follows when the close handshake ends.
//
// Threads: events arrive on the client's reading thread (neNoSync); the sending operations run
// on the caller's thread, any thread; the heart-beat timer sends from its own thread. Frames of
// the senders are built on a frame object of the client's own under FBuildLock; the
// connection's frame object is used only by the reading thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "qzvBase_Classes.h"
#include "qzvWebSocket_Protocol_Base_Client.h"
#include "qzvWebSocket_Protocol_STOMP_Message.h"

namespace qzv {

// --- options (copyable; the client's setters copy) -------------------------------------------

class TqzvWSSTOMPAuthentication_Options {
 public:
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool aValue) { FEnabled = aValue; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& aValue) { FPassword = aValue; }
  const std::string& UserName() const { return FUserName; }
  void SetUserName(const std::string& aValue) { FUserName = aValue; }
  void Assign(const TqzvWSSTOMPAuthentication_Options& aSource) { *this = aSource; }

 private:
  bool FEnabled = false;
  std::string FPassword;
  std::string FUserName;
};

// Milliseconds, sent to the broker unchanged as "outgoing,incoming".
class TqzvWSSTOMPHeartBeat_Options {
 public:
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool aValue) { FEnabled = aValue; }
  int32_t Incoming() const { return FIncoming; }
  void SetIncoming(int32_t aValue) { FIncoming = aValue; }
  int32_t Outgoing() const { return FOutgoing; }
  void SetOutgoing(int32_t aValue) { FOutgoing = aValue; }
  void Assign(const TqzvWSSTOMPHeartBeat_Options& aSource) { *this = aSource; }

 private:
  bool FEnabled = true;
  int32_t FIncoming = 0;
  int32_t FOutgoing = 0;
};

class TqzvWSSTOMPVersion_Options {
 public:
  bool V1_2() const { return FV1_2; }
  void SetV1_2(bool aValue) { FV1_2 = aValue; }
  bool V1_0() const { return FV1_0; }
  void SetV1_0(bool aValue) { FV1_0 = aValue; }
  bool V1_1() const { return FV1_1; }
  void SetV1_1(bool aValue) { FV1_1 = aValue; }
  void Assign(const TqzvWSSTOMPVersion_Options& aSource) { *this = aSource; }

 private:
  bool FV1_2 = true;
  bool FV1_0 = true;
  bool FV1_1 = true;
};

class TqzvWSSTOMP_Options {
 public:
  const std::string& VirtualHost() const { return FVirtualHost; }
  void SetVirtualHost(const std::string& aValue) { FVirtualHost = aValue; }
  void Assign(const TqzvWSSTOMP_Options& aSource) { *this = aSource; }

 private:
  std::string FVirtualHost = "/";
};

// --- events ------------------------------------------------------------------------------------

using TqzvWSSTOMPConnectedEvent = std::function<void(
    TqzvWSConnection* Connection, const std::string& Version, const std::string& Server,
    const std::string& Session, const std::string& HeartBeat, const std::string& RawHeaders)>;
using TqzvWSSTOMPDisconnectedEvent =
    std::function<void(TqzvWSConnection* Connection, int32_t Code)>;
using TqzvWSSTOMPErrorEvent = std::function<void(
    TqzvWSConnection* Connection, const std::string& MessageText, const std::string& ContentType,
    int32_t ContentLength, const std::string& ReceiptId, const std::string& RawHeaders)>;
using TqzvWSSTOMPMessageEvent = std::function<void(
    TqzvWSConnection* Connection, const std::string& MessageText, const std::string& Destination,
    const std::string& MessageId, const std::string& Subscription, const std::string& ACK,
    const std::string& ContentType, const std::string& RawHeaders)>;
using TqzvWSSTOMPReceiptEvent = std::function<void(
    TqzvWSConnection* Connection, const std::string& ReceiptId, const std::string& RawHeaders)>;

// The subprotocol names of the STOMP versions, in the order they are offered.
inline constexpr char kSTOMPProtocol12[] = "v12.stomp";
inline constexpr char kSTOMPProtocol11[] = "v11.stomp";
inline constexpr char kSTOMPProtocol10[] = "v10.stomp";

// The negotiated outgoing heart-beat period in ms from this side's outgoing value and the
// broker's CONNECTED "heart-beat" header ("sx,sy"): max(outgoing, sy) when both are positive,
// else 0 (no outgoing heart-beats).
int32_t NegotiatedOutgoingHeartBeat(int32_t aOutgoing, const std::string& aServerHeartBeat);

class TqzvWSProtocol_STOMP_Client_Base : public TqzvWSProtocol_Client_Base {
 public:
  TqzvWSProtocol_STOMP_Client_Base();
  ~TqzvWSProtocol_STOMP_Client_Base() override;

  // --- options (copies; the setters copy and take effect with the next CONNECT) --------------
  TqzvWSSTOMPAuthentication_Options Authentication() const;
  void SetAuthentication(const TqzvWSSTOMPAuthentication_Options& aValue);
  TqzvWSSTOMPHeartBeat_Options HeartBeat() const;
  void SetHeartBeat(const TqzvWSSTOMPHeartBeat_Options& aValue);
  // Changing the versions changes the CONNECT frame, not the offered names.
  TqzvWSSTOMPVersion_Options Versions() const;
  void SetVersions(const TqzvWSSTOMPVersion_Options& aValue);
  TqzvWSSTOMP_Options Options() const;
  void SetOptions(const TqzvWSSTOMP_Options& aValue);
  // Extra CONNECT header lines, each "name:value".
  std::vector<std::string> ConnectHeaders() const;
  void SetConnectHeaders(const std::vector<std::string>& aValue);

  // --- frame objects -------------------------------------------------------------------------
  // The connection's frame object, created on first use (owned by the connection's store,
  // dies with the connection); null for a null connection. The pointer handed out keeps the
  // object for the caller's use. REQUIRES: the connection is alive (its reading thread, or a
  // connection that is not reading).
  std::shared_ptr<TqzvWSSTOMPMessage> ConnectionSTOMPMessage(TqzvWSConnection* Connection);
  // The frame object of the current connection, or the fallback object when there is none
  // (created on first use, dropped when a connection ends); handed out under FItemLock.
  std::shared_ptr<TqzvWSSTOMPMessage> CurrentSTOMPMessage();
  // The current connection (set when a connection opens, cleared when it closes).
  TqzvWSConnection* Connection() const { return FWSConnection.load(); }
  // True from the opening of a connection that speaks STOMP (CONNECT is sent then) until its
  // end: frames sent now reach the broker after the CONNECT.
  bool Connected() const { return FWSConnection.load() != nullptr; }
  // The receipt number of the last graceful Disconnect sent.
  int32_t Receipt() const { return FReceipt.load(); }
  // The outgoing heart-beat period in ms now in use (0: none).
  int32_t HeartBeatPeriod() const { return FHeartBeatPeriod.load(); }
  // The STOMP version of the current session, as its CONNECTED named it; unknown before that
  // and without a connection.
  TqzvSTOMPSessionVersion SessionVersion() const { return FSessionVersion.load(); }

  // --- sending (each returns true when a frame was handed to the client) ---------------------
  virtual bool DoWriteData(const std::string& aText) { return WriteData(aText); }
  virtual void DoSTOMPConnect(TqzvWSConnection* Connection);
  virtual bool Send(const std::string& aDestination, const std::string& aText,
                    const std::string& aContentType = {}, const std::string& aTransaction = {},
                    std::span<const std::string> aCustomHeaders = {});
  virtual bool Subscribe(const std::string& aId, const std::string& aDestination,
                         TqzvSTOMPACK aACK = TqzvSTOMPACK::ackAuto,
                         std::span<const std::string> aCustomHeaders = {});
  virtual bool UnSubscribe(const std::string& aId,
                           std::span<const std::string> aCustomHeaders = {});
  // The same with custom headers given as names and values.
  virtual bool Send(const std::string& aDestination, const std::string& aText,
                    const std::string& aContentType, const std::string& aTransaction,
                    std::span<const TqzvSTOMPHeader> aCustomHeaders);
  virtual bool Subscribe(const std::string& aId, const std::string& aDestination, TqzvSTOMPACK aACK,
                         std::span<const TqzvSTOMPHeader> aCustomHeaders);
  virtual bool UnSubscribe(const std::string& aId, std::span<const TqzvSTOMPHeader> aCustomHeaders);
  virtual bool ACK(const std::string& aId, const std::string& aTransaction = {});
  // Sends nothing with only version 1.0 enabled (which has no NACK).
  virtual bool NACK(const std::string& aId, const std::string& aTransaction = {});
  virtual bool BeginTransaction(const std::string& aTransaction);
  virtual bool CommitTransaction(const std::string& aTransaction);
  virtual bool AbortTransaction(const std::string& aTransaction);
  // Sends DISCONNECT (with a random "receipt" when aGraceful); neither waits for the receipt
  // nor closes the WebSocket connection.
  virtual bool Disconnect(bool aGraceful);

  // --- events --------------------------------------------------------------------------------
  TqzvWSSTOMPConnectedEvent OnSTOMPConnected;
  TqzvWSSTOMPDisconnectedEvent OnSTOMPDisconnected;
  TqzvWSSTOMPErrorEvent OnSTOMPError;
  TqzvWSSTOMPMessageEvent OnSTOMPMessage;
  TqzvWSSTOMPReceiptEvent OnSTOMPReceipt;
  // A frame refused before sending (a header the session cannot carry); Error names the
  // header, never its value. Nothing was sent. Also a received frame this side cannot read (an
  // undefined header escape), just before the connection is closed.
  TqzvWSErrorEvent OnSTOMPSendError;

  // Behind a broker: the connection opens / is about to close.
  void DoBrokerConnect(TqzvWSConnection* Connection) override;
  void DoBeforeBrokerDisconnect(TqzvWSConnection* Connection) override;

  // Events (public so that the framework and tests can drive them): the connection opened,
  // a text arrived, binary data arrived (ignored), the connection closed.
  void DoEventConnect(TqzvWSConnection* Connection) override;
  void DoEventMessage(TqzvWSConnection* Connection, const std::string& Text) override;
  void DoEventBinary(TqzvWSConnection* Connection, const std::string& Data) override {}
  void DoEventDisconnect(TqzvWSConnection* Connection, int32_t Code) override;

 protected:
  virtual void DoSTOMPConnectedEvent(TqzvSTOMP& Sender, const std::string& Version,
                                     const std::string& Server, const std::string& Session,
                                     const std::string& HeartBeat, const std::string& RawHeaders);
  virtual void DoSTOMPErrorEvent(TqzvSTOMP& Sender, const std::string& MessageText,
                                 const std::string& ContentType, int32_t ContentLength,
                                 const std::string& ReceiptId, const std::string& RawHeaders);
  virtual void DoSTOMPMessageEvent(TqzvSTOMP& Sender, const std::string& MessageText,
                                   const std::string& Destination, const std::string& MessageId,
                                   const std::string& Subscription, const std::string& ACK,
                                   const std::string& ContentType, const std::string& RawHeaders);
  virtual void DoSTOMPReceiptEvent(TqzvSTOMP& Sender, const std::string& ReceiptId,
                                   const std::string& RawHeaders);
  virtual void DoSTOMPDisconnectedEvent(TqzvWSConnection* Connection, int32_t Code);
  virtual void DoSTOMPSendError(const std::string& Error);

  // Reading thread: the session cannot go on; starts the close handshake with aCode on
  // Connection (the current one when null). Nothing behind a broker.
  virtual void DoEndSession(TqzvWSConnection* Connection, int32_t aCode);

  // Starts (aPeriodMs > 0) or stops the outgoing heart-beat timer.
  void StartSTOMPHeartBeat(int32_t aPeriodMs);
  void StopSTOMPHeartBeat();

 private:
  std::shared_ptr<TqzvWSSTOMPMessage> NewFrameObject();
  // Forgets the cached frame object of Connection (its end was reported).
  void DropCache(TqzvWSConnection* Connection);

  // Builds a frame on the senders' frame object (with the current versions) and sends it;
  // a refused value is reported and nothing is sent; an empty frame is not sent.
  template <class Build>
  bool BuildAndSend(Build aBuild);

  const std::string FWSMessageId;                  // identifier of the per-connection item
  std::shared_ptr<TqzvWSSTOMPMessage> FWSMessage;  // fallback frame object; under FItemLock
  std::atomic<TqzvWSConnection*> FWSConnection{nullptr};
  // Creation of the per-connection item and of FWSMessage, and the cache below. Never held
  // while writing.
  std::mutex FItemLock;
  // The last connection's frame object, so that reading a message does not take the
  // connection's store lock (a writer blocked on a full socket may hold the connection's lock).
  // The cache never keeps the object: it expires when the connection's store frees it, so a
  // later connection at the same address never finds the old object.
  TqzvWSConnection* FCachedConnection = nullptr;   // under FItemLock; compared, never used
  std::weak_ptr<TqzvWSSTOMPMessage> FCachedFrame;  // under FItemLock

  mutable std::mutex FOptionsLock;  // guards the options and FConnectHeaders
  std::vector<std::string> FConnectHeaders;
  TqzvWSSTOMPAuthentication_Options FAuthentication;
  TqzvWSSTOMPHeartBeat_Options FHeartBeat;
  TqzvWSSTOMPVersion_Options FVersions;
  TqzvWSSTOMP_Options FOptions;

  std::mutex FBuildLock;  // guards FBuilder
  std::unique_ptr<TqzvWSSTOMPMessage> FBuilder;
  std::atomic<int32_t> FReceipt{0};
  // Set by the reading thread from CONNECTED before its event is raised; reset when a
  // connection opens or ends. The senders code their frames for it.
  std::atomic<TqzvSTOMPSessionVersion> FSessionVersion{TqzvSTOMPSessionVersion::svUnknown};

  std::mutex FHeartBeatLock;  // guards FHeartBeatTimer
  std::unique_ptr<TqzvTimer> FHeartBeatTimer;
  std::atomic<int32_t> FHeartBeatPeriod{0};
};

// The published STOMP client.
class TqzvWSProtocol_STOMP_Client : public TqzvWSProtocol_STOMP_Client_Base {};

}  // namespace qzv
