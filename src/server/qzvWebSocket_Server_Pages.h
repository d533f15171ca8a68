// What the server answers by itself besides the WebSocket upgrade:
// - the built-in pages (a small browser client, its fallback scripts and a demonstration page),
//   embedded in the program at build time from resources/ and kept in one process-wide
//   registry that is filled once on first use and only read afterwards;
// - the Flash policy answer to a first line "<policy-file-request/>";
// - subprotocol objects of the server, which answer posts to "/qzv/protocol/<name>/<path>".
// The request matching here is pure (no socket, no thread), so the fuzz target can drive it;
// the server's peer threads call it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qzv {

class TqzvWSConnection;
class TqzvWSServer;

// One file of resources/ compiled into the program (the generated source defines the table).
struct TqzvWSEmbeddedResource {
  const char* Name;
  const unsigned char* Data;
  size_t Size;
};
extern const TqzvWSEmbeddedResource kEmbeddedResources[];
extern const size_t kEmbeddedResourceCount;

// One built-in page: the file name it answers to and its content (UTF-8, with the markers
// "{%host%}", "{%port%}" and "{%ssl%}" that the server replaces for each request).
class TqzvWSHTTPPage {
 public:
  virtual ~TqzvWSHTTPPage() = default;
  virtual std::string_view FileName() const = 0;
  virtual std::string_view Content() const = 0;
};

// A page whose content is an embedded resource.
class TqzvWSHTTPResourcePage : public TqzvWSHTTPPage {
 public:
  TqzvWSHTTPResourcePage(std::string_view fileName, std::string_view content)
      : FFileName(fileName), FContent(content) {}
  std::string_view FileName() const override { return FFileName; }
  std::string_view Content() const override { return FContent; }

 private:
  std::string_view FFileName, FContent;  // views into the embedded bytes
};

// The page registry. Instance() fills it with the built-in pages on first use (a thread-safe
// static initialisation); afterwards it is only read, from any thread, without a lock.
class TqzvWSHTTPResponse {
 public:
  static const TqzvWSHTTPResponse& Instance();

  // The page registered under name (without regard to case), or null.
  const TqzvWSHTTPPage* Find(std::string_view name) const;
  // The pages named by the comma list, in its order, each followed by CR LF; a name that is
  // not registered adds nothing (so the result is empty when none is).
  std::string GetResponseMessage(std::string_view names) const;
  const std::vector<std::unique_ptr<TqzvWSHTTPPage>>& Pages() const { return FPages; }

 private:
  TqzvWSHTTPResponse();
  // Only while the registry is being filled (in the constructor).
  void RegisterFileName(std::unique_ptr<TqzvWSHTTPPage> page);
  std::vector<std::unique_ptr<TqzvWSHTTPPage>> FPages;
};

inline constexpr std::string_view kPageMainScript = "qzvWebSockets.js";
inline constexpr std::string_view kPageFlashScript = "qzvWebSocketsFlash.js";
inline constexpr std::string_view kPageEventSourceScript = "qzvWebSocketsEventSource.js";
inline constexpr std::string_view kPageDemo = "qzvWebSockets.html";

// Which built-in pages the server serves, and which fallbacks it offers (they decide which
// fallback scripts go in front of the main script).
struct TqzvWSPageSettings {
  bool JavascriptFiles = true;
  bool HTMLFiles = false;
  bool FlashFallBack = false;
  bool EventSourceFallBack = false;
};

// What a GET of document (percent-decoded, without its query) gets from the built-in pages:
// Status 0: not a page request (the request goes on to the plain HTTP handling); 200 with the
// comma list of page names to send and the content type; 404 for the Flash bridge file, which
// this server does not have. The requested name is the document's last "/"-separated part and
// must itself be a registered page: a name holding a comma, or any name not registered, is not
// a page request. Only the server adds names (the fallback scripts before the main script).
struct TqzvWSPageRequest {
  int Status = 0;
  std::string Names;
  std::string ContentType;
};
TqzvWSPageRequest BuiltInPageRequest(std::string_view document, const TqzvWSPageSettings& s);

// The content with every "{%host%}" (host, in brackets when it is an IPv6 address), "{%port%}"
// and "{%ssl%}" ("s" with TLS, else nothing) replaced, markers compared without regard to case.
std::string ReplacePageMarkers(std::string_view content, std::string_view host, uint16_t port,
                               bool ssl);

