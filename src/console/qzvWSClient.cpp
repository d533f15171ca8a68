#include "qzvWSClient.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "qzvBase_Helpers.h"
#include "qzvWebSocket_Helpers.h"
#include "qzvWebSocket_Messages.h"

namespace qzv {

namespace {

// The WebSocket part of the usage text, after the base text.
constexpr const char* kWSClientUsage[] = {
    "***qzvWebSocketClient usage***",
    "***BASICS***",
    "[open a new websocket connection] {\"message\":\"open\", \"params\":{\"url\": "
    "\"ws://echo.example.org\"}}",
    "[open a new tcp connection] {\"message\":\"open\", \"params\":{\"url\": "
    "\"tcp://echo.example.org:7\"}}",
    "[send a message to server] {\"message\":\"write\", \"params\":{\"text\": \"My First "
    "Message\"}}",
    "[broadcast a message to all clients] {\"message\":\"broadcast\", \"params\":{\"text\": "
    "\"My First Message\"}}",
    "[close connection] {\"message\":\"close\"}",
    "[close connection with code] {\"message\":\"close\", \"params\":{\"code\": 1000}}",
    "",
    "***OPTIONS***",
    "[enable heartbeat every 30 seconds] {\"message\":\"heartbeat\", "
    "\"params\":{\"heartbeat\":{\"enabled\": true, \"interval\": 30}}}",
    "[verify the server certificate against a CA file] {\"message\":\"tls\", "
    "\"params\":{\"verify\": true, \"ca\": \"ca.pem\"}}",
    "[compress messages (permessage-deflate) from the next open] {\"message\":\"compression\", "
    "\"params\":{\"enabled\": true}}",
    "[connect through a proxy (type http, socks4, socks4a or socks5) from the next open] "
    "{\"message\":\"proxy\", \"params\":{\"enabled\": true, \"host\": \"127.0.0.1\", "
    "\"port\": 8080, \"type\": \"http\", \"username\": \"\", \"password\": \"\"}}",
    "[enable watchdog every 10 seconds} {\"message\":\"watchdog\", "
    "\"params\":{\"watchdog\":{\"enabled\": true, \"interval\": 10}}}",
};

constexpr char kBroadcastPrefix[] = "#qzv_broadcast:";

std::string OptionsLine(const char* group, bool enabled, int32_t interval) {
  std::string line = "{\"event\": \"options\", \"params\":{\"";
  line += group;
  line += enabled ? "\": {\"enabled\": true, \"interval\": "
                  : "\": {\"enabled\": false, \"interval\": ";
  line += std::to_string(interval);
  line += "}}}";
  return line;
}

}  // namespace

namespace {

// The console's lines keep UTF-8 and '/' as they are.
constexpr TJSONEscapeRule kLineRule{.Slash = false, .NonASCII = false, .Delete = true};

size_t AppendEscaped(std::string& out, std::string_view text, size_t i) {
  return AppendJSONEscaped(out, text, i, kLineRule);
}

bool IsHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

std::string JSONEscapeLineValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) i += AppendEscaped(out, text, i);
  return out;
}

std::string JSONTypedLineValue(std::string_view typed) {
  std::string out;
  out.reserve(typed.size());
  for (size_t i = 0; i < typed.size();) {
    if (typed[i] == '\\' && i + 1 < typed.size()) {
      const char e = typed[i + 1];
      if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
          e == 't') {
        out.append(typed.substr(i, 2));
        i += 2;
        continue;
      }
      if (e == 'u' && i + 6 <= typed.size() && IsHex(typed[i + 2]) && IsHex(typed[i + 3]) &&
          IsHex(typed[i + 4]) && IsHex(typed[i + 5])) {
        out.append(typed.substr(i, 6));
        i += 6;
        continue;
      }
    }
    i += AppendEscaped(out, typed, i);
  }
  return out;
}

std::string NotConnectedLine(std::string_view command) {
  const std::string text = FormatMessage(msg::kConsoleNotConnected, command);
  return "{\"event\": \"error\", \"description\": \"" + JSONEscapeLineValue(text) + "\"}";
}

int32_t LenientCodeToInt(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int base = 10;
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  int64_t value = 0;
  constexpr int64_t kLimit = static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1;
  for (; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    int digit;
    if (std::isdigit(c)) {
      digit = c - '0';
    } else if (base == 16 && std::isxdigit(c)) {
      digit = std::tolower(c) - 'a' + 10;
    } else {
      break;
    }
    value = value * base + digit;
    if (value > kLimit) value = kLimit;  // saturate, never overflow
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max()) value = std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) value = std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

