/*
 * Turns JSON commands whose "protocol" is "stomp" into calls on a STOMP protocol client, and turns
 * that client's events into one JSON line each; any other command goes to the WebSocket front end
 * beneath. The STOMP client is created on first use, gets its handlers and is attached to the
 * WebSocket client before it is published. Its events feed the connect bookkeeping: CONNECTED
 * decides coOpened, an ERROR decides coLoginRefused, and a disconnect settles coFailed unless an
 * outcome was already decided. Receipt lines count in FReceipts, so EndSession can wait for the
 * answer to DISCONNECT before the WebSocket close. On destruction the server stops first, then the
 * WebSocket client, and only then is the STOMP client freed.
 */
#include "uSTOMPClient.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

#include "qzvBase_Helpers.h"
#include "qzvWebSocket_Messages.h"

namespace qzv {

namespace {

// The usage text of the STOMP commands.
constexpr const char* kSTOMPUsage[] = {
    "***qzvSTOMPClient usage***",
    "***BASICS***",
    "[open a new WebSocket STOMP connection] {\"message\":\"open\", \"params\":{\"url\": "
    "\"ws://127.0.0.1:15674/ws\"}}",
    "[subscribe to topic \"qzv\"] {\"message\":\"subscribe\", \"protocol\":\"stomp\", "
    "\"params\":{\"id\": \"12345\", \"destination\":\"/topic/qzv\"}}",
    "[send message \"My First Message\" in channel \"myTopic\"] {\"message\":\"send\", "
    "\"protocol\":\"stomp\", \"params\":{\"destination\": \"/topic/qzv\", \"text\":\"My First "
    "Message\"}}",
    "[unsubscribe from topic \"qzv\"] {\"message\":\"unsubscribe\", \"protocol\":\"stomp\", "
    "\"params\":{\"id\": \"12345\"}}",
    "[close connection] {\"message\":\"disconnect\", \"protocol\":\"stomp\"}",
    "",
    "***MORE COMMANDS***",
    "[subscribe with acknowledgement by the client: \"ack\" is \"auto\" (the default), \"client\" "
    "(an ack covers every earlier message) or \"client-individual\"] {\"message\":\"subscribe\", "
    "\"protocol\":\"stomp\", \"params\":{\"id\": \"12345\", \"destination\":\"/queue/qzv\", "
    "\"ack\": \"client-individual\"}}",
    "[acknowledge a message: \"id\" is the message line's \"ack\" value] {\"message\":\"ack\", "
    "\"protocol\":\"stomp\", \"params\":{\"id\": \"T_12345@@session-1@@1\"}}",
    "[reject a message (STOMP 1.1 and 1.2)] {\"message\":\"nack\", \"protocol\":\"stomp\", "
    "\"params\":{\"id\": \"T_12345@@session-1@@1\"}}",
    "[custom headers and a receipt: \"subscribe\" and \"send\" take \"headers\" (an object of "
    "names and values) and \"receipt\" (a receipt line follows when the broker answers)] "
    "{\"message\":\"send\", \"protocol\":\"stomp\", \"params\":{\"destination\": \"/topic/qzv\", "
    "\"text\":\"My First Message\", \"content-type\": \"text/plain\", \"headers\": {\"priority\": "
    "\"9\"}, \"receipt\": \"r-1\"}}",
    "[start a transaction] {\"message\":\"begin-transaction\", \"protocol\":\"stomp\", "
    "\"params\":{\"transaction\": \"tx-1\"}}",
    "[send (or ack, nack) in a transaction] {\"message\":\"send\", \"protocol\":\"stomp\", "
    "\"params\":{\"destination\": \"/topic/qzv\", \"text\":\"My First Message\", "
    "\"transaction\": \"tx-1\"}}",
    "[commit a transaction] {\"message\":\"commit-transaction\", \"protocol\":\"stomp\", "
    "\"params\":{\"transaction\": \"tx-1\"}}",
    "[abort a transaction] {\"message\":\"abort-transaction\", \"protocol\":\"stomp\", "
    "\"params\":{\"transaction\": \"tx-1\"}}",
    "[header values: a STOMP 1.2 session escapes backslash, colon, CR and LF; a STOMP 1.0 or 1.1 "
    "session refuses CR, LF and NUL with an error line and sends nothing]",
    "",
    "***OPTIONS***",
    "[enable authentication] {\"message\":\"authentication\", \"protocol\":\"stomp\", "
    "\"params\":{\"enabled\":true, \"username\":\"user\", \"password\":\"m4ple9\"}}",
    "[enable heartbeat every 30 seconds] {\"message\":\"heartbeat\", \"protocol\":\"stomp\", "
    "\"params\":{\"enabled\": true, \"incoming\": 30, \"outgoing\": 30}}",
    "[STOMP heart-beat values are milliseconds, as the broker reads them: every 30 seconds is "
    "30000] {\"message\":\"heartbeat\", \"protocol\":\"stomp\", \"params\":{\"enabled\": true, "
    "\"incoming\": 30000, \"outgoing\": 30000}}",
    "[virtual host, sent as CONNECT's \"host\" from the next open on (default \"/\")] "
    "{\"message\":\"authentication\", \"protocol\":\"stomp\", \"params\":{\"enabled\":true, "
    "\"username\":\"user\", \"password\":\"m4ple9\", \"host\": \"/\"}}",
};

// A JSON string body of a value inserted into a line.
std::string Q(const std::string& text) {
  // Only the body is returned: each caller writes the surrounding quotes itself, so a text a"b is
  // inserted as a\"b between them.
  return JSONEscapeLineValue(text);
}

// --- STOMP command parameters ---

// The "ack" parameter of "subscribe": empty (the default) or "auto", "client",
// "client-individual".
bool ACKModeOf(const std::string& aText, TqzvSTOMPACK& aMode) {
  // Comparisons are exact and case-sensitive. A subscribe without "ack" gets auto, while any
  // unknown text such as "Auto" returns false and leaves aMode as the caller set it.
  if (aText.empty() || aText == "auto") {
    aMode = TqzvSTOMPACK::ackAuto;
  } else if (aText == "client") {
    // "client" maps to ackMultiple because one ack covers every earlier message of the
    // subscription.
    aMode = TqzvSTOMPACK::ackMultiple;
  } else if (aText == "client-individual") {
    aMode = TqzvSTOMPACK::ackIndividual;
  } else {
    return false;
  }
  return true;
}

// The custom headers of a command: the members of "headers" in aContainer (an object whose
// members are strings, numbers or Booleans; names and strings decoded), then "receipt" when
// aReceipt is not empty. False, with nothing added, when "headers" is there but not such an
// object.
bool ReadCustomHeaders(const std::shared_ptr<IqzvJSON>& aContainer, const std::string& aReceipt,
                       std::vector<TqzvSTOMPHeader>& aHeaders) {
  // The vector is cleared first, so it holds only this call's headers, including on the early
  // false returns.
  aHeaders.clear();
  // A null container or one without a "headers" member skips straight to the receipt step. A
  // command without "params" passes the whole command document here.
  if (auto node = aContainer ? aContainer->GetNode("headers") : nullptr) {
    // A "headers" that is an array, a string or a number, for example "headers": [1], is refused
    // before anything is added.
    if (node->JSONType() != TqzvJSONtype::qzvJSONObject) return false;
    const std::shared_ptr<IqzvJSON> members = node->JSONObject();
    for (int i = 0; i < members->Count(); ++i) {
      const auto member = members->GetItem(i);
      const TqzvJSONtype type = member->JSONType();
      // One nested object, array or null member rejects the whole set. The partial list is
      // cleared, so the caller never sends half of the headers.
      if (type != TqzvJSONtype::qzvJSONString && type != TqzvJSONtype::qzvJSONNumber &&
          type != TqzvJSONtype::qzvJSONBoolean) {
        aHeaders.clear();
        return false;
      }
      // RawValue holds the text as stored: only strings carry JSON escapes to decode, and numbers
      // and Booleans keep their raw text, so "priority": 9 becomes the header priority with value
      // 9.
      std::string value = member->RawValue().AsString();
      if (type == TqzvJSONtype::qzvJSONString) value = DecodeJSONStringBody(value);
      // Member names are stored raw as well, so they are decoded in the same way as string values.
      aHeaders.push_back({DecodeJSONStringBody(member->Name()), std::move(value)});
    }
  }
  // The receipt header is appended after all custom headers. An empty receipt adds none, so no
  // receipt line is awaited.
  if (!aReceipt.empty()) aHeaders.push_back({"receipt", aReceipt});
  return true;
}

}  // namespace

TqzvCommandLog_STOMP::TqzvCommandLog_STOMP() = default;

TqzvCommandLog_STOMP::~TqzvCommandLog_STOMP() {
  // No remote command may reach this front end while it is being taken apart.
  StopServer();
  // The WebSocket client's threads and timers are stopped before the STOMP client is destroyed.
  // Its events run the handlers set in STOMPComponent, which reach both this object and the STOMP
  // client.
  ShutdownWSClient();
  std::unique_ptr<TqzvWSProtocol_STOMP_Client> stomp;
  {
    std::lock_guard l(FSTOMPLock);
    // The STOMP client is moved out under the lock and freed after the lock is released. Its
    // destruction may detach it from the WebSocket client, which still exists at this point.
    stomp = std::move(FSTOMP);
  }
  stomp.reset();
}

TqzvWSProtocol_STOMP_Client& TqzvCommandLog_STOMP::STOMPComponent() {
  // The lock serialises creation from any thread. WSClientComponent below takes FClientLock while
  // FSTOMPLock is held, so FSTOMPLock is always taken first of the two here.
  std::lock_guard l(FSTOMPLock);
  if (!FSTOMP) {
    auto stomp = std::make_unique<TqzvWSProtocol_STOMP_Client>();
    // Each handler captures this. That is sound only because the destructor shuts the WebSocket
    // client down before this object's members go.
    stomp->OnSTOMPError = [this](TqzvWSConnection* c, const std::string& text,
                                 const std::string& ct, int32_t cl, const std::string& rid,
                                 const std::string& raw) {
      DoSTOMPErrorLine(c, text, ct, cl, rid, raw);
    };
    stomp->OnSTOMPConnected = [this](TqzvWSConnection* c, const std::string& v,
                                     const std::string& srv, const std::string& ses,
                                     const std::string& hb, const std::string& raw) {
      DoSTOMPConnectLine(c, v, srv, ses, hb, raw);
    };
    stomp->OnSTOMPMessage = [this](TqzvWSConnection* c, const std::string& text,
                                   const std::string& dest, const std::string& mid,
                                   const std::string& sub, const std::string& ack,
                                   const std::string& ct, const std::string& raw) {
      DoSTOMPMessageLine(c, text, dest, mid, sub, ack, ct, raw);
    };
    stomp->OnSTOMPReceipt = [this](TqzvWSConnection* c, const std::string& rid,
                                   const std::string& raw) { DoSTOMPReceiptLine(c, rid, raw); };
    stomp->OnSTOMPDisconnected = [this](TqzvWSConnection* c, int32_t code) {
      DoSTOMPDisconnectLine(c, code);
    };
    stomp->OnSTOMPSendError = [this](TqzvWSConnection* c, const std::string& error) {
      DoSTOMPSendErrorLine(c, error);
    };
    // The failures of this client's connections (a refused handshake, a TLS or protocol error)
    // reach the STOMP client: each is said in an error line before the disconnect line.
    stomp->OnError = [this](TqzvWSConnection*, const std::string& e) {
      // ConnectPending chooses the wording: during a connect, a failure such as the server closing
      // in the handshake gets its plain-words text, and afterwards the error text is kept as it
      // is.
      DoLog(ConsoleErrorLine(ConnectFailureText(e, ConnectPending())));
    };
    stomp->OnException = [this](TqzvWSConnection*, const std::exception& e) {
      DoLog(ConsoleErrorLine(ConnectFailureText(e.what(), ConnectPending())));
    };
    // The client is attached only after every handler is set, so events it receives find all of
    // them in place.
    stomp->SetClient(&WSClientComponent());
    FSTOMP = std::move(stomp);
  }
  // The reference stays valid until the destructor moves FSTOMP out.
  return *FSTOMP;
}

std::string TqzvCommandLog_STOMP::Param(const char* aName) {
  // The value is read from the command's "params" object when there is one, and otherwise from the
  // top level, as ParamsNode describes.
  return ReadJSONValue(aName, ParamsNode()).AsString();
}

void TqzvCommandLog_STOMP::DoProcessJSON() {
  // "message" and "protocol" are always read at the top level, never from "params".
  const std::string message = ReadJSONValue("message").AsString();
  const std::string protocol = ReadJSONValue("protocol").AsString();
  if (protocol != "stomp") {
    // Registered before any connection opens, so every connection offers the STOMP names.
    STOMPComponent();
    // Any protocol other than exactly "stomp", including no protocol member at all, is handled as
    // a plain WebSocket command.
    TqzvCommandLog_WSProtocolClient::DoProcessJSON();
    return;
  }
  auto& stomp = STOMPComponent();
  // These are the commands that send a frame. "authentication" and "heartbeat" only change
  // options, so they run without a connection and without waiting for one.
  static constexpr const char* kNeedConnection[] = {
      "subscribe",          "unsubscribe",       "send",      "ack", "nack", "begin-transaction",
      "commit-transaction", "abort-transaction", "disconnect"};
  const bool needsConnection = std::find(std::begin(kNeedConnection), std::end(kNeedConnection),
                                         message) != std::end(kNeedConnection);
  // A script's frame right after its open goes out once the login has been answered.
  if (needsConnection) WaitForConnect();
  if (!stomp.Connected() && needsConnection) {
    // Never dropped in silence: a frame given before a STOMP connection is open (none, or
    // its WebSocket handshake still running) is not sent, and the command says so.
    DoLog(NotConnectedLine(message));
    return;
  }
  if (message == "subscribe" || message == "send") {
    // "ack" (subscribe), "headers" and "receipt": a value the command cannot use sends
    // nothing and says why.
    TqzvSTOMPACK mode = TqzvSTOMPACK::ackAuto;
    // The ack mode is checked before the headers. With both invalid, only the ack error line
    // appears and nothing is sent.
    if (message == "subscribe" && !ACKModeOf(Param("ack"), mode)) {
      DoSTOMPSendErrorLine(nullptr, msg::kSTOMPConsoleACKModeInvalid);
      return;
    }
    const auto params = ParamsNode();
    std::vector<TqzvSTOMPHeader> headers;
    // Headers are looked up where the other parameters are: inside "params" when it exists,
    // otherwise at the top level of the command.
    if (!ReadCustomHeaders(params ? params->JSONObject() : JSONDocument(), Param("receipt"),
                           headers)) {
      DoSTOMPSendErrorLine(nullptr, FormatMessage(msg::kSTOMPConsoleHeadersInvalid, message));
      return;
    }
    if (message == "subscribe") {
      stomp.Subscribe(Param("id"), Param("destination"), mode, headers);
    } else {
      stomp.Send(Param("destination"), Param("text"), Param("content-type"), Param("transaction"),
                 headers);
    }
  } else if (message == "unsubscribe") {
    stomp.UnSubscribe(Param("id"));
  } else if (message == "ack") {
    stomp.ACK(Param("id"), Param("transaction"));
  } else if (message == "nack") {
    stomp.NACK(Param("id"), Param("transaction"));
  } else if (message == "begin-transaction") {
    stomp.BeginTransaction(Param("transaction"));
  } else if (message == "commit-transaction") {
    stomp.CommitTransaction(Param("transaction"));
  } else if (message == "abort-transaction") {
    stomp.AbortTransaction(Param("transaction"));
  } else if (message == "disconnect") {
    stomp.Disconnect(true);
  } else if (message == "authentication") {
    DoAuthenticationCommand();
  } else if (message == "heartbeat") {
    DoHeartBeatCommand();
  }
}

// The host is applied regardless of "enabled". Credentials change only when "enabled" is exactly
// "true" or "false", and no line is printed when nothing changed.
void TqzvCommandLog_STOMP::DoAuthenticationCommand() {
  auto& stomp = STOMPComponent();
  const std::string enabled = Param("enabled");
  // The virtual host, sent as CONNECT's "host" from the next connection on; shown in the
  // confirmation line when given.
  const std::string host = Param("host");
  std::string hostPart;
  if (!host.empty()) {
    auto options = stomp.Options();
    options.SetVirtualHost(host);
    stomp.SetOptions(options);
    // hostPart starts with ", " so it can follow the "enabled" member. For host "/" it is ,
    // "host": "/", and the third branch strips the first two characters when the host is the only
    // member.
    hostPart = ", \"host\": \"" + Q(host) + "\"";
  }
  // Options and authentication are copies: nothing changes in the client until SetOptions or
  // SetAuthentication stores them, from the next connection on.
  auto auth = stomp.Authentication();
  if (enabled == "true") {
    auth.SetEnabled(true);
    auth.SetUserName(Param("username"));
    auth.SetPassword(Param("password"));
    stomp.SetAuthentication(auth);
    // The password is never shown, on standard output or to remote consoles.
    DoLog(
        "{\"event\": \"authentication\", \"protocol\": \"stomp\", \"params\": {\"enabled\": "
        "true, \"username\": \"" +
        Q(auth.UserName()) + "\", \"password\": \"" + msg::kSTOMPMaskedSecret + "\"" + hostPart +
        "}}");
  } else if (enabled == "false") {
    auth.SetEnabled(false);
    stomp.SetAuthentication(auth);
    DoLog(
        "{\"event\": \"authentication\", \"protocol\": \"stomp\", \"params\": {\"enabled\": "
        "false" +
        hostPart + "}}");
  } else if (!host.empty()) {
    DoLog("{\"event\": \"authentication\", \"protocol\": \"stomp\", \"params\": {" +
          hostPart.substr(2) + "}}");
  }
}

// An interval replaces the stored one only when it is positive, so 0 or a negative value keeps the
// previous interval. Values are passed on as milliseconds, so every 30 seconds must be given as
// 30000.
void TqzvCommandLog_STOMP::DoHeartBeatCommand() {
  auto& stomp = STOMPComponent();
  auto hb = stomp.HeartBeat();
  // A value that is not a number raises the conversion error (the program ends on it).
  const int32_t incoming = ReadJSONValue("incoming", ParamsNode()).AsInteger();
  if (incoming > 0) hb.SetIncoming(incoming);
  const int32_t outgoing = ReadJSONValue("outgoing", ParamsNode()).AsInteger();
  if (outgoing > 0) hb.SetOutgoing(outgoing);
  const std::string enabled = Param("enabled");
  const char* start;
  if (enabled == "true") {
    hb.SetEnabled(true);
    start =
        "{\"event\": \"heartbeat\", \"protocol\": \"stomp\", \"params\": {\"enabled\": true, "
        "\"incoming\": ";
  } else if (enabled == "false") {
    hb.SetEnabled(false);
    start =
        "{\"event\": \"heartbeat\", \"protocol\": \"stomp\", \"params\": {\"enabled\": false, "
        "\"incoming\": ";
  } else {
    // Without a valid "enabled", the positive intervals are still stored, but the enabled state is
    // unchanged and no line is printed.
    stomp.SetHeartBeat(hb);
    return;
  }
  stomp.SetHeartBeat(hb);
  // The line shows the stored values after the update. Given incoming 30000 and outgoing 0, it
  // shows 30000 and the outgoing value kept from before.
  DoLog(start + std::to_string(hb.Incoming()) + ", \"outgoing\": " + std::to_string(hb.Outgoing()) +
        "}}");
}

void TqzvCommandLog_STOMP::EndSession() {
  // The command lock is held throughout, so no command runs while the session ends.
  std::lock_guard guard(FCommandLock);
  TqzvWSProtocol_STOMP_Client* stomp;
  {
    std::lock_guard l(FSTOMPLock);
    stomp = FSTOMP.get();
  }
  // The DISCONNECT is sent only on an open STOMP session with no connect under way. A connect
  // still running is left to the base EndSession, which aborts it.
  if (stomp != nullptr && !ConnectPending() && stomp->Connected()) {
    // The receipt count is taken before DISCONNECT: the wait ends once any receipt arrives or the
    // STOMP connection ends, after at most kConsoleCloseWaitMs.
    const uint64_t before = FReceipts.load();
    // The wait happens only when Disconnect returns true. The WebSocket close then follows in the
    // base EndSession either way.
    if (stomp->Disconnect(true))
      WaitConsoleState([&] { return FReceipts.load() != before || !stomp->Connected(); },
                       std::chrono::milliseconds(kConsoleCloseWaitMs));
  }
  TqzvCommandLog_WSProtocolClient::EndSession();
}

void TqzvCommandLog_STOMP::DoHelp() {
  // The base usage text comes first, then two blank lines, then the STOMP lines.
  TqzvCommandLog_WSProtocolClient::DoHelp();
  DoLog("");
  DoLog("");
  for (const char* line : kSTOMPUsage) DoLog(line);
}

// --- event lines -----------------------------------------------------------------------------

void TqzvCommandLog_STOMP::DoSTOMPConnectLine(TqzvWSConnection* Connection,
                                              const std::string& Version, const std::string& Server,
                                              const std::string& Session,
                                              const std::string& HeartBeat,
                                              const std::string& RawHeaders) {
  // The outcome is recorded before the line is printed and settled after it. A script that answers
  // the connect line at once finds the login counted, and commands waiting in WaitForConnect
  // resume only after the line, so their lines follow it.
  ConnectDecided(TqzvConnectOutcome::coOpened);
  DoLog("{\"event\": \"connect\", \"protocol\": \"stomp\", \"params\":{\"version\": \"" +
        Q(Version) + "\", \"server\": \"" + Q(Server) + "\", \"session\": \"" + Q(Session) +
        "\", \"heartbeat\": \"" + Q(HeartBeat) + "\"}}");
  ConnectSettled(TqzvConnectOutcome::coOpened);
}

void TqzvCommandLog_STOMP::DoSTOMPErrorLine(TqzvWSConnection* Connection,
                                            const std::string& MessageText,
                                            const std::string& ContentType, int32_t ContentLength,
                                            const std::string& ReceiptId,
                                            const std::string& RawHeaders) {
  // An ERROR before CONNECTED answers the CONNECT: the login was refused.
  ConnectDecided(TqzvConnectOutcome::coLoginRefused);
  DoLog("{\"event\": \"error\", \"protocol\": \"stomp\", \"params\":{\"text\": \"" +
        Q(MessageText) + "\", \"content-type\": \"" + Q(ContentType) + "\", \"content-length\": " +
        std::to_string(ContentLength) + ", \"receipt-id\": \"" + Q(ReceiptId) + "\"}}");
  // When no connect is under way, as with an ERROR on an open session, ConnectSettled has nothing
  // to end.
  ConnectSettled(TqzvConnectOutcome::coLoginRefused);
}

void TqzvCommandLog_STOMP::DoSTOMPMessageLine(
    TqzvWSConnection* Connection, const std::string& MessageText, const std::string& Destination,
    const std::string& MessageId, const std::string& Subscription, const std::string& ACK,
    const std::string& ContentType, const std::string& RawHeaders) {
  // The "ack" value printed here is what the "ack" and "nack" commands take as their "id".
  DoLog("{\"event\": \"message\", \"protocol\": \"stomp\", \"params\":{\"text\": \"" +
        Q(MessageText) + "\", \"destination\": \"" + Q(Destination) + "\", \"id\": \"" +
        Q(MessageId) + "\", \"subscription\": \"" + Q(Subscription) + "\", \"ack\": \"" + Q(ACK) +
        "\"}}");
}

void TqzvCommandLog_STOMP::DoSTOMPReceiptLine(TqzvWSConnection* Connection,
                                              const std::string& ReceiptId,
                                              const std::string& RawHeaders) {
  DoLog("{\"event\": \"receipt\", \"protocol\": \"stomp\", \"params\":{\"receipt-id\": \"" +
        Q(ReceiptId) + "\"}}");
  // Counted after the line is printed, then the notify wakes EndSession's wait, which compares the
  // count with the one it took before DISCONNECT.
  ++FReceipts;
  NotifyConsoleState();
}

void TqzvCommandLog_STOMP::DoSTOMPDisconnectLine(TqzvWSConnection* Connection, int32_t Code) {
  DoLog("{\"event\": \"disconnect\", \"protocol\": \"stomp\", \"params\":{\"code\": " +
        std::to_string(Code) + "}}");
  // coFailed counts only when no outcome was decided earlier. After CONNECTED or ERROR the decided
  // outcome wins, so only a disconnect in the handshake leaves kExitConnectFailed as the exit
  // code.
  ConnectSettled(TqzvConnectOutcome::coFailed);
  // The notify also wakes an EndSession wait whose condition is that the STOMP connection is no
  // longer open.
  NotifyConsoleState();
}

void TqzvCommandLog_STOMP::DoSTOMPSendErrorLine(TqzvWSConnection* Connection,
                                                const std::string& Error) {
  // Unlike the broker's ERROR line, this line has no "protocol" member and no connection outcome;
  // it reports what the console refused or could not send.
  DoLog("{\"event\": \"error\", \"description\": \"" + Q(Error) + "\"}");
}

// ---------------------------------------------------------------------------------------------

TqzvCommandLog_STOMP& STOMPCommandLog() {
  // The crypto library (random numbers for ids and masking keys) is set up first, so that its
  // own clean-up at exit runs after this front end has stopped the threads that use it.
  [[maybe_unused]] static const bool cryptoReady = !NewGuidText().empty();
  // Local statics are destroyed in the reverse order of their construction, so this instance,
  // built after cryptoReady, is destroyed before the crypto library's clean-up at exit.
  static TqzvCommandLog_STOMP instance;
  return instance;
}

}  // namespace qzv