// The first bytes of a connection against "<policy-file-request/>": ppPolicy when they begin
// with it, ppUndecided while they are a shorter beginning of it, ppOther otherwise.
enum class TqzvWSPolicyProbe { ppUndecided, ppPolicy, ppOther };
TqzvWSPolicyProbe ProbePolicyRequest(std::string_view firstBytes);
inline constexpr std::string_view kPolicyRequest = "<policy-file-request/>";
// The policy document, followed by one NUL.
std::string FlashPolicyText(std::string_view domain, std::string_view ports);

// A post's document "/qzv/protocol/<name>/<path...>" split into the subprotocol name and the
// rest (without its leading "/"); false when the document has no such prefix or the name is
// empty.
inline constexpr std::string_view kProtocolPostPath = "/qzv/protocol/";
bool SplitProtocolPost(std::string_view document, std::string& name, std::string& path);

// Whether a subprotocol name serves an object of aProtocol (a name or a comma list) with the
// prefix aGuid: the name equals, without regard to case, aGuid "." item or the item itself for
// an item of the list (the same rule as the client's subprotocol objects).
bool ServerProtocolNameMatches(std::string_view aName, std::string_view aGuid,
                               std::string_view aProtocol);

// A subprotocol object of the server: answers HTTP posts to "/qzv/protocol/<name>/<path>"
// for the names it serves. Not owned by the server; register it with
// TqzvWSServer::RegisterProtocol. The answer runs on the posting peer's thread, and posts of
// several peers may run at once: DoHTTPRequest must be safe for that.
class TqzvWSProtocol_Server {
 public:
  explicit TqzvWSProtocol_Server(std::string aProtocol) : FProtocol(std::move(aProtocol)) {}
  // Unregisters from its server when still registered. A derived object whose answer may
  // still run on another thread unregisters in its own destructor (the base's comes too late:
  // the derived part is gone by then).
  virtual ~TqzvWSProtocol_Server();
  TqzvWSProtocol_Server(const TqzvWSProtocol_Server&) = delete;
  TqzvWSProtocol_Server& operator=(const TqzvWSProtocol_Server&) = delete;

  // The subprotocol name, or several separated by ",".
  const std::string& Protocol() const { return FProtocol; }
  // A prefix that qualifies the names ("<guid>.<name>"); empty unless set. Set before
  // registering.
  const std::string& Guid() const { return FGuid; }
  void SetGuid(const std::string& aValue) { FGuid = aValue; }
  virtual bool IsProtocolName(std::string_view aName) const {
    return ServerProtocolNameMatches(aName, FGuid, FProtocol);
  }
  // The server this object is registered with, or null.
  TqzvWSServer* Server() const;

  // The answer to one post: Path is the document after the name (percent-decoded, without its
  // leading "/"), Body the request body. Sent as a text/html response. An exception answers
  // 500.
  virtual std::string DoHTTPRequest(TqzvWSConnection* Connection, const std::string& Path,
                                    const std::string& Body) = 0;

 private:
  friend class TqzvWSServerProtocolList;
  std::string FProtocol;
  std::string FGuid;
  std::atomic<TqzvWSServer*> FServer{nullptr};
};

// The server's registered subprotocol objects. Any thread. A call into an object holds a use
// count taken under the list's lock; UnRegister removes the object and then waits until no
// call of it runs on another thread, so an unregistered object is never inside a call.
class TqzvWSServerProtocolList {
 public:
  explicit TqzvWSServerProtocolList(TqzvWSServer& server) : FServer(server) {}
  // Detaches every object still registered (their Server becomes null). REQUIRES: no call runs.
  ~TqzvWSServerProtocolList();
  // Adds the object (once); an object registered with another server moves here.
  void Register(TqzvWSProtocol_Server* object);
  // Removes the object and waits for its calls on other threads to end. From inside the
  // object's own DoHTTPRequest it does not wait for that call.
  void UnRegister(TqzvWSProtocol_Server* object);
  bool Empty() const;
  // The answer of the first registered object that serves name: Status 200 and its text, 404
  // when none serves it, 500 when the object threw.
  struct Answer {
    int Status = 404;
    std::string Text;
  };
  Answer Call(std::string_view name, TqzvWSConnection* connection, const std::string& path,
              const std::string& body);

 private:
  struct Entry {
    TqzvWSProtocol_Server* object;
    int uses = 0;  // calls and name checks running on it; guarded by FLock
  };
  TqzvWSServer& FServer;
  mutable std::mutex FLock;
  std::condition_variable FIdle;
  // Guarded by FLock, in registration order. An entry is shared with the calls that use it,
  // so that a call ending after its object left (or came back) counts down the right entry.
  std::vector<std::shared_ptr<Entry>> FEntries;
};

}  // namespace qzv
