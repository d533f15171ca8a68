#include "qzvCommand.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <exception>

#include "qzvBase_Exceptions.h"
#include "qzvBase_Helpers.h"
#include "qzvWSClient.h"
#include "qzvWebSocket_Messages.h"
#include "qzvWebSocket_Server.h"

namespace qzv {

namespace {

std::mutex& ConsoleOutputLock() {
  static std::mutex lock;
  return lock;
}

std::atomic<bool> gQuiet{false};
std::atomic<TqzvConsoleLineSink> gLineSink{nullptr};

// The help lines of a remote HELP are collected here instead of being printed (the thread that
// answers that console sets it around DoHelp).
thread_local std::vector<std::string>* tlCapturedLines = nullptr;
// Set around a line that is for this console only (the listening notice).
thread_local bool tlLocalOnly = false;

// Four hexadecimal digits at text[at...], or -1.
int32_t Hex4(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return -1;
  int32_t v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= c - '0';
    else if (c >= 'a' && c <= 'f')
      v |= c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v |= c - 'A' + 10;
    else
      return -1;
  }
  return v;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::vector<std::string>& ParameterList() {
  static std::vector<std::string> params;
  return params;
}

std::string UpperASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool SameTextPrefix(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         UpperASCII(text.substr(0, prefix.size())) == UpperASCII(prefix);
}

bool IsSwitch(std::string_view param) {
  return !param.empty() && (param.front() == '-' || param.front() == '/');
}

// A decimal integer (optional sign), the whole text.
int PortToInteger(const std::string& text) {
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int value = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || s.front() == '+' || res.ec != std::errc() || res.ptr != s.data() + s.size())
    throw EConvertError(FormatMessage(msg::kNotValidInteger, text));
  return value;
}

}  // namespace

void WriteConsoleLine(std::string_view text) {
  std::lock_guard guard(ConsoleOutputLock());
  if (TqzvConsoleLineSink sink = gLineSink.load()) {
    sink(text);
    return;
  }
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void WriteConsoleNotice(std::string_view text) {
  if (!gQuiet.load()) {
    WriteConsoleLine(text);
    return;
  }
  std::string line(text);
  line += '\n';
  std::lock_guard guard(ConsoleOutputLock());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void SetConsoleQuiet(bool quiet) {
  gQuiet = quiet;
}

bool ConsoleQuiet() {
  return gQuiet.load();
}

void SetConsoleLineSink(TqzvConsoleLineSink sink) {
  gLineSink = sink;
}

void RunUnderConsoleOutputLock(void (*f)()) {
  std::lock_guard guard(ConsoleOutputLock());
  f();
}

std::string ConsoleErrorLine(std::string_view Text) {
  return "{\"event\": \"error\", \"description\": \"" + JSONEscapeLineValue(Text) + "\"}";
}

std::string DecodeJSONStringBody(std::string_view body) {
  if (body.find('\\') == std::string_view::npos) return std::string(body);
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size();) {
    if (body[i] != '\\' || i + 1 >= body.size()) {
      out += body[i++];
      continue;
    }
    const char e = body[i + 1];
    char simple = 0;
    switch (e) {
      case '"':
        simple = '"';
        break;
      case '\\':
        simple = '\\';
        break;
      case '/':
        simple = '/';
        break;
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      default:
        break;
    }
    if (simple != 0) {
      out += simple;
      i += 2;
      continue;
    }
    const int32_t unit = e == 'u' ? Hex4(body, i + 2) : -1;
    if (unit < 0) {
      out += body[i++];  // no valid escape: the backslash stays as typed
      continue;
    }
    i += 6;
    uint32_t cp = static_cast<uint32_t>(unit);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      const int32_t low =
          i + 1 < body.size() && body[i] == '\\' && body[i + 1] == 'u' ? Hex4(body, i + 2) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
        i += 6;
      } else {
        cp = 0xFFFD;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    AppendUTF8(out, cp);
  }
  return out;
}

bool SplitRemoteCommands(std::string& pending, std::string_view received,
                         std::vector<std::string>& commands, size_t maxPending) {
  pending.append(received);
  size_t at = 0;
  while (at < pending.size()) {
    if (IsBlank(pending[at])) {
      ++at;
      continue;
    }
    const size_t start = at;
    if (pending[at] == '{' || pending[at] == '[') {
      int depth = 0;
      bool inString = false;
      bool escaped = false;
      size_t end = std::string::npos;
      for (size_t i = at; i < pending.size(); ++i) {
        const char c = pending[i];
        if (inString) {
          if (escaped)
            escaped = false;
          else if (c == '\\')
            escaped = true;
          else if (c == '"')
            inString = false;
          continue;
        }
        if (c == '"') {
          inString = true;
        } else if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          if (--depth == 0) {
            end = i + 1;
            break;
          }
        }
      }
      if (end == std::string::npos) break;  // incomplete: wait for the rest
      commands.emplace_back(pending, start, end - start);
      at = end;
      continue;
    }
    // Other text runs to the line end or to the start of the next JSON value.
    size_t end = pending.find_first_of("\n{[", at);
    if (end == std::string::npos) {
      const std::string word = UpperASCII(pending.substr(at));
      if (word != "HELP" && word != "EXIT") break;
      end = pending.size();
    }
    std::string line = pending.substr(start, end - start);
    while (!line.empty() && IsBlank(line.back())) line.pop_back();
    commands.push_back(std::move(line));
    at = end;
  }
  pending.erase(0, at);
  if (pending.size() > maxPending) {
    pending.clear();
    pending.shrink_to_fit();
    return false;
  }
  return true;
}

