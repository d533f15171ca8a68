#include "qzvWebSocket_Server_HTTP.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "qzvBase_Exceptions.h"
#include "qzvBase_Helpers.h"
#include "qzvWebSocket_Server.h"
#include "qzvWebSocket_Server_Auth.h"
#include "qzvWebSocket_Server_EventStreams.h"
#include "qzvWebSocket_Server_Pages.h"

namespace qzv {

namespace {

using enum TwsTransport;

// The part of a static file held in memory at a time while it is sent.
constexpr uint64_t kStaticFileChunk = 64 * 1024;

// The whole of data into the file; false when the disk refuses it.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A control octet other than the horizontal tab (what no header line may carry).
bool HasHeaderControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

// A file descriptor this scope owns: closed on every way out, a thrown disconnect included.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : FFd(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : FFd(std::exchange(other.FFd, -1)) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int Get() const { return FFd; }
  explicit operator bool() const { return FFd >= 0; }
  void Reset(int fd = -1) {
    if (FFd >= 0) ::close(FFd);
    FFd = fd;
  }

 private:
  int FFd;
};

// A file this scope made and removes again on every way out unless Keep was called: a body
// whose peer went away leaves nothing behind.
class RemovedUnlessKept {
 public:
  RemovedUnlessKept() = default;
  ~RemovedUnlessKept() {
    if (!FPath.empty()) ::unlink(FPath.c_str());
  }
  RemovedUnlessKept(const RemovedUnlessKept&) = delete;
  RemovedUnlessKept& operator=(const RemovedUnlessKept&) = delete;
  void Set(std::string path) { FPath = std::move(path); }
  void Keep() { FPath.clear(); }

 private:
  std::string FPath;
};

// Names tried for one stored file ("name", "name.1", ...) before it is given up: a body of
// many parts of one name costs a bounded number of open() calls each.
constexpr int kUploadNameAttempts = 16;
// Parts one multipart body may hold; a body of more is refused whole (400), nothing stored.
constexpr size_t kMaxUploadParts = 64;

// A new file in dir, opened for writing, under base + suffix(i) for the first i in use by
// nobody; path is set to its name. Not open when every attempt is taken or dir takes no file.
template <typename Suffix>
UniqueFd CreateUploadFile(const std::string& dir, const std::string& base, Suffix suffix,
                          std::string& path) {
  for (int i = 0; i < kUploadNameAttempts; ++i) {
    path = dir + "/" + base + suffix(i);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd || errno != EEXIST) return fd;
  }
  return UniqueFd();
}

}  // namespace

TqzvWSServerHTTP::TqzvWSServerHTTP(TqzvWSServer& server, TqzvWSServerAuth& auth,
                                   TqzvWSServerEventStreams& eventStreams,
                                   TqzvWSServerHTTPHost host)
    : FServer(server), FAuth(auth), FEventStreams(eventStreams), FHost(std::move(host)) {}

std::string TqzvWSServerHTTP::DocumentRoot() const {
  std::lock_guard g(FLock);
  return FDocumentRoot;
}

void TqzvWSServerHTTP::SetDocumentRoot(const std::string& value) {
  std::lock_guard g(FLock);
  FDocumentRoot = value;
}

std::string TqzvWSServerHTTP::Charset() const {
  std::lock_guard g(FLock);
  return FCharset;
}

void TqzvWSServerHTTP::SetCharset(const std::string& value) {
  std::lock_guard g(FLock);
  FCharset = value;
}

void TqzvWSServerHTTP::Answer(platform::TcpContext& context, const std::string& answer) {
  try {
    context.Connection().Write(answer);
  } catch (const std::exception&) {
    // The peer is gone already: nothing to tell it.
  }
}

