// STOMP frames: the text of every client frame, and the reader of the frames a broker sends.
//
// TqzvSTOMP does no input or output of its own. The STOMP client sends the texts it builds as
// WebSocket text messages and hands it every text message it receives. Text is UTF-8; a body is
// bytes (binary-safe: a SEND carries "content-length", and a received "content-length" is
// honoured).
//
// Fixed choices of the frame syntax: LF line ends when building (a received frame may use
// CR LF), a NUL and one LF after every built body, and a single "id" header for ACK and NACK in
// every version.
//
// Header coding follows the session's STOMP version, which the broker's CONNECTED names
// (SessionVersion; CONNECT and CONNECTED themselves are never coded):
// - 1.2: names and values are escaped when built (backslash, colon, CR and LF as \\, \c, \r,
//   \n) and decoded when read; NUL is refused; a received undefined escape (a backslash
//   followed by anything else) is a protocol error.
// - 1.1: backslash and colon are escaped (\\, \c), CR, LF and NUL refused; received \n, \c
//   and \\ are decoded, any other escape (\r included) is a protocol error.
// - 1.0: nothing is coded; CR, LF and NUL are refused, and a name must not hold a colon.
// - not known yet (no CONNECTED read or given): only what reads the same in every version goes
//   out; a backslash, CR, LF or NUL is refused (and a colon in a name), nothing is decoded.
// Builders raise TqzvWSException and produce nothing when a header name or value is refused (a
// header or a whole frame could otherwise be injected).
//
// Not guarded: one object per connection, used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qzv {

enum class TqzvSTOMPACK : uint8_t { ackAuto = 0, ackMultiple = 1, ackIndividual = 2 };

// The STOMP version of a session, as the broker's CONNECTED named it ("version"; absent means
// 1.0). It decides how header names and values are coded.
enum class TqzvSTOMPSessionVersion : uint8_t { svUnknown = 0, sv1_0 = 1, sv1_1 = 2, sv1_2 = 3 };

// The session version a CONNECTED "version" value names: "1.1" and "1.2" name themselves,
// anything else (absent, "1.0", a version this side does not know) is 1.0, which codes nothing.
TqzvSTOMPSessionVersion STOMPSessionVersionOf(std::string_view aVersion);

// One header given by name and value (not yet coded).
struct TqzvSTOMPHeader {
  std::string Name;
  std::string Value;
};

// The coding of one header name or value for a session (see the top of this file). False when
// the text cannot be sent in that version (aOut is then unspecified). aName says whether the
// text is a name (a colon in a name is refused where it cannot be escaped).
bool EncodeSTOMPHeaderText(std::string_view aText, TqzvSTOMPSessionVersion aVersion, bool aName,
                           std::string& aOut);
// The decoding of one received header name or value. False on an escape the version does not
// define (a protocol error); with 1.0 or an unknown version the text is kept as it is.
bool DecodeSTOMPHeaderText(std::string_view aText, TqzvSTOMPSessionVersion aVersion,
                           std::string& aOut);

// Login sent in CONNECT when enabled.
class TqzvSTOMPAuthentication {
 public:
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool aValue) { FEnabled = aValue; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& aValue) { FPassword = aValue; }
  const std::string& Username() const { return FUsername; }
  void SetUsername(const std::string& aValue) { FUsername = aValue; }

 private:
  bool FEnabled = false;
  std::string FPassword;
  std::string FUsername;
};

// The "heart-beat" header of CONNECT, in milliseconds, passed to the broker unchanged.
class TqzvSTOMPHeartBeat {
 public:
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool aValue) { FEnabled = aValue; }
  int32_t Incoming() const { return FIncoming; }
  void SetIncoming(int32_t aValue) { FIncoming = aValue; }
  int32_t Outgoing() const { return FOutgoing; }
  void SetOutgoing(int32_t aValue) { FOutgoing = aValue; }

 private:
  bool FEnabled = false;
  int32_t FIncoming = 0;
  int32_t FOutgoing = 0;
};

// The STOMP versions this side accepts.
class TqzvSTOMPVersion {
 public:
  bool V1_2() const { return FV1_2; }
  void SetV1_2(bool aValue) { FV1_2 = aValue; }
  bool V1_0() const { return FV1_0; }
  void SetV1_0(bool aValue) { FV1_0 = aValue; }
  bool V1_1() const { return FV1_1; }
  void SetV1_1(bool aValue) { FV1_1 = aValue; }

 private:
  bool FV1_2 = true;
  bool FV1_0 = true;
  bool FV1_1 = true;
};