void SetProgramParameters(int argc, const char* const* argv) {
  auto& params = ParameterList();
  params.clear();
  for (int i = 1; i < argc; ++i) params.emplace_back(argv[i] ? argv[i] : "");
}

const std::vector<std::string>& ProgramParameters() {
  return ParameterList();
}

bool FindSwitch(const std::vector<std::string>& params, std::string_view name, std::string& value) {
  for (size_t i = 0; i < params.size(); ++i) {
    std::string_view p = params[i];
    if (!IsSwitch(p)) continue;
    p.remove_prefix(1);
    if (!SameTextPrefix(p, name)) continue;
    if (p.size() == name.size()) {
      value = i + 1 < params.size() && !IsSwitch(params[i + 1]) ? params[i + 1] : std::string();
    } else {
      p.remove_prefix(name.size());
      if (p.front() == ':') p.remove_prefix(1);
      value = std::string(p);
    }
    return true;
  }
  return false;
}

bool FindSwitch(const std::vector<std::string>& params, std::string_view name) {
  for (const auto& param : params) {
    std::string_view p = param;
    if (IsSwitch(p) && p.size() == name.size() + 1 && SameTextPrefix(p.substr(1), name))
      return true;
  }
  return false;
}

TqzvStartRequest CheckStartParameters(const std::vector<std::string>& params) {
  TqzvStartRequest request;
  for (size_t i = 0; i < params.size(); ++i) {
    const std::string& param = params[i];
    const std::string word = UpperASCII(param);
    if (word == "--HELP" || word == "-HELP" || word == "-H" || word == "/?") {
      request.help = true;
      continue;
    }
    if (word == "--VERSION" || word == "-VERSION") {
      request.version = true;
      continue;
    }
    if (word == "--QUIET" || word == "-QUIET") {
      request.quiet = true;
      continue;
    }
    if (IsSwitch(param)) {
      std::string_view name = param;
      name.remove_prefix(1);
      if (name.size() == 6 && SameTextPrefix(name, "server")) continue;
      bool known = false;
      for (std::string_view valued :
           {std::string_view("server.ip"), std::string_view("server.port")}) {
        if (!SameTextPrefix(name, valued)) continue;
        known = true;
        // The value follows as the next parameter unless it is attached ("-server.port:4000").
        if (name.size() == valued.size() && i + 1 < params.size() && !IsSwitch(params[i + 1])) ++i;
        break;
      }
      if (known) continue;
    }
    if (request.unknown.empty()) request.unknown = param;
  }
  return request;
}