bool TqzvWSServerHTTP::Serve(platform::TcpContext& context, TqzvWSConnectionServer& conn,
                             const std::vector<std::string>& lines,
                             const std::function<int()>& leftMs) {
  platform::IOHandler& h = context.Connection();
  conn.SetTransport(trpHTTP);
  // Answers after which the connection ends (the request was refused, or its body not read).
  auto refuse = [&](int code, const std::vector<std::string>& extra = {}) {
    Answer(context, HTTPStatusResponse(code, HTTPReason(code), extra));
    return false;
  };
  TqzvWSHTTPRequestInfo request;
  if (!ParseHTTPRequest(lines, request)) return refuse(400);
  conn.SetURL(request.Target);
  const TqzvWSHTTPBodyLength body = HTTPBodyLength(request, FMaxBodySize.load());
  if (body.Status != 0) return refuse(body.Status);
  const bool keep = HTTPKeepAlive(lines, request);
  auto answer = [&](int code) {
    Answer(context, HTTPStatusResponse(code, HTTPReason(code), {}, keep));
    return keep;
  };

  // A session request carries its own credentials in its path: no other check applies to it.
  if (request.Method == "GET") {
    if (auto answerText = FAuth.SessionRequest(conn, request.Target)) {
      Answer(context, *answerText);
      return false;
    }
  }
  const bool xhr = TqzvWSServerEventStreams::IsPost(request);
  const bool protocolPost =
      request.Method == "POST" && request.Document.rfind(kProtocolPostPath, 0) == 0;
  // An OAuth2 component's token endpoint: its client authenticates in the request itself.
  TqzvWSServerOAuth2* const endpoint = FAuth.Enabled() ? FAuth.TokenEndpoint(request) : nullptr;
  // The admission check comes before the body is read or stored, and before a forward: a
  // client without credentials gets nothing through.
  if (FAuth.Enabled() && !endpoint) {
    std::vector<std::string> challenge;
    if (const int status =
            FAuth.Admit(conn, xhr ? TqzvWSAdmission::admXHRPost : TqzvWSAdmission::admHTTP, lines,
                        request.Target, &request, challenge))
      return refuse(status, challenge);
  }

  // A client waiting for leave to send its body gets it now that the request passed.
  if (body.Length > 0 && ContainsTextIgnoreCase(request.Header("Expect"), "100-continue"))
    h.Write(std::string_view("HTTP/1.1 100 Continue\r\n\r\n"));
  const TqzvHTTPUploadFilesServer& up = FUploadFiles;
  const bool upload =
      !xhr && !protocolPost && !endpoint &&
      ContainsTextIgnoreCase(request.Header("Content-Type"), "multipart/form-data") &&
      (up.MinSize <= 0 || body.Length >= static_cast<uint64_t>(up.MinSize));
  if (upload && up.StreamType == TwsPostStreamType::pstFileStream && !up.SaveDirectory.empty()) {
    if (const int status = StoreUpload(context, conn, request, body.Length, leftMs))
      return refuse(status);
  } else {
    // The body: exactly the declared length, within the handshake's time.
    uint64_t reported = 0;
    auto progress = [&] {
      const uint64_t n = std::min<uint64_t>(h.InputBufferSize(), body.Length);
      if (upload && FServer.OnHTTPUploadReadInput && n != reported)
        FServer.OnHTTPUploadReadInput(&conn, reported = n, body.Length);
    };
    while (h.InputBufferSize() < body.Length) {
      if (leftMs() == 0) return refuse(400);
      h.CheckForDataOnSource(leftMs());
      h.CheckForDisconnect(true, true);
      progress();
    }
    progress();
    h.ReadBufferedBytes(request.Body, static_cast<size_t>(body.Length));
    if (upload && up.RemoveBoundaries && !up.SaveDirectory.empty()) {
      if (const int status = StoreParts(conn, request, request.Body)) return refuse(status);
      request.Body.clear();
    }
  }
  if (endpoint) {
    Answer(context, FAuth.TokenEndpointAnswer(*endpoint, request, keep));
    return keep;
  }

  if (auto page = FHost.PageAnswer(conn, request, keep)) {
    Answer(context, *page);
    return keep;
  }
  if (FServer.OnBeforeForwardHTTP) {
    TqzvWSServerForwardHTTP forward;
    forward.Document = request.Document;
    FServer.OnBeforeForwardHTTP(&conn, request, forward);
    if (forward.Enabled) {
      // The methods a forward carries; TRACE is not among them (it would echo the client's
      // headers, cookies included, back to a page's script).
      static constexpr std::string_view kForwarded[] = {"GET",    "HEAD",    "POST", "PUT",
                                                        "DELETE", "OPTIONS", "PATCH"};
      if (std::find(std::begin(kForwarded), std::end(kForwarded), request.Method) ==
          std::end(kForwarded))
        return answer(501);
      Answer(context, Forward(conn, request, forward, keep));
      return keep;
    }
  }
  if (xhr) return answer(FEventStreams.Post(conn, request)) && keep;
  if (protocolPost) {
    Answer(context, FHost.ProtocolPostAnswer(conn, request, keep));
    return keep;
  }

  const bool getLike = request.Method == "GET" || request.Method == "HEAD";
  const bool headOnly = request.Method == "HEAD";
  if (auto* api = dynamic_cast<TqzvWSServerAPI*>(FHost.API())) {
    TqzvWSHTTPResponseInfo response;
    if (api->ProcessHTTPRequest(&conn, request, response) && response.ResponseNo != 0) {
      Answer(context, HTTPContentResponse(response.ResponseNo, HTTPReason(response.ResponseNo),
                                          response.ContentType, response.ContentText, headOnly,
                                          response.CustomHeaders, keep));
      return keep;
    }
  }
  const std::string root = DocumentRoot();
  if (getLike && !root.empty()) {
    const TqzvWSResolvedFile file = ResolveDocumentFile(root, request.Document);
    if (file.Status == 403) return answer(403);
    if (file.Status == 200) {
      std::string type = MimeTypeForFile(file.Path);
      const std::string charset = Charset();
      if (!charset.empty() && (type.rfind("text/", 0) == 0 || type == "application/json" ||
                               type == "application/xml" || type == "image/svg+xml"))
        type += "; charset=" + charset;
      // The file goes out in bounded chunks as the client takes them: a large file costs one
      // chunk of memory per request, however slowly it is read.
      // Not blocking: a FIFO put in the file's place meanwhile is not waited on (and refused).
      UniqueFd fd(::open(file.Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
      struct stat st {};
      if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return answer(404);
      const uint64_t size = static_cast<uint64_t>(st.st_size);
      // The header goes with the first chunk: a small file leaves in one write.
      std::string out = HTTPContentHeader(200, "OK", type, size, {}, keep);
      if (headOnly) {
        h.Write(out);
        return keep;
      }
      const size_t head = out.size();
      for (uint64_t sent = 0; sent < size;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(size - sent, kStaticFileChunk));
        const size_t at = sent == 0 ? head : 0;
        out.resize(at + want);
        const ssize_t n = ::pread(fd.Get(), out.data() + at, want, static_cast<off_t>(sent));
        if (n < 0 && errno == EINTR) continue;
        // A file that shrank meanwhile would break the announced length: the connection ends.
        if (n <= 0) return false;
        h.Write(std::string_view(out.data(), at + static_cast<size_t>(n)));
        sent += static_cast<uint64_t>(n);
      }
      if (size == 0) h.Write(out);
      return keep;
    }
  }
  const TqzvWSHTTPCommandEvent& handler = getLike ? FServer.OnCommandGet : FServer.OnCommandOther;
  if (!handler) {
    if (!request.UploadedFiles.empty()) {
      std::string names;
      for (const auto& p : request.UploadedFiles)
        names += p.substr(p.find_last_of('/') + 1) + "\r\n";
      Answer(context, HTTPContentResponse(200, "OK", "text/plain", names, false, {}, keep));
      return keep;
    }
    return answer(404);
  }
  TqzvWSHTTPResponseInfo response;
  conn.FAnsweredHTTP = false;
  handler(&conn, request, response);
  // The handler answered itself (SendResponseHTTP, "Connection: close"): nothing more is
  // written and the connection ends.
  if (conn.FAnsweredHTTP) return false;
  if (response.ResponseNo == 0) return answer(404);
  Answer(context, HTTPContentResponse(response.ResponseNo, HTTPReason(response.ResponseNo),
                                      response.ContentType, response.ContentText, headOnly,
                                      response.CustomHeaders, keep));
  return keep;
}

int TqzvWSServerHTTP::StoreUpload(platform::TcpContext& context, TqzvWSConnectionServer& conn,
                                  TqzvWSHTTPRequestInfo& request, uint64_t length,
                                  const std::function<int()>& leftMs) {
  platform::IOHandler& h = context.Connection();
  const std::string dir = FUploadFiles.SaveDirectory;
  // The raw body under a name of the time; O_EXCL takes another name while one is in use. A
  // peer that goes away mid-body throws out of the loop below: the descriptor closes and the
  // partial file goes with it.
  std::string rawPath;
  RemovedUnlessKept partial;
  {
    const std::string stamp = TimeStampText(std::chrono::system_clock::now());
    UniqueFd fd = CreateUploadFile(
        dir, stamp, [](int i) { return (i ? "_" + std::to_string(i) : "") + ".qzv_ps"; }, rawPath);
    if (!fd) return 500;  // the save directory cannot take a file
    partial.Set(rawPath);
    uint64_t stored = 0;
    std::string chunk;
    while (stored < length) {
      if (h.InputBufferIsEmpty()) {
        if (leftMs() == 0) return 400;  // the body did not arrive in time
        h.CheckForDataOnSource(leftMs());
        h.CheckForDisconnect(true, true);
        continue;
      }
      const size_t n =
          static_cast<size_t>(std::min<uint64_t>(h.InputBufferSize(), length - stored));
      chunk.clear();  // ReadBufferedBytes appends
      h.ReadBufferedBytes(chunk, n);
      if (!WriteAll(fd.Get(), chunk)) return 500;  // the disk failed
      stored += n;
      if (FServer.OnHTTPUploadReadInput) FServer.OnHTTPUploadReadInput(&conn, stored, length);
    }
  }
  if (!FUploadFiles.RemoveBoundaries) {
    partial.Keep();
    request.UploadedFiles.push_back(rawPath);
    return 0;
  }
  // The file parts, from the raw file read back (no larger than the body bound); the raw file
  // goes when this returns.
  std::string raw;
  {
    std::ifstream in(rawPath, std::ios::binary);
    raw.assign(std::istreambuf_iterator<char>(in), {});
  }
  return StoreParts(conn, request, raw);
}

int TqzvWSServerHTTP::StoreParts(TqzvWSConnectionServer& conn, TqzvWSHTTPRequestInfo& request,
                                 std::string_view raw) {
  const std::string dir = FUploadFiles.SaveDirectory;
  std::vector<TqzvWSMultipartPart> parts;
  if (!ParseMultipart(raw, MultipartBoundary(request.Header("Content-Type")), parts)) return 400;
  if (parts.size() > kMaxUploadParts) return 400;
  for (const auto& part : parts) {
    if (part.FileName.empty()) continue;
    std::string name = UploadFileName(part.FileName);
    bool accept = !name.empty();
    if (accept && FServer.OnHTTPUploadBeforeSaveFile) {
      FServer.OnHTTPUploadBeforeSaveFile(&conn, part.Name, name, accept);
      // Whatever the handler answers is a base name too.
      name = UploadFileName(name);
      accept = accept && !name.empty();
    }
    if (!accept) continue;
    std::string path;
    RemovedUnlessKept stored;
    {
      UniqueFd out = CreateUploadFile(
          dir, name, [](int i) { return i ? "." + std::to_string(i) : std::string(); }, path);
      if (!out) continue;
      stored.Set(path);
      if (!WriteAll(out.Get(), part.Data)) continue;
    }
    stored.Keep();
    request.UploadedFiles.push_back(path);
    if (FServer.OnHTTPUploadAfterSaveFile)
      FServer.OnHTTPUploadAfterSaveFile(&conn, part.Name, path);
  }
  return 0;
}

std::string TqzvWSServerHTTP::Forward(TqzvWSConnectionServer& conn,
                                      const TqzvWSHTTPRequestInfo& request,
                                      const TqzvWSServerForwardHTTP& forward, bool keepAlive) {
  TqzvWSHTTPResponseInfo response;
  std::string error;
  std::string reason;
  try {
    TqzvIdHTTP http;
    http.SetTLSOptions(forward.TLSOptions);
    // Redirects go back to the client, as the forward target gave them.
    http.HandleRedirects = false;
    http.UserAgent = request.Header("User-Agent");
    http.Accept = request.Header("Accept");
    http.ContentType = request.Header("Content-Type");
    // These three go into the forwarded head as they are: a line end or NUL in one would add
    // headers of the client's choosing there.
    for (const std::string* v : {&http.UserAgent, &http.Accept, &http.ContentType})
      if (HasHeaderControl(*v))
        throw EIdHTTPProtocolException(400, std::string(HTTPReason(400)), {});
    // The credentials this server checked were meant for it, not for the forward target.
    const bool ownCredentials = FAuth.ChecksOwnCredentials();
    for (const auto& [n, v] : request.Headers)
      if (ForwardHeaderAllowed(n) && !(ownCredentials && SameTextIgnoreCase(n, "Authorization")))
        http.CustomHeaders.emplace_back(n, v);
    http.CustomHeaders.emplace_back("X-Forwarded-For", conn.IP());
    http.CustomHeaders.emplace_back("X-Forwarded-Host", request.Header("Host"));
    TqzvHTTPResponse r = http.Request(request.Method, forward.URL, request.Body);
    // The target's header lines go back to the client as lines of this answer: one whose name
    // or value holds a control octet (a bare LF, CR or NUL would start a header or an answer
    // of the target's making) makes the whole answer unusable.
    for (const auto& [n, v] : r.Headers)
      if (HasHeaderControl(n) || HasHeaderControl(v))
        throw EIdHTTPProtocolException(502, std::string(HTTPReason(502)), {});
    response.ResponseNo = r.StatusCode;
    reason = r.StatusText;
    response.ContentType = r.Header("Content-Type");
    response.ContentText = std::move(r.Body);
    for (const auto& [n, v] : r.Headers)
      if (ForwardHeaderAllowed(n) && !SameTextIgnoreCase(n, "Set-Cookie2"))
        response.CustomHeaders.push_back(n + ": " + v);
  } catch (const std::exception& e) {
    error = e.what();
    const auto* p = dynamic_cast<const EIdHTTPProtocolException*>(&e);
    response.ResponseNo = p ? p->ErrorCode() : 500;
    response.ContentType = "text/plain";
    response.ContentText.clear();
    response.CustomHeaders.clear();
    reason.clear();
  }
  if (FServer.OnAfterForwardHTTP) FServer.OnAfterForwardHTTP(&conn, request, response, error);
  if (reason.empty() || reason.find_first_of("\r\n") != std::string::npos)
    reason = std::string(HTTPReason(response.ResponseNo));
  return HTTPContentResponse(
      response.ResponseNo, reason,
      response.ContentType.empty() ? "application/octet-stream" : response.ContentType,
      response.ContentText, request.Method == "HEAD", response.CustomHeaders, keepAlive);
}

}  // namespace qzv