class TqzvSTOMP;

// Sender is the frame object that read the frame; during the event its Headers() and Body()
// hold that frame, so a handler may look up any other header.
using TqzvSTOMPConnectedEvent = std::function<void(
    TqzvSTOMP& Sender, const std::string& Version, const std::string& Server,
    const std::string& Session, const std::string& HeartBeat, const std::string& RawHeaders)>;
using TqzvSTOMPErrorEvent = std::function<void(
    TqzvSTOMP& Sender, const std::string& MessageText, const std::string& ContentType,
    int32_t ContentLength, const std::string& ReceiptId, const std::string& RawHeaders)>;
using TqzvSTOMPMessageEvent = std::function<void(
    TqzvSTOMP& Sender, const std::string& MessageText, const std::string& Destination,
    const std::string& MessageId, const std::string& Subscription, const std::string& ACK,
    const std::string& ContentType, const std::string& RawHeaders)>;
using TqzvSTOMPReceiptEvent = std::function<void(TqzvSTOMP& Sender, const std::string& ReceiptId,
                                                 const std::string& RawHeaders)>;

// ---------------------------------------------------------------------------------------------
// The pure reader: one step over a received text, touching nothing but its arguments.

enum class TqzvSTOMPStep {
  stpFrame,      // a whole frame was read into the frame record
  stpHeartBeat,  // a lone LF or CR LF outside a frame
  stpEnd,        // nothing left
  stpMalformed,  // an incomplete or malformed frame; the rest of the text cannot be framed
};

// One received frame. Lines holds the command line, then the header lines, without their line
// ends; Body points into the text that was read.
struct TqzvSTOMPFrame {
  std::vector<std::string_view> Lines;
  std::string_view Body;
};

// Reads what starts at aPos and advances aPos past it. A frame is the command line, header
// lines, an empty line and the body, then a NUL and any number of line ends (the trailer, not
// heart-beats). Every line may end in LF or CR LF.
// The body is exactly "content-length" octets when that header (its first occurrence) is
// decimal digits; the octet after them must then be the NUL, and a length past the end of the
// text is malformed (never over-read). Without the header, or when its value is not decimal
// digits, the body runs to the first NUL. A frame that ends before its empty line or its NUL,
// or a NUL among the header lines, is malformed.
TqzvSTOMPStep ReadSTOMPFrameStep(std::string_view aText, size_t& aPos, TqzvSTOMPFrame& aFrame);

// For a byte stream (STOMP over plain TCP), where a frame may arrive in several reads: the
// length of the leading part of aText made of whole frames and heart-beats only. What follows
// it is the start of a frame that more octets may complete (keep it for the next read), or,
// with aMalformed set, a frame that no further octets can make well-formed.
size_t STOMPWholeFramesLength(std::string_view aText, bool& aMalformed);

// What one Read found in a received text.
struct TqzvSTOMPReadResult {
  int Frames = 0;          // whole frames read, known commands or not
  int Recognised = 0;      // CONNECTED, ERROR, MESSAGE or RECEIPT frames (their event raised)
  int HeartBeats = 0;      // lone line ends outside frames
  bool Malformed = false;  // the text ended in a malformed frame, which raised nothing
  // A frame held a header escape its session's version does not define: reading stopped there
  // (that frame raised nothing). The session cannot go on.
  bool ProtocolError = false;
  std::string ProtocolErrorCommand;  // the command of that frame
  // An ERROR frame arrived before any CONNECTED: the broker refused the CONNECT, and the
  // session never began.
  bool ConnectRefused = false;
};

// ---------------------------------------------------------------------------------------------

class TqzvSTOMP {
 public:
  TqzvSTOMP();
  virtual ~TqzvSTOMP() = default;
  TqzvSTOMP(const TqzvSTOMP&) = delete;
  TqzvSTOMP& operator=(const TqzvSTOMP&) = delete;

  // Options; the setters copy.
  const TqzvSTOMPAuthentication& Authentication() const { return FAuthentication; }
  void SetAuthentication(const TqzvSTOMPAuthentication& aValue) { FAuthentication = aValue; }
  const TqzvSTOMPHeartBeat& HeartBeat() const { return FHeartBeat; }
  void SetHeartBeat(const TqzvSTOMPHeartBeat& aValue) { FHeartBeat = aValue; }
  const TqzvSTOMPVersion& Version() const { return FVersion; }
  void SetVersion(const TqzvSTOMPVersion& aValue) { FVersion = aValue; }
  // The session's version: how the builders code header names and values, and how the reader
  // decodes them. Unknown at creation; reading a CONNECTED sets it from its "version".
  TqzvSTOMPSessionVersion SessionVersion() const { return FSessionVersion; }
  void SetSessionVersion(TqzvSTOMPSessionVersion aValue) { FSessionVersion = aValue; }