// ---------------------------------------------------------------------------------------------

std::shared_ptr<IqzvJSON> TqzvCommandLog::JSONDocument() {
  std::lock_guard guard(FCommandLock);
  if (!FJSON) FJSON = NewJSONDocument();
  return FJSON;
}

std::shared_ptr<IqzvJSON> TqzvCommandLog::ResolveJSONContainer(
    const std::shared_ptr<IqzvObjectJSON>& aParent) {
  if (aParent) return aParent->JSONObject();
  return JSONDocument();
}

TqzvJSONValue TqzvCommandLog::ReadJSONValue(std::string_view aName,
                                            const std::shared_ptr<IqzvObjectJSON>& aParent) {
  std::lock_guard guard(FCommandLock);
  try {
    auto member = ResolveJSONContainer(aParent)->GetNode(aName);
    if (!member) return {};
    // A string is kept as typed in the document: what it means is its decoded text.
    if (member->JSONType() == TqzvJSONtype::qzvJSONString && member->RawValue().IsText())
      return TqzvJSONValue(DecodeJSONStringBody(member->RawValue().AsString()));
    // Value gives the nested text for objects and lists (marking a list as an array) and
    // the stored text for everything else.
    return member->Value();
  } catch (const std::exception&) {
    return TqzvJSONValue(std::string());
  }
}

bool TqzvCommandLog::IsOff(std::string_view Text) const {
  return UpperASCII(Text) == "OFF";
}

bool TqzvCommandLog::IsOn(std::string_view Text) const {
  return UpperASCII(Text) == "ON";
}

void TqzvCommandLog::DoLog(const std::string& Text) {
  if (tlCapturedLines != nullptr) {
    tlCapturedLines->push_back(Text);
    return;
  }
  WriteConsoleLine(Text);
  BroadcastLine(Text);
}

void TqzvCommandLog::DoJSON(std::string_view aJSON) {
  std::lock_guard guard(FCommandLock);
  JSONDocument()->Read(aJSON);
  DoProcessJSON();
}

void TqzvCommandLog::RunCommand(std::string_view aJSON) {
  std::lock_guard guard(FCommandLock);
  try {
    DoJSON(aJSON);
  } catch (const std::exception& e) {
    // One bad value costs that command only: the connection and the session stay.
    std::string message;
    try {
      message = ReadJSONValue("message").AsString();
    } catch (const std::exception&) {
    }
    DoLog(ConsoleErrorLine(message.empty() ? std::string(e.what()) : message + ": " + e.what()));
  }
}

void TqzvCommandLog::DoHelp() {
  for (const char* line : msg::kConsoleUsage) DoLog(line);
  DoLog("");
  DoLog("");
}

void TqzvCommandLog::Initialize() {
  Initialize(ProgramParameters());
}

void TqzvCommandLog::Initialize(const std::vector<std::string>& params) {
  if (!FindSwitch(params, "server")) return;
  std::string ip = "127.0.0.1";
  std::string port = "8080";
  std::string value;
  if (FindSwitch(params, "server.ip", value)) {
    // Every address is asked for by name only ("*" or "0.0.0.0"), never by leaving it out.
    if (value.empty()) throw EConvertError(msg::kConsoleServerIPEmpty);
    ip = value;
  }
  if (FindSwitch(params, "server.port", value)) port = value;
  const int portNumber = PortToInteger(port);
  std::string listening;
  if (StartServer(ip, port, portNumber, listening)) {
    const auto colon = listening.rfind(':');
    const std::string line = FormatMessage(msg::kConsoleServerListening, listening.substr(0, colon),
                                           listening.substr(colon + 1));
    // Not JSON: in quiet mode it goes to standard error. Remote consoles never see it.
    if (ConsoleQuiet()) {
      WriteConsoleNotice(line);
    } else {
      tlLocalOnly = true;
      DoLog(line);
      tlLocalOnly = false;
    }
  }
}