std::string ConnectFailureText(const std::string& error, bool connecting) {
  if (connecting && error == msg::kConnClosedGracefully) return msg::kConsoleFailedClosed;
  const auto has = [&](std::string_view part) { return error.find(part) != std::string::npos; };
  if (error.rfind(msg::kClientStatusNotSwitching, 0) == 0) {
    // "... [HTTP/1.1 404 Not Found]": the status line the server answered.
    const size_t open = error.find('[');
    const size_t close = error.rfind(']');
    const std::string status =
        open != std::string::npos && close != std::string::npos && close > open
            ? error.substr(open + 1, close - open - 1)
            : std::string();
    return FormatMessage(msg::kConsoleFailedHTTPAnswer, status);
  }
  const std::string_view notSupported(msg::kClientProtocolNotSupported);
  const std::string_view notSupportedStart = notSupported.substr(0, notSupported.find('%'));
  if (error.rfind(notSupportedStart, 0) == 0 && error.size() > notSupportedStart.size()) {
    // "Protocol not supported <answered>.": the subprotocol the server chose, if any.
    const std::string answered =
        error.substr(notSupportedStart.size(), error.size() - notSupportedStart.size() - 1);
    if (answered.empty()) return msg::kConsoleFailedNoSubprotocol;
    return FormatMessage(msg::kConsoleFailedOtherSubprotocol, answered);
  }
  if (has("80090326") || has("record too long") || has("wrong version number"))
    return msg::kConsoleFailedNotTLS;
  if (has("800B0109") || has("80090325") || has("800B010A")) return msg::kConsoleFailedUntrusted;
  if (has("800B010F") || has("80090322")) return msg::kConsoleFailedWrongName;
  if (has("SChannel") || has("TLS")) return FormatMessage(msg::kConsoleFailedTLS, error);
  return error;
}

