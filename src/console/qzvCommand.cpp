#include "qzvCommand.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <exception>

#include "qzvBase_Exceptions.h"
#include "qzvWSClient.h"
#include "qzvWebSocket_Messages.h"
#include "qzvWebSocket_Server.h"

namespace qzv {

namespace {

std::mutex& ConsoleOutputLock() {
  static std::mutex lock;
  return lock;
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
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line += '\n';
  std::lock_guard guard(ConsoleOutputLock());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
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
  WriteConsoleLine(Text);
  BroadcastLine(Text);
}

void TqzvCommandLog::DoJSON(std::string_view aJSON) {
  std::lock_guard guard(FCommandLock);
  JSONDocument()->Read(aJSON);
  DoProcessJSON();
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
  if (FindSwitch(params, "server.ip", value)) ip = value;
  if (FindSwitch(params, "server.port", value)) port = value;
  const int portNumber = PortToInteger(port);
  std::string listening;
  if (StartServer(ip, port, portNumber, listening)) {
    const auto colon = listening.rfind(':');
    DoLog(FormatMessage(msg::kConsoleServerListening, listening.substr(0, colon),
                        listening.substr(colon + 1)));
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
  const bool all = ip == "*" || ip == "0.0.0.0" || ip.empty();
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
  // Connect, disconnect and error lines go to standard output only, not to remote consoles.
  server->OnConnect = [](TqzvWSConnection* c) {
    WriteConsoleLine(FormatMessage(msg::kConsoleClientConnected, c->Guid(), c->IP()));
  };
  server->OnDisconnect = [](TqzvWSConnection* c, int32_t) {
    WriteConsoleLine(FormatMessage(msg::kConsoleClientDisconnected, c->Guid(), c->IP()));
  };
  server->OnError = [](TqzvWSConnection*, const std::string& e) { WriteConsoleLine(e); };
  server->OnMessage = [this](TqzvWSConnection* c, const std::string& t) { RunRemoteCommand(c, t); };
  server->OnBinary = [this](TqzvWSConnection* c, const std::string& d) { RunRemoteCommand(c, d); };
  // A peer that speaks neither HTTP nor WebSocket stays connected as a raw TCP console.
  server->OnUnknownProtocol = [](TqzvWSConnection*, bool& accept) { accept = true; };
  server->Start();  // raises EIdSocketError when the address cannot be bound
  listening = (all ? std::string("0.0.0.0") : ip) + ":" + std::to_string(server->BoundPort());
  FServer = std::move(server);
  FBroadcaster = std::thread([this] { BroadcastLoop(); });
  return true;
}

void TqzvCommandLog::RunRemoteCommand(TqzvWSConnection* Connection, const std::string& Text) {
  try {
    DoJSON(Text);
  } catch (const Exception& e) {
    // The remote command failed: say so here, and drop the console that sent it.
    WriteConsoleLine(std::string(e.ClassName()) + ": " + JSONEscapeLineValue(e.what()));
    Connection->Disconnect();
  } catch (const std::exception& e) {
    WriteConsoleLine(std::string("Exception: ") + JSONEscapeLineValue(e.what()));
    Connection->Disconnect();
  }
}

void TqzvCommandLog::BroadcastLine(const std::string& Text) {
  if (!FServer) return;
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
    FServer->Broadcast(line);  // a peer that cannot take it in its send time-out is dropped
    l.lock();
  }
}

void TqzvCommandLog::StopServer() {
  {
    std::lock_guard g(FBroadcastLock);
    FBroadcastStop = true;
  }
  FBroadcastReady.notify_all();
  // Closing the sockets first wakes a broadcast blocked on a console that stopped reading.
  if (FServer) FServer->Stop();
  if (FBroadcaster.joinable()) FBroadcaster.join();
}
}  // namespace qzv
