// Arbitrary bytes as a client's first request to the server's plain HTTP side. Octet 0 chooses
// how the rest is cut into reads. Each read goes through the first-bytes classifier and, for
// HTTP, the header-block reader; a complete block through the request parser, the body bound,
// the document resolver and the Basic credentials; the body through the multipart splitter (and
// each file name through the base-name cut) and, as an XHR post would carry it, the event-stream
// writer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "qzvBase_Exceptions.h"
#include "qzvWebSocket_Codec.h"
#include "qzvWebSocket_HTTPResponse.h"
#include "qzvWebSocket_Handshake.h"

using namespace qzv;

namespace {
constexpr uint64_t kMaxBody = 4096;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint32_t chunkSeed = data[0] | 1u;
  const std::string_view all(reinterpret_cast<const char*>(data + 1), size - 1);
  TqzvWSHandshakeReader reader(4096);
  size_t have = 0;  // octets received so far
  size_t fed = 0;   // octets given to the reader
  TqzvWSFirstBytes kind = TqzvWSFirstBytes::fbUndecided;
  try {
    while (have < all.size() && !reader.Complete()) {
      chunkSeed = chunkSeed * 1103515245u + 12345u;
      have = std::min(all.size(), have + 1 + ((chunkSeed >> 16) % 64));
      const std::string_view seen = all.substr(0, have);
      if (kind == TqzvWSFirstBytes::fbUndecided) kind = ClassifyFirstBytes(seen);
      if (kind == TqzvWSFirstBytes::fbOther) return 0;
      // Classified as HTTP only once a whole request line is there.
      if (kind == TqzvWSFirstBytes::fbHTTP && seen.find('\n') == std::string_view::npos)
        std::abort();
      if (kind != TqzvWSFirstBytes::fbHTTP) continue;
      const size_t took = reader.Feed(seen.substr(fed));
      if (took > have - fed) std::abort();
      fed += took;
    }
  } catch (const TqzvWSException&) {
    return 0;  // block too large
  }
  if (fed > 4096) std::abort();
  if (!reader.Complete()) return 0;  // never judged on a partial block
  // The block ends with its empty line.
  const std::string_view block = all.substr(0, fed);
  if (block.size() < 2 || block.back() != '\n') std::abort();
  TqzvWSHTTPRequestInfo request;
  if (!ParseHTTPRequest(reader.Lines(), request)) return 0;
  const TqzvWSHTTPBodyLength body = HTTPBodyLength(request, kMaxBody);
  if (body.Status == 0) {
    if (body.Length > kMaxBody) std::abort();
    // The body taken is never more than declared nor more than what arrived.
    const std::string_view rest = all.substr(fed);
    request.Body = std::string(rest.substr(0, std::min<uint64_t>(body.Length, rest.size())));
    if (request.Body.size() > body.Length) std::abort();
    const std::string declared = request.Header("Content-Length");
    if (declared.empty() && body.Length != 0) std::abort();
  } else if (body.Status != 400 && body.Status != 411 && body.Status != 413) {
    std::abort();
  }
  (void)HTTPKeepAlive(reader.Lines(), request);
  // Multipart parts are views into the body; a stored name is a plain base name.
  std::vector<TqzvWSMultipartPart> parts;
  const std::string boundary = MultipartBoundary(request.Header("Content-Type"));
  if (!boundary.empty() && ParseMultipart(request.Body, boundary, parts)) {
    const char* begin = request.Body.data();
    for (const auto& part : parts) {
      if (part.Data.data() < begin ||
          part.Data.data() + part.Data.size() > begin + request.Body.size())
        std::abort();
      const std::string name = UploadFileName(part.FileName);
      if (name.find_first_of("/\\", 0) != std::string::npos || name == "." || name == "..")
        std::abort();
      for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20) std::abort();
    }
  }
  // Whatever a post carries, the event it becomes ends only at its end, and every line of it
  // is a data line.
  std::string event;
  AppendEventStreamText(event, {}, request.Body);
  if (event.find("\n\n") != event.size() - 2) std::abort();
  for (size_t at = 0; at < event.size() - 1; at = event.find('\n', at) + 1)
    if (event.compare(at, 6, "data: ") != 0) std::abort();
  // A document holding ".." segments, backslashes or NUL never resolves to a file.
  const TqzvWSResolvedFile file = ResolveDocumentFile("/nonexistent-qzv-root", request.Document);
  if (file.Status == 200) std::abort();
  std::string decoded, user, password;
  if (DecodeBasicAuthorization(request.Header("Authorization"), decoded) &&
      SplitBasicCredentials(decoded, user, password)) {
    if (user.size() + 1 + password.size() != decoded.size()) std::abort();
    if (user.find(':') != std::string::npos) std::abort();
  }
  return 0;
}