bool IsSendableCloseCode(int64_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

TqzvCommandLog_WSClient::TqzvCommandLog_WSClient() = default;

TqzvCommandLog_WSClient::~TqzvCommandLog_WSClient() {
  StopServer();
  ShutdownWSClient();
}

void TqzvCommandLog_WSClient::ShutdownWSClient() {
  // The connecting thread uses this front end and the client: it ends first.
  AbortConnect();
  TqzvWebSocketClient* client;
  {
    std::lock_guard l(FClientLock);
    client = FWSClient.get();
  }
  // Deactivated and its threads joined; the object itself stays until this front end goes, so
  // a subprotocol object destroyed after this call can still detach itself from it.
  if (client) client->Shutdown();
}

TqzvWebSocketClient& TqzvCommandLog_WSClient::WSClientComponent() {
  std::lock_guard l(FClientLock);
  if (!FWSClient) {
    auto client = std::make_unique<TqzvWebSocketClient>();
    // A command runs on the thread that reads the next command (EXIT included): a write to a
    // peer that stopped reading must fail in bounded time rather than hold that thread.
    client->SetWriteTimeout(kConsoleWriteTimeoutMs);
    // A connect (with a proxy's negotiation and TLS) never holds the console longer than this.
    client->SetConnectTimeout(FConnectTimeoutMs.load());
    client->OnConnect = [this](TqzvWSConnection* c) { OnWSConnectEvent(c); };
    client->OnMessage = [this](TqzvWSConnection* c, const std::string& t) {
      OnWSMessageEvent(c, t);
    };
    client->OnError = [this](TqzvWSConnection* c, const std::string& e) { OnWSErrorEvent(c, e); };
    client->OnException = [this](TqzvWSConnection* c, const std::exception& e) {
      OnWSExceptionEvent(c, e);
    };
    client->OnDisconnect = [this](TqzvWSConnection* c, int32_t code) {
      OnWSDisconnectEvent(c, code);
    };
    // The second TLS engine with TLS 1.2. Until that engine is installed (SetTLSLayerBuilder),
    // the client's built-in OpenSSL layer applies these values: TLS 1.2, server verified.
    TqzvWSTLS_Options tls = client->TLSOptions();
    tls.SetIOHandler(TwsTLSIOHandler::iohSChannel);
    tls.SetVersion(TwsTLSVersions::tls1_2);
    client->SetTLSOptions(tls);
    FWSClient = std::move(client);
  }
  return *FWSClient;
}

void TqzvCommandLog_WSClient::DoHelp() {
  TqzvCommandLog::DoHelp();
  for (const char* line : kWSClientUsage) DoLog(line);
}

std::shared_ptr<IqzvObjectJSON> TqzvCommandLog_WSClient::ParamsNode() {
  return JSONDocument()->GetNode("params");
}

void TqzvCommandLog_WSClient::DoProcessJSON() {
  const std::string message = ReadJSONValue("message").AsString();
  if (message.empty()) return;
  auto params = ParamsNode();
  if (message == "close") {
    DoCloseCommand();
  } else if (message == "open") {
    DoOpenCommand();
  } else if (message == "write" || message == "broadcast") {
    // A script's write right after its open goes out once the connection is open.
    WaitForConnect();
    // Never dropped in silence: without an open connection the command says so and sends
    // nothing.
    TqzvWebSocketClient& client = WSClientComponent();
    if (!client.Opened()) {
      DoLog(NotConnectedLine(message));
      return;
    }
    const std::string text = ReadJSONValue("text", params).AsString();
    client.WriteData(message == "write" ? text : kBroadcastPrefix + text);
  } else if (message == "heartbeat") {
    DoHeartBeatCommand();
  } else if (message == "watchdog") {
    DoWatchDogCommand();
  } else if (message == "tls") {
    DoTLSCommand();
  } else if (message == "compression") {
    DoCompressionCommand();
  } else if (message == "proxy") {
    DoProxyCommand();
  }
}

// --- connect, close and the end of the session ------------------------------------------------

void TqzvCommandLog_WSClient::DoOpenCommand() {
  TqzvWebSocketClient& client = WSClientComponent();
  const std::string url = ReadJSONValue("url", ParamsNode()).AsString();
  if (!url.empty()) {
    const std::string port = ParseURL(url).Port;
    if (!port.empty() && port.size() <= 20 &&
        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      const uint64_t value = port.size() > 6 ? 100000 : std::stoull(port);
      if (value == 0 || value > 65535) {
        DoLog(ConsoleErrorLine(FormatMessage(msg::kConsolePortOutOfRange, port)));
        return;
      }
    }
  }
  // A script's second open follows the first one's end: it opens when that one failed.
  WaitForConnect();
  if (ConnectPending() || client.Active()) {
    DoLog(ConsoleErrorLine(msg::kConsoleAlreadyOpen));
    return;
  }
  if (!url.empty()) client.SetURL(url);  // raises EConvertError for what is not a port at all
  JoinConnector();
  uint64_t attempt;
  {
    std::lock_guard l(FStateLock);
    FConnectPending = true;
    FConnectDecided.reset();
    attempt = ++FConnectAttempt;
    // The connecting thread ends the connect within these limits; the margin only guards the
    // waits of later commands against a connect that never reports its end.
    FConnectDeadline =
        std::chrono::steady_clock::now() +
        std::chrono::milliseconds(FConnectTimeoutMs.load() + FHandshakeTimeoutMs.load() + 2000);
  }
  FAbortConnect = false;
  FConnector = std::thread([this, attempt] { RunConnect(attempt); });
}

void TqzvCommandLog_WSClient::RunConnect(uint64_t attempt) {
  TqzvWebSocketClient& client = WSClientComponent();
  // An abort asked for from here on ends this connect, whatever step it has reached.
  client.ResetAbortConnect();
  if (!FAbortConnect.load()) client.SetActive(true);
  if (!client.Active()) {
    // Refused, timed out, aborted, or a proxy or TLS failure: the error line is printed.
    ConnectSettled(TqzvConnectOutcome::coFailed);
    return;
  }
  bool timedOut;
  {
    // The handshake (and a subprotocol's login) ends with an event that settles the connect.
    std::unique_lock l(FStateLock);
    const auto waiting = [&] {
      return FConnectPending && FConnectAttempt == attempt && !FAbortConnect.load();
    };
    FStateChanged.wait_for(l, std::chrono::milliseconds(FHandshakeTimeoutMs.load()),
                           [&] { return !waiting(); });
    timedOut = waiting();
  }
  if (!timedOut) return;
  if (client.Opened()) {
    // The WebSocket is open but the subprotocol's login was not answered: commands waiting for
    // it go on (and find no login), the connection stays.
    DoLog(ConsoleErrorLine(
        FormatMessage(msg::kConsoleLoginTimeout, std::to_string(FHandshakeTimeoutMs.load()))));
  } else {
    DoLog(ConsoleErrorLine(
        FormatMessage(msg::kConsoleHandshakeTimeout, std::to_string(FHandshakeTimeoutMs.load()))));
    client.SetActive(false);
  }
  ConnectSettled(TqzvConnectOutcome::coFailed);
}

void TqzvCommandLog_WSClient::SetConsoleTimeouts(int32_t connectMs, int32_t handshakeMs) {
  FConnectTimeoutMs = connectMs;
  FHandshakeTimeoutMs = handshakeMs;
  WSClientComponent().SetConnectTimeout(connectMs);
}

void TqzvCommandLog_WSClient::JoinConnector() {
  if (FConnector.joinable()) FConnector.join();
}

void TqzvCommandLog_WSClient::AbortConnect() {
  if (!FConnector.joinable()) return;
  FAbortConnect = true;
  NotifyConsoleState();
  TqzvWebSocketClient* client;
  {
    std::lock_guard l(FClientLock);
    client = FWSClient.get();
  }
  if (client) {
    client->AbortConnect();
    // What the connect got as far as (a connection waiting for its handshake answer) ends; an
    // open WebSocket waiting for a login is left to the caller's close.
    if (ConnectPending() && !client->Opened()) client->SetActive(false);
  }
  JoinConnector();
  ConnectSettled(TqzvConnectOutcome::coFailed);
}

void TqzvCommandLog_WSClient::ConnectDecided(TqzvConnectOutcome outcome) {
  std::lock_guard l(FStateLock);
  if (FConnectPending && !FConnectDecided) FConnectDecided = outcome;
}

void TqzvCommandLog_WSClient::ConnectSettled(TqzvConnectOutcome outcome) {
  {
    std::lock_guard l(FStateLock);
    if (!FConnectPending) return;
    FConnectPending = false;
    if (FConnectDecided) outcome = *FConnectDecided;
    FConnectDecided.reset();
    FExitCode = outcome == TqzvConnectOutcome::coOpened         ? 0
                : outcome == TqzvConnectOutcome::coLoginRefused ? kExitLoginRefused
                                                                : kExitConnectFailed;
  }
  FStateChanged.notify_all();
}

bool TqzvCommandLog_WSClient::ConnectPending() {
  std::lock_guard l(FStateLock);
  return FConnectPending;
}

void TqzvCommandLog_WSClient::WaitForConnect() {
  std::unique_lock l(FStateLock);
  if (!FConnectPending) return;
  FStateChanged.wait_until(l, FConnectDeadline, [&] { return !FConnectPending; });
}

void TqzvCommandLog_WSClient::NotifyConsoleState() {
  { std::lock_guard l(FStateLock); }
  FStateChanged.notify_all();
}

bool TqzvCommandLog_WSClient::WaitConsoleState(const std::function<bool()>& done,
                                               std::chrono::milliseconds limit) {
  std::unique_lock l(FStateLock);
  return FStateChanged.wait_for(l, limit, done);
}

void TqzvCommandLog_WSClient::DoCloseCommand() {
  const TqzvJSONValue given = ReadJSONValue("code", ParamsNode());
  int64_t code = 1000;
  if (!given.IsEmpty()) {
    code = LenientCodeToInt(given.AsString());
    // Nothing that RFC 6455 forbids goes on the wire, and nothing is cut to 16 bits.
    if (!IsSendableCloseCode(code)) {
      DoLog(ConsoleErrorLine(FormatMessage(msg::kConsoleCloseCodeInvalid, given.AsString())));
      return;
    }
  }
  // A connect under way stops where it is; an open WebSocket gets its close frame below.
  if (ConnectPending())
    AbortConnect();
  else
    JoinConnector();
  TqzvWebSocketClient& client = WSClientComponent();
  if (!client.Active()) return;
  if (client.Opened())
    client.Close(static_cast<int32_t>(code));
  else
    client.SetActive(false);
}

void TqzvCommandLog_WSClient::EndSession() {
  // Remote commands (which may open, close and join the connecting thread) wait meanwhile.
  std::lock_guard guard(FCommandLock);
  if (ConnectPending())
    AbortConnect();
  else
    JoinConnector();
  TqzvWebSocketClient* client;
  {
    std::lock_guard l(FClientLock);
    client = FWSClient.get();
  }
  if (client == nullptr || !client->Active()) return;
  if (client->Opened()) {
    client->Close(1000);
    WaitConsoleState([client] { return !client->Active(); },
                     std::chrono::milliseconds(kConsoleCloseWaitMs));
  }
  client->SetActive(false);
}

namespace {
// The nested options object ("heartbeat" or "watchdog") inside params (or at the top level);
// null when missing, so that a command without it changes nothing and prints nothing.
std::shared_ptr<IqzvObjectJSON> OptionsObject(const std::shared_ptr<IqzvJSON>& doc,
                                              const std::shared_ptr<IqzvObjectJSON>& params,
                                              const char* name) {
  std::shared_ptr<IqzvJSON> container = params ? params->JSONObject() : doc;
  if (!container) return nullptr;
  auto node = container->GetNode(name);
  if (!node || node->JSONType() != TqzvJSONtype::qzvJSONObject) return nullptr;
  return node;
}
}  // namespace

void TqzvCommandLog_WSClient::DoHeartBeatCommand() {
  auto group = OptionsObject(JSONDocument(), ParamsNode(), "heartbeat");
  if (!group) return;
  TqzvWebSocketClient& client = WSClientComponent();
  const int64_t interval = ReadJSONValue("interval", group).AsInt64();  // raises EConvertError
  if (interval > 0)
    client.HeartBeat().SetInterval(
        static_cast<int32_t>(std::min<int64_t>(interval, std::numeric_limits<int32_t>::max())));
  const std::string enabled = ReadJSONValue("enabled", group).AsString();
  if (enabled == "true") {
    client.HeartBeat().SetEnabled(true);
    DoLog(OptionsLine("heartbeat", true, client.HeartBeat().Interval()));
  } else if (enabled == "false") {
    client.HeartBeat().SetEnabled(false);
    DoLog(OptionsLine("heartbeat", false, client.HeartBeat().Interval()));
  }
}

void TqzvCommandLog_WSClient::DoWatchDogCommand() {
  auto group = OptionsObject(JSONDocument(), ParamsNode(), "watchdog");
  if (!group) return;
  TqzvWebSocketClient& client = WSClientComponent();
  const int64_t interval = ReadJSONValue("interval", group).AsInt64();  // raises EConvertError
  if (interval > 0)
    client.WatchDog().SetInterval(
        static_cast<int32_t>(std::min<int64_t>(interval, std::numeric_limits<int32_t>::max())));
  const std::string enabled = ReadJSONValue("enabled", group).AsString();
  if (enabled == "true") {
    client.WatchDog().SetEnabled(true);
    DoLog(OptionsLine("watchdog", true, client.WatchDog().Interval()));
  } else if (enabled == "false") {
    client.WatchDog().SetEnabled(false);
    DoLog(OptionsLine("watchdog", false, client.WatchDog().Interval()));
  }
}

void TqzvCommandLog_WSClient::DoTLSCommand() {
  auto params = ParamsNode();
  const TqzvJSONValue verify = ReadJSONValue("verify", params);
  const TqzvJSONValue ca = ReadJSONValue("ca", params);
  if (verify.IsEmpty() && ca.IsEmpty()) return;
  TqzvWebSocketClient& client = WSClientComponent();
  TqzvWSTLS_Options tls = client.TLSOptions();
  const std::string v = verify.AsString();
  if (v == "true")
    tls.SetVerifyCertificate(true);
  else if (v == "false")
    tls.SetVerifyCertificate(false);
  if (!ca.IsEmpty() && !ca.AsString().empty()) {
    // Refused now rather than at the next connect, where it fails as an untrusted server.
    const std::string file = ca.AsString();
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) {
      DoLog(ConsoleErrorLine(
          FormatMessage(msg::kConsoleCAFileUnreadable, file, std::string(std::strerror(errno)))));
      return;
    }
    std::fclose(f);
  }
  if (!ca.IsEmpty()) tls.SetRootCertFile(ca.AsString());
  client.SetTLSOptions(tls);
  DoLog(std::string("{\"event\": \"options\", \"params\":{\"tls\": {\"verify\": ") +
        (tls.VerifyCertificate() ? "true" : "false") + ", \"ca\": \"" +
        JSONEscapeLineValue(tls.RootCertFile()) + "\"}}}");
}

