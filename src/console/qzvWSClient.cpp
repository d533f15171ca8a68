#include "qzvWSClient.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>

#include "qzvBase_Helpers.h"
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

constexpr char kReplacementCharacter[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Appends text[i...] as one character of a JSON string body; returns the bytes consumed.
size_t AppendEscaped(std::string& out, std::string_view text, size_t i) {
  const unsigned char ch = static_cast<unsigned char>(text[i]);
  switch (ch) {
    case '"':
      out += "\\\"";
      return 1;
    case '\\':
      out += "\\\\";
      return 1;
    case '\b':
      out += "\\b";
      return 1;
    case '\f':
      out += "\\f";
      return 1;
    case '\n':
      out += "\\n";
      return 1;
    case '\r':
      out += "\\r";
      return 1;
    case '\t':
      out += "\\t";
      return 1;
    default:
      break;
  }
  if (ch < 0x20 || ch == 0x7F) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04X", ch);
    out += buf;
    return 1;
  }
  const size_t n = ValidUTF8SequenceLength(text, i);
  if (n == 0) {
    out += kReplacementCharacter;
    return 1;
  }
  out.append(text.substr(i, n));
  return n;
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

TqzvCommandLog_WSClient::TqzvCommandLog_WSClient() = default;

TqzvCommandLog_WSClient::~TqzvCommandLog_WSClient() {
  StopServer();
  ShutdownWSClient();
}

void TqzvCommandLog_WSClient::ShutdownWSClient() {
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
    TqzvWebSocketClient& client = WSClientComponent();
    if (!client.Active()) return;
    const int32_t code = LenientCodeToInt(ReadJSONValue("code", params).AsString());
    if (code >= 1) {
      client.Close(code);
    } else {
      client.SetActive(false);
    }
  } else if (message == "open") {
    TqzvWebSocketClient& client = WSClientComponent();
    const std::string url = ReadJSONValue("url", params).AsString();
    if (!url.empty()) client.SetURL(url);
    client.SetActive(true);
  } else if (message == "write" || message == "broadcast") {
    // Never dropped in silence: without an open connection (none, or its handshake still
    // running) the command says so and sends nothing.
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
  DoLog("{\"event\": \"connected\"}");
}

void TqzvCommandLog_WSClient::OnWSDisconnectEvent(TqzvWSConnection*, int32_t Code) {
  DoLog("{\"event\": \"disconnected\", \"code\": " + std::to_string(Code) + "}");
}

void TqzvCommandLog_WSClient::OnWSErrorEvent(TqzvWSConnection*, const std::string& Error) {
  DoLog("{\"event\": \"error\", \"description\": \"" + JSONEscapeLineValue(Error) + "\"}");
}

void TqzvCommandLog_WSClient::OnWSExceptionEvent(TqzvWSConnection*, const std::exception& E) {
  DoLog("{\"event\": \"error\", \"description\": \"" + JSONEscapeLineValue(E.what()) + "\"}");
}

void TqzvCommandLog_WSClient::OnWSMessageEvent(TqzvWSConnection*, const std::string& Text) {
  DoLog("{\"event\": \"message\", \"text\": \"" + JSONEscapeLineValue(Text) + "\"}");
}

}  // namespace qzv
