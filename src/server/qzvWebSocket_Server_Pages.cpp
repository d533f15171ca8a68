/*
 * Answers the requests the server handles itself besides the WebSocket upgrade. It builds a
 * process-wide page registry from the embedded resources that are built-in pages, and maps a GET
 * document to page names and a content type. It fills in the host, port and TLS markers,
 * recognises the Flash policy request and writes the policy. Posts under the protocol path go to
 * registered subprotocol objects. Each call into such an object holds a use count on its list
 * entry that UnRegister waits on, and a thread-local stack of objects being called lets an object
 * unregister itself from inside its own answer.
 */
#include "qzvWebSocket_Server_Pages.h"

#include <algorithm>

#include "qzvBase_Helpers.h"
#include "qzvWebSocket_Server.h"

namespace qzv {

namespace {

// The files of resources/ that are pages of the server, as they are named in requests.
constexpr std::string_view kBuiltInPages[] = {kPageMainScript, kPageFlashScript,
                                              kPageEventSourceScript, kPageDemo};

// The size check comes first so the start of the suffix cannot go below zero; for "a.js" and ".js"
// it compares the text from index 1.
bool EndsTextIgnoreCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         SameTextIgnoreCase(text.substr(text.size() - suffix.size()), suffix);
}

// Marks the calls into subprotocol objects running on this thread (innermost last), so that
// an object unregistered from inside its own answer does not wait for that answer.
thread_local std::vector<const TqzvWSProtocol_Server*> tCalling;

}  // namespace

// --- the page registry ------------------------------------------------------------------------

TqzvWSHTTPResponse::TqzvWSHTTPResponse() {
  // Only table entries whose name is one of kBuiltInPages become pages, and any other embedded
  // file is skipped; a page's name and content are views into the embedded bytes.
  for (size_t i = 0; i < kEmbeddedResourceCount; ++i) {
    const TqzvWSEmbeddedResource& r = kEmbeddedResources[i];
    const std::string_view name(r.Name);
    if (std::find(std::begin(kBuiltInPages), std::end(kBuiltInPages), name) ==
        std::end(kBuiltInPages))
      continue;
    RegisterFileName(std::make_unique<TqzvWSHTTPResourcePage>(
        name, std::string_view(reinterpret_cast<const char*>(r.Data), r.Size)));
  }
}

const TqzvWSHTTPResponse& TqzvWSHTTPResponse::Instance() {
  // A function-local static, built once on first call even when several threads call at once.
  static const TqzvWSHTTPResponse instance;
  return instance;
}

void TqzvWSHTTPResponse::RegisterFileName(std::unique_ptr<TqzvWSHTTPPage> page) {
  // A null page or a name already present (compared without regard to case) is dropped, so the
  // first registration of a name wins.
  if (!page || Find(page->FileName())) return;
  FPages.push_back(std::move(page));
}

const TqzvWSHTTPPage* TqzvWSHTTPResponse::Find(std::string_view name) const {
  // Linear scan in registration order; the first page whose name matches is returned.
  for (const auto& p : FPages)
    if (SameTextIgnoreCase(p->FileName(), name)) return p.get();
  return nullptr;
}

std::string TqzvWSHTTPResponse::GetResponseMessage(std::string_view names) const {
  std::string out;
  // Each item is trimmed before lookup; for "qzvWebSocketsFlash.js, qzvWebSockets.js" both
  // contents are sent in that order, each followed by CR LF.
  for (std::string_view name : SplitCommaList(names)) {
    if (const TqzvWSHTTPPage* p = Find(TrimText(name))) {
      out += p->Content();
      out += "\r\n";
    }
  }
  return out;
}

// --- request matching (pure) ------------------------------------------------------------------