TqzvCommandLog::TqzvCommandLog() = default;

TqzvCommandLog::~TqzvCommandLog() {
  StopServer();
}

bool TqzvCommandLog::StartServer(const std::string& ip, const std::string& portText, int port,
                                 std::string& listening) {
  if (port < 0 || port > 65535) throw EConvertError(FormatMessage(msg::kNotValidInteger, portText));
  auto server = std::make_unique<TqzvWSServer>();
  if (ip.empty()) throw EConvertError(msg::kConsoleServerIPEmpty);
  const bool all = ip == "*" || ip == "0.0.0.0";
  const bool v6 = ip.find(':') != std::string::npos;
  server->Bindings().push_back(
      {all ? std::string() : ip, static_cast<uint16_t>(port),
       v6 ? platform::TIdIPVersion::Id_IPv6 : platform::TIdIPVersion::Id_IPv4});
  // A page of another site must not drive a console that runs commands.
  server->SetSameOriginOnly(true);
  // ... nor one of another site whose name was made to resolve to this machine: the Host a
  // request names must be this console itself (numeric addresses always are).
  std::string hosts = "localhost";
  if (char name[256] = {}; ::gethostname(name, sizeof name - 1) == 0 && name[0] != 0)
    hosts += std::string(",") + name;  // this machine's own name, as a remote peer may use it
  if (!all && !v6) hosts += "," + ip;
  server->SetHostsAllowed(hosts);
  // Connect, disconnect, error and exception lines go to standard output only, not to remote
  // consoles. A peer is announced when its socket is accepted, before it has said anything.
  server->OnTCPConnect = [](TqzvWSConnection* c, bool&) {
    WriteConsoleNotice(FormatMessage(msg::kConsoleClientConnected, c->Guid(), c->IP()));
  };
  server->OnException = [](TqzvWSConnection*, const std::exception& e) {
    WriteConsoleNotice(JSONEscapeLineValue(e.what()));
  };
  server->OnDisconnect = [this](TqzvWSConnection* c, int32_t) {
    const std::string guid = c->Guid();
    {
      std::lock_guard g(FRawLock);
      FRawPending.erase(guid);
    }
    { std::lock_guard g(FGoneLock); }
    FRemoteGone.notify_all();
    WriteConsoleNotice(FormatMessage(msg::kConsoleClientDisconnected, guid, c->IP()));
  };
  // The text may quote what a peer sent (an offered subprotocol): kept to one line.
  server->OnError = [](TqzvWSConnection*, const std::string& e) {
    WriteConsoleNotice(JSONEscapeLineValue(e));
  };
  server->OnMessage = [this](TqzvWSConnection* c, const std::string& t) { RunRemoteCommand(c, t); };
  server->OnBinary = [this](TqzvWSConnection* c, const std::string& d) {
    if (c->Transport() == TwsTransport::trpTCP)
      RunRemoteBytes(c, d);
    else
      RunRemoteCommand(c, d);
  };
  // A peer that speaks neither HTTP nor WebSocket stays connected as a raw TCP console.
  server->OnUnknownProtocol = [this](TqzvWSConnection* c, bool& accept) {
    accept = true;
    std::lock_guard g(FRawLock);
    FRawPending[c->Guid()];
  };
  server->Start();  // raises EIdSocketError when the address cannot be bound
  listening = (all ? std::string("0.0.0.0") : ip) + ":" + std::to_string(server->BoundPort());
  FServer = std::move(server);
  FBroadcaster = std::thread([this] { BroadcastLoop(); });
  return true;
}