void TqzvCommandLog_WSClient::DoCompressionCommand() {
  const std::string enabled = ReadJSONValue("enabled", ParamsNode()).AsString();
  if (enabled != "true" && enabled != "false") return;
  TqzvWebSocketClient& client = WSClientComponent();
  client.Extensions().PerMessage_Deflate().SetEnabled(enabled == "true");
  DoLog(std::string("{\"event\": \"options\", \"params\":{\"compression\": {\"enabled\": ") +
        enabled + "}}}");
}

namespace {
struct ProxyTypeName {
  TwsProxy type;
  const char* name;
};
constexpr ProxyTypeName kProxyTypes[] = {{TwsProxy::pxyHTTP, "http"},
                                         {TwsProxy::pxySocks4, "socks4"},
                                         {TwsProxy::pxySocks4A, "socks4a"},
                                         {TwsProxy::pxySocks5, "socks5"}};
}  // namespace

void TqzvCommandLog_WSClient::DoProxyCommand() {
  auto params = ParamsNode();
  const std::string enabled = ReadJSONValue("enabled", params).AsString();
  if (enabled != "true" && enabled != "false") return;
  TqzvWebSocketClient& client = WSClientComponent();
  TqzvWSProxy_Options proxy = client.Proxy();
  proxy.SetEnabled(enabled == "true");
  const TqzvJSONValue host = ReadJSONValue("host", params);
  if (!host.IsEmpty()) proxy.SetHost(host.AsString());
  const TqzvJSONValue port = ReadJSONValue("port", params);
  if (!port.IsEmpty()) {
    const int64_t value = port.AsInt64();  // raises EConvertError
    if (value < 1 || value > 65535) {
      DoLog("{\"event\": \"error\", \"description\": \"proxy port out of range: " +
            std::to_string(value) + "\"}");
      return;
    }
    proxy.SetPort(static_cast<int32_t>(value));
  }
  const TqzvJSONValue type = ReadJSONValue("type", params);
  if (!type.IsEmpty()) {
    const std::string name = type.AsString();
    const auto* known =
        std::find_if(std::begin(kProxyTypes), std::end(kProxyTypes),
                     [&](const auto& t) { return SameTextIgnoreCase(t.name, name); });
    if (known == std::end(kProxyTypes)) {
      DoLog("{\"event\": \"error\", \"description\": \"unknown proxy type: " +
            JSONEscapeLineValue(name) + "\"}");
      return;
    }
    proxy.SetProxyType(known->type);
  }
  const TqzvJSONValue username = ReadJSONValue("username", params);
  if (!username.IsEmpty()) proxy.SetUsername(username.AsString());
  const TqzvJSONValue password = ReadJSONValue("password", params);
  if (!password.IsEmpty()) proxy.SetPassword(password.AsString());
  client.SetProxy(proxy);
  const char* typeName = "http";
  for (const auto& t : kProxyTypes)
    if (t.type == proxy.ProxyType()) typeName = t.name;
  // The password is never shown, on standard output or to remote consoles.
  DoLog(std::string("{\"event\": \"options\", \"params\":{\"proxy\": {\"enabled\": ") +
        (proxy.Enabled() ? "true" : "false") + ", \"host\": \"" +
        JSONEscapeLineValue(proxy.Host()) + "\", \"port\": " + std::to_string(proxy.Port()) +
        ", \"type\": \"" + typeName + "\", \"username\": \"" +
        JSONEscapeLineValue(proxy.Username()) + "\", \"password\": \"" +
        (proxy.Password().empty() ? "" : msg::kSTOMPMaskedSecret) + "\"}}}");
}