TqzvWSPageRequest BuiltInPageRequest(std::string_view document, const TqzvWSPageSettings& s) {
  TqzvWSPageRequest r;
  // Only the last path part counts: "/a/b/qzvWebSockets.js" looks up "qzvWebSockets.js", and a
  // document without "/" is used whole.
  const size_t slash = document.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? document : document.substr(slash + 1);
  // Checked before the registry lookup, since the bridge file is not registered; any name ending
  // in it, in any case, gets 404.
  if (EndsTextIgnoreCase(name, "WebSocketMain.swf")) {
    // The Flash bridge: this server carries none, and says so.
    r.Status = 404;
    return r;
  }
  const TqzvWSHTTPPage* page = TqzvWSHTTPResponse::Instance().Find(name);
  // An unregistered name leaves Status 0, so the request is not claimed as a page.
  if (!page) return r;
  if (EndsTextIgnoreCase(name, ".js")) {
    if (!s.JavascriptFiles) return r;
    r.ContentType = "text/javascript; charset=utf-8";
  } else if (EndsTextIgnoreCase(name, ".html")) {
    if (!s.HTMLFiles) return r;
    r.ContentType = "text/html; charset=utf-8";
  } else if (EndsTextIgnoreCase(name, ".css")) {
    // Style sheets follow the HTMLFiles setting, not a setting of their own.
    if (!s.HTMLFiles) return r;
    r.ContentType = "text/css; charset=utf-8";
  } else {
    return r;
  }
  // The registered spelling is used, so a request for "QZVWEBSOCKETS.JS" still sends
  // "qzvWebSockets.js".
  r.Names = std::string(page->FileName());
  // Each fallback is put in front, so with both on the list is
  // "qzvWebSocketsEventSource.js,qzvWebSocketsFlash.js,qzvWebSockets.js".
  if (SameTextIgnoreCase(name, kPageMainScript)) {
    // The fallback scripts go first: the main script asks them for its transport.
    if (s.FlashFallBack) r.Names = std::string(kPageFlashScript) + "," + r.Names;
    if (s.EventSourceFallBack) r.Names = std::string(kPageEventSourceScript) + "," + r.Names;
  }
  r.Status = 200;
  return r;
}