void TqzvCommandLog::RunRemoteCommand(TqzvWSConnection* Connection, const std::string& Text) {
  if (UpperASCII(Text) == "HELP") {
    AnswerRemoteHelp(Connection, false);
    return;
  }
  // A failing command prints its error line (which this console sees too); the console stays.
  RunCommand(Text);
}

void TqzvCommandLog::RunRemoteBytes(TqzvWSConnection* Connection, const std::string& Bytes) {
  const std::string guid = Connection->Guid();
  std::vector<std::string> commands;
  bool kept = true;
  {
    std::lock_guard g(FRawLock);
    std::string& pending = FRawPending[guid];
    kept = SplitRemoteCommands(pending, Bytes, commands, kMaxPendingCommand);
  }
  for (const std::string& command : commands) {
    if (UpperASCII(command) == "HELP")
      AnswerRemoteHelp(Connection, true);
    else
      RunCommand(command);
  }
  if (!kept)
    DoLog(ConsoleErrorLine(
        FormatMessage(msg::kConsoleRemoteCommandTooLong, std::to_string(kMaxPendingCommand))));
}

void TqzvCommandLog::AnswerRemoteHelp(TqzvWSConnection* Connection, bool raw) {
  std::vector<std::string> lines;
  {
    std::lock_guard guard(FCommandLock);
    tlCapturedLines = &lines;
    try {
      DoHelp();
    } catch (...) {
    }
    tlCapturedLines = nullptr;
  }
  if (!FServer) return;
  const std::string guid = Connection->Guid();
  for (const std::string& line : lines)
    if (!FServer->WriteData(guid, raw ? line + "\n" : line)) break;
}

void TqzvCommandLog::BroadcastLine(const std::string& Text) {
  if (!FServer || tlLocalOnly) return;
  {
    std::lock_guard g(FBroadcastLock);
    if (FBroadcastStop) return;
    if (FBroadcastQueue.size() >= kBroadcastBacklog) FBroadcastQueue.pop_front();
    FBroadcastQueue.push_back(Text);
  }
  FBroadcastReady.notify_one();
}

void TqzvCommandLog::BroadcastLoop() {
  std::unique_lock l(FBroadcastLock);
  for (;;) {
    FBroadcastReady.wait(l, [&] { return FBroadcastStop || !FBroadcastQueue.empty(); });
    if (FBroadcastStop) return;
    std::string line = std::move(FBroadcastQueue.front());
    FBroadcastQueue.pop_front();
    l.unlock();
    std::string raw;
    {
      std::lock_guard g(FRawLock);
      for (const auto& [guid, pending] : FRawPending) {
        if (!raw.empty()) raw += ',';
        raw += guid;
      }
    }
    // A peer that cannot take it in its send time-out is dropped. Raw TCP consoles read a
    // stream: each line ends with LF there, so a line reader can split them.
    FServer->Broadcast(line, TqzvWSBroadcastFilter{{}, {}, raw, {}});
    if (!raw.empty()) FServer->Broadcast(line + "\n", TqzvWSBroadcastFilter{{}, {}, {}, raw});
    l.lock();
  }
}

void TqzvCommandLog::StopServer() {
  {
    std::lock_guard g(FBroadcastLock);
    FBroadcastStop = true;
  }
  FBroadcastReady.notify_all();
  if (FServer && FServer->Active()) {
    // The remote consoles are told the console goes away (a close frame), and given a moment
    // to answer it, before their sockets are closed.
    FServer->CloseAll(kRemoteCloseCode);
    const auto rawCount = [this] {
      std::lock_guard g(FRawLock);
      return FRawPending.size();
    };
    std::unique_lock l(FGoneLock);
    FRemoteGone.wait_for(l, std::chrono::milliseconds(kRemoteCloseWaitMs),
                         [&] { return FServer->ConnectionCount() <= rawCount(); });
  }
  // Closing the sockets first wakes a broadcast blocked on a console that stopped reading.
  if (FServer) FServer->Stop();
  if (FBroadcaster.joinable()) FBroadcaster.join();
}
}  // namespace qzv
