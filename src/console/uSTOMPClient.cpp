#include "uSTOMPClient.h"

#include <algorithm>
#include <iterator>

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
    "***OPTIONS***",
    "[enable authentication] {\"message\":\"authentication\", \"protocol\":\"stomp\", "
    "\"params\":{\"enabled\":true, \"username\":\"user\", \"password\":\"m4ple9\"}}",
    "[enable heartbeat every 30 seconds] {\"message\":\"heartbeat\", \"protocol\":\"stomp\", "
    "\"params\":{\"enabled\": true, \"incoming\": 30, \"outgoing\": 30}}",
};

// A JSON string body of a value inserted into a line.
std::string Q(const std::string& text) {
  return JSONEscapeLineValue(text);
}

}  // namespace

TqzvCommandLog_STOMP::TqzvCommandLog_STOMP() = default;

TqzvCommandLog_STOMP::~TqzvCommandLog_STOMP() {
  // No remote command may reach this front end while it is being taken apart.
  StopServer();
  ShutdownWSClient();
  std::unique_ptr<TqzvWSProtocol_STOMP_Client> stomp;
  {
    std::lock_guard l(FSTOMPLock);
    stomp = std::move(FSTOMP);
  }
  stomp.reset();
}

TqzvWSProtocol_STOMP_Client& TqzvCommandLog_STOMP::STOMPComponent() {
  std::lock_guard l(FSTOMPLock);
  if (!FSTOMP) {
    auto stomp = std::make_unique<TqzvWSProtocol_STOMP_Client>();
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
      DoLog(ConsoleErrorLine(ConnectFailureText(e, ConnectPending())));
    };
    stomp->OnException = [this](TqzvWSConnection*, const std::exception& e) {
      DoLog(ConsoleErrorLine(ConnectFailureText(e.what(), ConnectPending())));
    };
    stomp->SetClient(&WSClientComponent());
    FSTOMP = std::move(stomp);
  }
  return *FSTOMP;
}

std::string TqzvCommandLog_STOMP::Param(const char* aName) {
  return ReadJSONValue(aName, ParamsNode()).AsString();
}

void TqzvCommandLog_STOMP::DoProcessJSON() {
  const std::string message = ReadJSONValue("message").AsString();
  const std::string protocol = ReadJSONValue("protocol").AsString();
  if (protocol != "stomp") {
    // Registered before any connection opens, so every connection offers the STOMP names.
    STOMPComponent();
    TqzvCommandLog_WSProtocolClient::DoProcessJSON();
    return;
  }
  auto& stomp = STOMPComponent();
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
  if (message == "subscribe") {
    stomp.Subscribe(Param("id"), Param("destination"), TqzvSTOMPACK::ackAuto);
  } else if (message == "unsubscribe") {
    stomp.UnSubscribe(Param("id"));
  } else if (message == "send") {
    stomp.Send(Param("destination"), Param("text"), Param("content-type"), Param("transaction"));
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

void TqzvCommandLog_STOMP::DoAuthenticationCommand() {
  auto& stomp = STOMPComponent();
  const std::string enabled = Param("enabled");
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
        Q(auth.UserName()) + "\", \"password\": \"" + msg::kSTOMPMaskedSecret + "\"}}");
  } else if (enabled == "false") {
    auth.SetEnabled(false);
    stomp.SetAuthentication(auth);
    DoLog(
        "{\"event\": \"authentication\", \"protocol\": \"stomp\", \"params\": {\"enabled\": "
        "false}}");
  }
}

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
    stomp.SetHeartBeat(hb);
    return;
  }
  stomp.SetHeartBeat(hb);
  DoLog(start + std::to_string(hb.Incoming()) + ", \"outgoing\": " + std::to_string(hb.Outgoing()) +
        "}}");
}

void TqzvCommandLog_STOMP::EndSession() {
  std::lock_guard guard(FCommandLock);
  TqzvWSProtocol_STOMP_Client* stomp;
  {
    std::lock_guard l(FSTOMPLock);
    stomp = FSTOMP.get();
  }
  if (stomp != nullptr && !ConnectPending() && stomp->Connected()) {
    const uint64_t before = FReceipts.load();
    if (stomp->Disconnect(true))
      WaitConsoleState([&] { return FReceipts.load() != before || !stomp->Connected(); },
                       std::chrono::milliseconds(kConsoleCloseWaitMs));
  }
  TqzvCommandLog_WSProtocolClient::EndSession();
}

void TqzvCommandLog_STOMP::DoHelp() {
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
  DoLog("{\"event\": \"error\", \"protocol\": \"stomp\", \"params\":{\"text\": \"" +
        Q(MessageText) + "\", \"content-type\": \"" + Q(ContentType) + "\", \"content-length\": " +
        std::to_string(ContentLength) + ", \"receipt-id\": \"" + Q(ReceiptId) + "\"}}");
  // An ERROR before CONNECTED answers the CONNECT: the login was refused.
  ConnectSettled(TqzvConnectOutcome::coLoginRefused);
}

void TqzvCommandLog_STOMP::DoSTOMPMessageLine(
    TqzvWSConnection* Connection, const std::string& MessageText, const std::string& Destination,
    const std::string& MessageId, const std::string& Subscription, const std::string& ACK,
    const std::string& ContentType, const std::string& RawHeaders) {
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
  ++FReceipts;
  NotifyConsoleState();
}

void TqzvCommandLog_STOMP::DoSTOMPDisconnectLine(TqzvWSConnection* Connection, int32_t Code) {
  DoLog("{\"event\": \"disconnect\", \"protocol\": \"stomp\", \"params\":{\"code\": " +
        std::to_string(Code) + "}}");
  ConnectSettled(TqzvConnectOutcome::coFailed);
  NotifyConsoleState();
}

void TqzvCommandLog_STOMP::DoSTOMPSendErrorLine(TqzvWSConnection* Connection,
                                                const std::string& Error) {
  DoLog("{\"event\": \"error\", \"description\": \"" + Q(Error) + "\"}");
}

// ---------------------------------------------------------------------------------------------

TqzvCommandLog_STOMP& STOMPCommandLog() {
  // The crypto library (random numbers for ids and masking keys) is set up first, so that its
  // own clean-up at exit runs after this front end has stopped the threads that use it.
  [[maybe_unused]] static const bool cryptoReady = !NewGuidText().empty();
  static TqzvCommandLog_STOMP instance;
  return instance;
}

}  // namespace qzv