  // --- builders -------------------------------------------------------------------------------
  // Each clears the frame, adds the command and header lines, and returns the frame text.
  // Optional headers are left out when empty. Custom headers follow the fixed headers, given
  // as lines ("name:value", each one whole line, split at its first colon) or as names and
  // values; except in CONNECT and STOMP, both are coded for the session like every header.
  // Raises TqzvWSException (and leaves the frame empty) when a name, a value, a custom line or
  // an ack mode is refused.

  // CONNECT: "login"/"passcode" when Authentication is enabled; with 1.1 or 1.2 enabled also
  // "accept-version", "host" and, when HeartBeat is enabled, "heart-beat" = "outgoing,incoming".
  std::string Connect(const std::string& aHost, std::span<const std::string> aCustomHeaders = {});
  // The same headers under the command STOMP; empty (nothing to send) with only 1.0 enabled,
  // which has no such command.
  std::string Stomp(const std::string& aHost, std::span<const std::string> aCustomHeaders = {});
  // SEND: "destination", "content-type", "content-length" (octets of aText, left out when aText
  // is empty), "transaction". The body is aText, any bytes.
  std::string Send(const std::string& aDestination, const std::string& aText,
                   const std::string& aContentType = {}, const std::string& aTransaction = {},
                   std::span<const std::string> aCustomHeaders = {});
  std::string Send(const std::string& aDestination, const std::string& aText,
                   const std::string& aContentType, const std::string& aTransaction,
                   std::span<const TqzvSTOMPHeader> aCustomHeaders);
  std::string Subscribe(const std::string& aId, const std::string& aDestination,
                        TqzvSTOMPACK aACK = TqzvSTOMPACK::ackAuto,
                        std::span<const std::string> aCustomHeaders = {});
  std::string Subscribe(const std::string& aId, const std::string& aDestination, TqzvSTOMPACK aACK,
                        std::span<const TqzvSTOMPHeader> aCustomHeaders);
  std::string UnSubscribe(const std::string& aId, std::span<const std::string> aCustomHeaders = {});
  std::string UnSubscribe(const std::string& aId, std::span<const TqzvSTOMPHeader> aCustomHeaders);
  std::string ACK(const std::string& aId, const std::string& aTransaction = {});
  // Empty (nothing to send) with only 1.0 enabled, which has no NACK.
  std::string NACK(const std::string& aId, const std::string& aTransaction = {});
  std::string BeginTransaction(const std::string& aTransaction);
  std::string CommitTransaction(const std::string& aTransaction);
  std::string AbortTransaction(const std::string& aTransaction);
  // With aGraceful, "receipt" = a random number 1..9998, also kept in Receipt().
  std::string Disconnect(bool aGraceful);

  // The heart-beat, a single LF.
  static std::string Ping() { return "\n"; }
  static std::string Pong() { return "\n"; }

  // --- reader ---------------------------------------------------------------------------------
  // Reads every frame and heart-beat of one received text and raises one event per CONNECTED,
  // ERROR, MESSAGE and RECEIPT frame, in order. Stops at a malformed frame, or at a frame whose
  // header escapes the session's version does not define (the frames before it have raised
  // their events). A CONNECTED sets SessionVersion before its event; the headers of the other
  // frames are decoded for the session (the event values, HeaderValue; RawHeaders keeps them
  // as received). Afterwards the object holds the last whole frame read (nothing when the text
  // ended in a frame that could not be read).
  TqzvSTOMPReadResult ReadFrames(std::string_view aText);
  // True when at least one CONNECTED, ERROR, MESSAGE or RECEIPT frame was read.
  bool Read(std::string_view aText) { return ReadFrames(aText).Recognised > 0; }

  // --- the frame held -------------------------------------------------------------------------
  void Clear();
  // Command line, then header lines.
  const std::vector<std::string>& Headers() const { return FHeaders; }
  const std::string& Body() const { return FBody; }
  // The lines of Headers(), each followed by LF.
  std::string RawHeaders() const;
  // The frame text as built (Headers, empty line, Body, NUL, LF).
  std::string Text() const;
  // The receipt number of the last graceful Disconnect.
  int32_t Receipt() const { return FReceipt; }

