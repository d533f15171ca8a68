// The server's plain HTTP side as pure functions: the first bytes classified, a request's
// header block parsed, the body length bounded, a request path resolved to a file under the
// document root, upload names reduced to a base name, Basic credentials split, secrets
// compared in constant time, and the answers the server writes itself. Nothing here touches a
// socket or a thread; the file resolver reads the file system (realpath, stat) only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qzv {

// Whether the bytes so far can begin an HTTP request. Anything that starts like one (a method
// token and a blank, after optional empty lines) is HTTP, whatever follows: a peer that is not
// HTTP (a raw TCP console, a policy probe) is recognised only by first bytes that no HTTP
// request can begin with, so that a browser's request can never be taken for something else.
// Undecided while the bytes are a method token (or line ends) without its blank yet.
enum class TqzvWSFirstBytes { fbUndecided, fbHTTP, fbOther };
TqzvWSFirstBytes ClassifyFirstBytes(std::string_view bytes);

// The strict reading of a request's header block (RFC 7230, section 3): 0 when it may be served,
// else the status to refuse it with. The request line is "METHOD target HTTP/1.x" with single
// blanks and a target of visible ASCII; each header line is a token name directly followed by
// ":", and a value of visible characters, blanks and tabs (no CR, NUL or other control, no line
// folding); HTTP/1.1 names exactly one Host; Content-Length values are decimal and agree.
// 400 for a malformed head, 505 for another HTTP version.
int CheckRequestHead(const std::vector<std::string>& lines);

// Whether a Host value (host[:port]) names this server: a numeric address (IPv4, or IPv6 in
// brackets) always does, since no DNS name can rebind to it; a name must match one of the
// comma-separated masks of allowed (without regard to case). An empty list allows every host.
bool HostAllowed(std::string_view host, std::string_view allowed);

