// The server's answers to plain HTTP requests: the admission check's outcome applied, the
// body read (or stored as an upload), then the built-in pages, a forward to another server,
// the XHR posts of event streams, subprotocol posts, the API object, static files from the
// document root, and last OnCommandGet / OnCommandOther.
//
// Threads and ownership:
// - Serve runs on the peer thread of the request (one request after another on a kept-alive
//   connection); several requests are served at once on their own threads.
// - FLock guards the document root and the character set (which may be read while a request
//   is served); a leaf lock, held only to copy them. The uploads' settings and the body bound
//   are set while stopped.
// - The facade is reached through the host's callbacks (the built-in pages, the API object)
//   and its public event handlers; the admission check and the event streams are collaborators
//   of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qzvThreadSafety.h"
#include "qzvWebSocket_HTTPResponse.h"

namespace qzv {

namespace platform {
class TcpContext;
}
class TqzvWSServer;
class TqzvWSServerAuth;
class TqzvWSServerEventStreams;
class TqzvWSConnectionServer;
class TqzvWSComponent_Base;
struct TqzvWSServerForwardHTTP;

enum class TwsPostStreamType : uint8_t { pstMemoryStream, pstFileStream };

// Uploads (set while stopped). With StreamType pstFileStream and SaveDirectory set, a
// multipart/form-data body of at least MinSize octets (0: any) is written to a new file
// "<yyyymmddhhnnsszzz>.qzv_ps" in SaveDirectory as it arrives (removed again when the body
// does not arrive whole); with RemoveBoundaries it is then read back, its file parts are stored
// in SaveDirectory under the base name the client gave (no folder of the client's name is
// used; a name in use gets ".1", ".2", ... up to ".15", after which the part is not stored)
// and the raw file is removed. A body of more than 64 parts is refused (400), nothing stored. With
// pstMemoryStream, SaveDirectory set and RemoveBoundaries, the body is held in memory and its file
// parts are stored the same way; without RemoveBoundaries it stays the request's Body. The body is
// bounded by MaxHTTPBodySize like any other.
struct TqzvHTTPUploadFilesServer {
  int64_t MinSize = 0;
  bool RemoveBoundaries = false;
  std::string SaveDirectory;
  TwsPostStreamType StreamType = TwsPostStreamType::pstMemoryStream;
};

// What the HTTP responder asks of the facade.
struct TqzvWSServerHTTPHost {
  // A built-in page's whole answer, or nothing when the request is no page request.
  std::function<std::optional<std::string>(TqzvWSConnectionServer&, const TqzvWSHTTPRequestInfo&,
                                           bool keepAlive)>
      PageAnswer;
  // A subprotocol post's whole answer.
  std::function<std::string(TqzvWSConnectionServer&, const TqzvWSHTTPRequestInfo&, bool keepAlive)>
      ProtocolPostAnswer;
  // The registered API object, or null.
  std::function<TqzvWSComponent_Base*()> API;
};

class TqzvWSServerHTTP {
 public:
  TqzvWSServerHTTP(TqzvWSServer& server, TqzvWSServerAuth& auth,
                   TqzvWSServerEventStreams& eventStreams, TqzvWSServerHTTPHost host);
  TqzvWSServerHTTP(const TqzvWSServerHTTP&) = delete;
  TqzvWSServerHTTP& operator=(const TqzvWSServerHTTP&) = delete;

  std::string DocumentRoot() const;
  void SetDocumentRoot(const std::string& value);
  std::string Charset() const;
  void SetCharset(const std::string& value);
  TqzvHTTPUploadFilesServer& UploadFiles() { return FUploadFiles; }
  uint64_t MaxBodySize() const { return FMaxBodySize.load(); }
  void SetMaxBodySize(uint64_t value) { FMaxBodySize = value; }

  // Answers one plain HTTP request whose header block has been read; true when the connection
  // stays open for the client's next request. leftMs: the time left for the body to arrive.
  bool Serve(platform::TcpContext& context, TqzvWSConnectionServer& conn,
             const std::vector<std::string>& lines, const std::function<int()>& leftMs);
  // A whole answer to the peer; a peer gone already is not told.
  static void Answer(platform::TcpContext& context, const std::string& answer);

 private:
  // The body of length octets into a new raw file in the save directory, then, with
  // RemoveBoundaries, its file parts stored by base name; 0, or the HTTP status refusing the
  // request (400: the body did not arrive in time or is no multipart body; 500: the save
  // directory takes no file).
  int StoreUpload(platform::TcpContext& context, TqzvWSConnectionServer& conn,
                  TqzvWSHTTPRequestInfo& request, uint64_t length,
                  const std::function<int()>& leftMs);
  // The file parts of a whole multipart body stored by base name in the save directory (the
  // upload events raised); 0, or 400 for a body that is no multipart body.
  int StoreParts(TqzvWSConnectionServer& conn, TqzvWSHTTPRequestInfo& request,
                 std::string_view raw);
  // The forward's answer, as a whole response text.
  std::string Forward(TqzvWSConnectionServer& conn, const TqzvWSHTTPRequestInfo& request,
                      const TqzvWSServerForwardHTTP& forward, bool keepAlive);

  TqzvWSServer& FServer;  // its public event handlers
  TqzvWSServerAuth& FAuth;
  TqzvWSServerEventStreams& FEventStreams;
  const TqzvWSServerHTTPHost FHost;
  mutable TqzvMutex FLock;
  std::string FDocumentRoot QZV_GUARDED_BY(FLock);
  std::string FCharset QZV_GUARDED_BY(FLock) = "utf-8";
  TqzvHTTPUploadFilesServer FUploadFiles;
  std::atomic<uint64_t> FMaxBodySize{1ull << 20};
};

}  // namespace qzv