  // Value of the first header whose name is aName (exact case), untrimmed; empty when there is
  // none. The command line is not searched. In a frame read or built with coded headers, names
  // and values are compared and returned decoded; otherwise as they stand in the lines.
  std::string HeaderValue(std::string_view aName) const;
  std::string HeaderACK() const { return HeaderValue("ack"); }
  // Decimal digits as an integer; 0 when absent, not decimal or out of range.
  int32_t HeaderContentLength() const;
  std::string HeaderContentType() const { return HeaderValue("content-type"); }
  std::string HeaderDestination() const { return HeaderValue("destination"); }
  std::string HeaderHeartBeat() const { return HeaderValue("heart-beat"); }
  std::string HeaderMessageId() const { return HeaderValue("message-id"); }
  std::string HeaderReceiptId() const { return HeaderValue("receipt-id"); }
  std::string HeaderServer() const { return HeaderValue("server"); }
  std::string HeaderSession() const { return HeaderValue("session"); }
  std::string HeaderSubscription() const { return HeaderValue("subscription"); }
  std::string HeaderVersion() const { return HeaderValue("version"); }

  // --- logging --------------------------------------------------------------------------------
  // The frame held, rendered for a traffic log with the "passcode" value masked.
  std::string LoggableText() const { return MaskSecrets(Text()); }
  // Any frame text (several frames, CR LF line ends) with the value of every "passcode" header
  // line replaced by "********"; bodies and all other bytes unchanged.
  static std::string MaskSecrets(std::string_view aText);

  // --- events ---------------------------------------------------------------------------------
  TqzvSTOMPConnectedEvent OnConnected;
  TqzvSTOMPErrorEvent OnError;
  TqzvSTOMPMessageEvent OnMessage;
  TqzvSTOMPReceiptEvent OnReceipt;

 protected:
  // Raise the On events; an unassigned handler is skipped.
  virtual void DoConnected(const std::string& aVersion, const std::string& aServer,
                           const std::string& aSession, const std::string& aHeartBeat,
                           const std::string& aRawHeaders);
  virtual void DoError(const std::string& aMessageText, const std::string& aContentType,
                       int32_t aContentLength, const std::string& aReceiptId,
                       const std::string& aRawHeaders);
  virtual void DoMessage(const std::string& aMessageText, const std::string& aDestination,
                         const std::string& aMessageId, const std::string& aSubscription,
                         const std::string& aACK, const std::string& aContentType,
                         const std::string& aRawHeaders);
  virtual void DoReceipt(const std::string& aReceiptId, const std::string& aRawHeaders);

 private:
  // Builders' shared steps.
  template <typename Steps>
  std::string Build(Steps aSteps);
  void Begin(std::string_view aCommand);
  void AddHeader(std::string_view aName, const std::string& aValue);
  void AddOptionalHeader(std::string_view aName, const std::string& aValue);
  void AddCustomHeaders(std::span<const std::string> aCustomHeaders);
  void AddCustomHeaders(std::span<const TqzvSTOMPHeader> aCustomHeaders);
  // Lines of a received frame: decodes them for the session; false on an undefined escape.
  bool DecodeHeaders();
  std::string BuildConnect(std::string_view aCommand, const std::string& aHost,
                           std::span<const std::string> aCustomHeaders);
  template <typename Header>
  std::string BuildSend(const std::string& aDestination, const std::string& aText,
                        const std::string& aContentType, const std::string& aTransaction,
                        std::span<const Header> aCustomHeaders);
  template <typename Header>
  std::string BuildSubscribe(const std::string& aId, const std::string& aDestination,
                             TqzvSTOMPACK aACK, std::span<const Header> aCustomHeaders);
  template <typename Header>
  std::string BuildUnSubscribe(const std::string& aId, std::span<const Header> aCustomHeaders);
  // Raises the event of the frame held; false for other commands.
  bool RaiseEvent();

  std::vector<std::string> FHeaders;  // command line and header lines of the frame held
  // The names and values of FHeaders' header lines, decoded, when the frame held codes its
  // headers (FCoded); HeaderValue searches them then.
  std::vector<TqzvSTOMPHeader> FDecoded;
  bool FCoded = false;
  std::string FBody;
  TqzvSTOMPSessionVersion FSessionVersion = TqzvSTOMPSessionVersion::svUnknown;
  TqzvSTOMPAuthentication FAuthentication;
  TqzvSTOMPHeartBeat FHeartBeat;
  TqzvSTOMPVersion FVersion;
  int32_t FReceipt = 0;
  std::mt19937 FRandom;  // receipt numbers
};

}  // namespace qzv