// One plain HTTP request, parsed from a complete header block (TqzvWSHandshakeReader::Lines()).
struct TqzvWSHTTPRequestInfo {
  std::string Method;    // "GET", "HEAD", "POST", ... as sent
  std::string Target;    // the request target as sent, e.g. "/a%20b.txt?x=1"
  std::string Document;  // the target's path, percent-decoded; empty when it does not decode
  std::string Query;     // the text after "?", as sent
  std::vector<std::pair<std::string, std::string>> Headers;  // name, trimmed value
  std::string Body;  // read by the server after the header block, within the bounds
  // Files an upload stored (paths in the save directory); the body is not kept then.
  std::vector<std::string> UploadedFiles;
  // The value of the first header of that name (without regard to case), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// The value of the first header line of that name (without regard to case) after the request
// line, white space trimmed; "" when there is none.
std::string RequestHeaderValue(const std::vector<std::string>& lines, std::string_view name);

// False when the request line is not "METHOD target HTTP/1.x".
bool ParseHTTPRequest(const std::vector<std::string>& lines, TqzvWSHTTPRequestInfo& out);

// Percent-decoding of a path ("%2e" -> "."); false for a "%" not followed by two hex digits.
// "+" is left as it is (it means a blank only in form bodies).
bool PercentDecodePath(std::string_view text, std::string& out);

// How many body bytes follow the header block, or the HTTP status that refuses the request:
// Status 0 and Length: the declared "Content-Length" (0 without one); 400 for a malformed or
// repeated-and-different length; 411 for "Transfer-Encoding" (no chunked bodies are taken);
// 413 when the declared length is above maxBody.
struct TqzvWSHTTPBodyLength {
  int Status = 0;
  uint64_t Length = 0;
};
TqzvWSHTTPBodyLength HTTPBodyLength(const TqzvWSHTTPRequestInfo& request, uint64_t maxBody);

// A request document resolved to a file under the document root: Status 200 with the file's
// real path, 403 when the document is refused (not starting with "/", holding a ".." segment,
// a backslash or NUL, or resolving, symbolic links included, to a place outside the root), or
// 404 when there is no regular file there. document is already percent-decoded.
struct TqzvWSResolvedFile {
  int Status = 404;
  std::string Path;
};
TqzvWSResolvedFile ResolveDocumentFile(std::string_view documentRoot, std::string_view document);

// The base name an uploaded file is stored under: the part after the last "/" or "\"; empty
// (the upload is refused) when that is empty, "." or "..", or holds NUL or a control character.
std::string UploadFileName(std::string_view clientName);

// The MIME type for a file name by its extension (without regard to case);
// "application/octet-stream" for one not known.
std::string MimeTypeForFile(std::string_view fileName);

// Basic credentials (RFC 7617): the decoded "user:password" split at the first ":", so that a
// password may hold colons. False when there is no ":".
bool SplitBasicCredentials(std::string_view decoded, std::string& user, std::string& password);
// The decoded credentials of an "Authorization: Basic <base64>" value (scheme without regard
// to case), in UTF-8 (credentials that are not UTF-8 are taken as Latin-1); false when the value
// is of another scheme or does not decode.
bool DecodeBasicAuthorization(std::string_view value, std::string& decoded);

// Whether two secrets are equal, in time that depends on their lengths only (CRYPTO_memcmp).
bool SecretsEqual(std::string_view a, std::string_view b);

// A fresh unguessable token (session ids and the like): 32 bytes of the secure generator as
// 64 uppercase hexadecimal characters.
std::string NewSecureToken();

// The answers the server writes itself. Each carries "Content-Length", and "Connection: close"
// unless keepAlive (the connection then waits for the client's next request).
// "HTTP/1.1 <code> <reason>", the extra lines, no body.
std::string HTTPStatusResponse(int code, std::string_view reason,
                               const std::vector<std::string>& extraLines = {},
                               bool keepAlive = false);
// "HTTP/1.1 <code> <reason>", "Cache-Control: no-cache", the content type, the extra lines,
// the Server line, then the body (left out for HEAD, whose length is still announced).
std::string HTTPContentResponse(int code, std::string_view reason, std::string_view contentType,
                                std::string_view body, bool headOnly = false,
                                const std::vector<std::string>& extraLines = {},
                                bool keepAlive = false);
// The header block of HTTPContentResponse for a body of contentLength octets.
std::string HTTPContentHeader(int code, std::string_view reason, std::string_view contentType,
                              uint64_t contentLength,
                              const std::vector<std::string>& extraLines = {},
                              bool keepAlive = false);
// Whether the client asked to keep the connection for another request: HTTP/1.1 unless
// "Connection: close", HTTP/1.0 only with "Connection: keep-alive".
bool HTTPKeepAlive(const std::vector<std::string>& lines, const struct TqzvWSHTTPRequestInfo& r);

// The "boundary" parameter of a "multipart/form-data" content type (quotes removed), or ""
// when the type is another or the boundary is missing, empty or longer than 70 characters.
std::string MultipartBoundary(std::string_view contentType);
// One part of a multipart/form-data body: its field name, the file name as the client sent it
// (as sent, a backslash included; empty for a plain field), its content type, and its data (a view
// into the body).
struct TqzvWSMultipartPart {
  std::string Name;
  std::string FileName;
  std::string ContentType;
  std::string_view Data;
};
// Splits a whole multipart body at its boundary lines; false when the body is malformed
// (no opening boundary, a part without its header end, or no closing boundary).
bool ParseMultipart(std::string_view body, std::string_view boundary,
                    std::vector<TqzvWSMultipartPart>& parts);

// Whether a request header may be passed on when a request is forwarded (and a response
// header passed back): entity, hop-by-hop and connection headers are not, nor Host and the
// forwarding headers, which the forwarder sets itself.
bool ForwardHeaderAllowed(std::string_view name);

// The reason phrase for a status code ("Not Found", ...).
std::string_view HTTPReason(int code);

}  // namespace qzv