std::string ReplacePageMarkers(std::string_view content, std::string_view host, uint16_t port,
                               bool ssl) {
  // A host holding ":" is taken as IPv6 and bracketed: "::1" becomes "[::1]".
  const std::string hostText =
      host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
  const std::string portText = std::to_string(port);
  const std::pair<std::string_view, std::string_view> markers[] = {
      {"{%host%}", hostText}, {"{%port%}", portText}, {"{%ssl%}", ssl ? "s" : ""}};
  std::string out;
  out.reserve(content.size());
  size_t i = 0;
  while (i < content.size()) {
    bool replaced = false;
    // Markers are only tried at "{"; an inserted value is not scanned again, since i jumps past
    // the marker, and a "{" that starts no marker is copied as is.
    if (content[i] == '{') {
      for (const auto& [marker, value] : markers) {
        if (StartsTextIgnoreCase(content.substr(i), marker)) {
          out += value;
          i += marker.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += content[i++];
  }
  return out;
}

TqzvWSPolicyProbe ProbePolicyRequest(std::string_view firstBytes) {
  // Only as many bytes as both have are compared: "<pol" gives ppUndecided, the full request (with
  // anything after it) gives ppPolicy, and empty input gives ppUndecided.
  const size_t n = std::min(firstBytes.size(), kPolicyRequest.size());
  if (firstBytes.substr(0, n) != kPolicyRequest.substr(0, n)) return TqzvWSPolicyProbe::ppOther;
  return n == kPolicyRequest.size() ? TqzvWSPolicyProbe::ppPolicy : TqzvWSPolicyProbe::ppUndecided;
}

std::string FlashPolicyText(std::string_view domain, std::string_view ports) {
  std::string out = "<cross-domain-policy><allow-access-from domain=\"";
  out += domain;
  out += "\" to-ports=\"";
  out += ports;
  out += "\" /></cross-domain-policy>";
  // The NUL is part of the returned string and counts in its size.
  out += '\0';
  return out;
}

bool SplitProtocolPost(std::string_view document, std::string& name, std::string& path) {
  // The prefix is compared with regard to case.
  if (document.substr(0, kProtocolPostPath.size()) != kProtocolPostPath) return false;
  const std::string_view rest = document.substr(kProtocolPostPath.size());
  // "/qzv/protocol/chat/a/b" gives name "chat" and path "a/b"; "/qzv/protocol/chat" gives an empty
  // path; "/qzv/protocol/" gives an empty name and false.
  const size_t slash = rest.find('/');
  name = std::string(rest.substr(0, slash));
  path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash + 1));
  return !name.empty();
}

bool ServerProtocolNameMatches(std::string_view aName, std::string_view aGuid,
                               std::string_view aProtocol) {
  // An item matches the name alone or as guid "." item: with guid "G" and item "chat", "g.CHAT"
  // matches because its size is 1 + 1 + 4.
  const auto matches = [&](std::string_view item) {
    item = TrimText(item);
    if (SameTextIgnoreCase(aName, item)) return true;
    return aName.size() == aGuid.size() + 1 + item.size() &&
           SameTextIgnoreCase(aName.substr(0, aGuid.size()), aGuid) && aName[aGuid.size()] == '.' &&
           SameTextIgnoreCase(aName.substr(aGuid.size() + 1), item);
  };
  if (matches(aProtocol)) return true;
  // The whole trimmed list is tried first; single items are tried only when it holds a comma.
  if (aProtocol.find(',') == std::string_view::npos) return false;
  for (std::string_view item : SplitCommaList(aProtocol))
    if (matches(item)) return true;
  return false;
}

// --- subprotocol objects ----------------------------------------------------------------------

TqzvWSProtocol_Server::~TqzvWSProtocol_Server() {
  // Unregistering through the server may wait for calls still running on other threads.
  if (TqzvWSServer* s = FServer.load()) s->UnRegisterProtocol(this);
}

TqzvWSServer* TqzvWSProtocol_Server::Server() const {
  return FServer.load();
}

TqzvWSServerProtocolList::~TqzvWSServerProtocolList() {
  std::lock_guard g(FLock);
  // Back-pointers are cleared under the lock, so Server() of each such object returns null
  // afterwards.
  for (auto& e : FEntries) e->object->FServer = nullptr;
  FEntries.clear();
}

void TqzvWSServerProtocolList::Register(TqzvWSProtocol_Server* object) {
  if (!object) return;
  // Registering again with the same server does nothing; an object of another server is
  // unregistered there first, which may wait for its calls.
  TqzvWSServer* other = object->FServer.load();
  if (other == &FServer) return;
  if (other) other->UnRegisterProtocol(object);
  std::lock_guard g(FLock);
  FEntries.push_back(std::make_shared<Entry>(Entry{object}));
  object->FServer = &FServer;
}

void TqzvWSServerProtocolList::UnRegister(TqzvWSProtocol_Server* object) {
  std::unique_lock l(FLock);
  auto it = std::find_if(FEntries.begin(), FEntries.end(),
                         [&](const auto& e) { return e->object == object; });
  if (it == FEntries.end()) return;
  // The entry is kept alive by this copy for the wait below, after it has left the list; running
  // calls hold copies of their own.
  const std::shared_ptr<Entry> entry = *it;
  FEntries.erase(it);
  object->FServer = nullptr;
  // This thread's own calls into the object (it unregisters itself from its answer) are not
  // waited for.
  const int own = static_cast<int>(std::count(tCalling.begin(), tCalling.end(), object));
  // The wait gives up FLock and is woken by Call's releases; an object unregistering itself from
  // its answer has own = 1 and uses = 1, so it returns at once.
  FIdle.wait(l, [&] { return entry->uses <= own; });
}

bool TqzvWSServerProtocolList::Empty() const {
  std::lock_guard g(FLock);
  return FEntries.empty();
}

TqzvWSServerProtocolList::Answer TqzvWSServerProtocolList::Call(std::string_view name,
                                                                TqzvWSConnection* connection,
                                                                const std::string& path,
                                                                const std::string& body) {
  // Every object is held while its name is checked outside the lock; all but the one that
  // answers are let go before the call, so that the answer may unregister other objects.
  std::vector<std::shared_ptr<Entry>> held;
  {
    std::lock_guard g(FLock);
    // A snapshot of the list; every entry's count goes up so that an UnRegister meanwhile waits
    // for the name checks.
    held = FEntries;
    for (auto& e : held) ++e->uses;
  }
  std::shared_ptr<Entry> chosen;
  for (auto& e : held)
    if (!chosen && e->object->IsProtocolName(name)) chosen = e;
  const auto release = [&](const std::vector<std::shared_ptr<Entry>>& entries) {
    {
      std::lock_guard g(FLock);
      for (auto& e : entries) --e->uses;
    }
    FIdle.notify_all();
  };
  // The chosen entry is taken out so that only the others are released now, before its call.
  std::erase(held, chosen);
  release(held);
  Answer answer;
  // No object serves the name: Answer keeps its default 404.
  if (!chosen) return answer;
  // Marks this call so that UnRegister of the same object on this thread does not wait for it.
  tCalling.push_back(chosen->object);
  try {
    answer.Text = chosen->object->DoHTTPRequest(connection, path, body);
    answer.Status = 200;
  } catch (const std::exception&) {
    answer.Status = 500;
  }
  tCalling.pop_back();
  // The chosen entry's use ends only after the call, waking any UnRegister waiting on it.
  release({chosen});
  return answer;
}

// --- the server's side ------------------------------------------------------------------------

bool TqzvWSServer::BuiltInHTTPRequest(const std::vector<std::string>& lines) {
  TqzvWSHTTPRequestInfo request;
  if (!ParseHTTPRequest(lines, request)) return false;
  // A POST is claimed only under the protocol path and while at least one object is registered.
  if (request.Method == "POST")
    return request.Document.rfind(kProtocolPostPath, 0) == 0 && !FProtocolObjects.Empty();
  if (request.Method != "GET" && request.Method != "HEAD") return false;
  // Both 200 and the Flash bridge's 404 claim the request.
  return BuiltInPageRequest(request.Document, PageSettings()).Status != 0;
}

TqzvWSPageSettings TqzvWSServer::PageSettings() const {
  TqzvWSPageSettings s;
  s.JavascriptFiles = FOptions.JavascriptFiles;
  s.HTMLFiles = FOptions.HTMLFiles;
  s.FlashFallBack = FFallBack.Flash.Enabled;
  s.EventSourceFallBack = FFallBack.ServerSentEvents.Enabled;
  return s;
}

std::optional<std::string> TqzvWSServer::PageAnswer(TqzvWSConnectionServer& conn,
                                                    const TqzvWSHTTPRequestInfo& request,
                                                    bool keepAlive) {
  if (request.Method != "GET" && request.Method != "HEAD") return std::nullopt;
  const TqzvWSPageRequest page = BuiltInPageRequest(request.Document, PageSettings());
  if (page.Status == 404) return HTTPStatusResponse(404, HTTPReason(404), {}, keepAlive);
  if (page.Status != 200) return std::nullopt;
  // The names come from BuiltInPageRequest, so every one is registered unless the list was
  // changed.
  const std::string content = TqzvWSHTTPResponse::Instance().GetResponseMessage(page.Names);
  if (content.empty()) return std::nullopt;
  std::string host;
  uint16_t port = 0;
  // Host and port come from the local socket, so page markers point at the address the client
  // reached; with no binding they stay empty and 0.
  if (platform::TcpSocket* s = conn.Context().Binding()) {
    host = s->LocalIP();
    port = s->LocalPort();
  }
  // The HEAD flag is passed on for a response without a body.
  return HTTPContentResponse(200, "OK", page.ContentType,
                             ReplacePageMarkers(content, host, port, FSSL),
                             request.Method == "HEAD", {}, keepAlive);
}

std::string TqzvWSServer::ProtocolPostAnswer(TqzvWSConnectionServer& conn,
                                             const TqzvWSHTTPRequestInfo& request, bool keepAlive) {
  std::string name, path;
  if (!SplitProtocolPost(request.Document, name, path))
    return HTTPStatusResponse(404, HTTPReason(404), {}, keepAlive);
  const TqzvWSServerProtocolList::Answer a = FProtocolObjects.Call(name, &conn, path, request.Body);
  // 404 (no object serves the name) and 500 (the object threw) go out as bare status responses.
  if (a.Status != 200) return HTTPStatusResponse(a.Status, HTTPReason(a.Status), {}, keepAlive);
  return HTTPContentResponse(200, "OK", "text/html", a.Text, false, {}, keepAlive);
}

void TqzvWSServer::ServeFlashPolicy(platform::TcpContext& context, TqzvWSConnectionServer& conn,
                                    const std::function<int()>& leftMs) {
  platform::IOHandler& h = context.Connection();
  conn.SetTransport(TwsTransport::trpFlash);
  // The request bytes already read are dropped before the policy is written.
  h.DiscardBufferedBytes(h.InputBufferSize());
  h.Write(FlashPolicyText(FFallBack.Flash.Domain, FFallBack.Flash.Ports));
  // A Flash client reads the policy and closes. Until it has (or the handshake time is up),
  // the socket stays open: closing it with the request's NUL still unread could reset the
  // connection before the client has read the policy. What the client sends meanwhile is
  // dropped.
  while (leftMs() > 0) {
    // Each pass waits for input at most the time left and drops whatever arrived; the loop
    // condition ends it once no time is left.
    h.CheckForDataOnSource(leftMs());
    h.DiscardBufferedBytes(h.InputBufferSize());
    h.CheckForDisconnect(true, true);
  }
}

}  // namespace qzv