// --- event lines --------------------------------------------------------------------------------

void TqzvCommandLog_WSClient::OnWSConnectEvent(TqzvWSConnection*) {
  ConnectDecided(TqzvConnectOutcome::coOpened);
  DoLog("{\"event\": \"connected\"}");
  ConnectSettled(TqzvConnectOutcome::coOpened);
}

void TqzvCommandLog_WSClient::OnWSDisconnectEvent(TqzvWSConnection*, int32_t Code) {
  DoLog("{\"event\": \"disconnected\", \"code\": " + std::to_string(Code) + "}");
  ConnectSettled(TqzvConnectOutcome::coFailed);
  NotifyConsoleState();
}

void TqzvCommandLog_WSClient::OnWSErrorEvent(TqzvWSConnection*, const std::string& Error) {
  DoLog(ConsoleErrorLine(ConnectFailureText(Error, ConnectPending())));
}

void TqzvCommandLog_WSClient::OnWSExceptionEvent(TqzvWSConnection*, const std::exception& E) {
  DoLog(ConsoleErrorLine(ConnectFailureText(E.what(), ConnectPending())));
}

void TqzvCommandLog_WSClient::OnWSMessageEvent(TqzvWSConnection*, const std::string& Text) {
  DoLog("{\"event\": \"message\", \"text\": \"" + JSONEscapeLineValue(Text) + "\"}");
}

}  // namespace qzv
