// Arbitrary bytes as a client's first request to the server's plain HTTP side. Octet 0 chooses
// how the rest is cut into reads. Each read goes through the first-bytes classifier and, for
// HTTP, the header-block reader; a complete block through the request parser, the body bound,
// the document resolver and the Basic credentials; the body through the multipart splitter (and
// each file name through the base-name cut) and, as an XHR post would carry it, the event-stream
// writer; the document through the built-in page matching and the subprotocol post's split,
// and the first bytes through the Flash policy probe.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "qzvBase_Exceptions.h"
#include "qzvBase_Helpers.h"
#include "qzvWebSocket_Codec.h"
#include "qzvWebSocket_HTTPResponse.h"
#include "qzvWebSocket_Handshake.h"
#include "qzvWebSocket_Server_Pages.h"

using namespace qzv;

namespace {
constexpr uint64_t kMaxBody = 4096;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint32_t chunkSeed = data[0] | 1u;
  const std::string_view all(reinterpret_cast<const char*>(data + 1), size - 1);
  // The policy probe decides on the bytes so far, and a longer view never takes back a decision.
  {
    TqzvWSPolicyProbe before = TqzvWSPolicyProbe::ppUndecided;
    for (size_t n = 0; n <= std::min<size_t>(all.size(), kPolicyRequest.size() + 1); ++n) {
      const TqzvWSPolicyProbe now = ProbePolicyRequest(all.substr(0, n));
      if (before != TqzvWSPolicyProbe::ppUndecided && now != before) std::abort();
      before = now;
    }
    if (before == TqzvWSPolicyProbe::ppPolicy &&
        all.substr(0, kPolicyRequest.size()) != kPolicyRequest)
      std::abort();
  }
  TqzvWSHandshakeReader reader(4096);
  reader.SetRequestMode();
  size_t have = 0;  // octets received so far
  size_t fed = 0;   // octets given to the reader
  TqzvWSFirstBytes kind = TqzvWSFirstBytes::fbUndecided;
  while (have < all.size() && !reader.Complete()) {
    chunkSeed = chunkSeed * 1103515245u + 12345u;
    have = std::min(all.size(), have + 1 + ((chunkSeed >> 16) % 64));
    const std::string_view seen = all.substr(0, have);
    // More bytes never take back a decision.
    const TqzvWSFirstBytes now = ClassifyFirstBytes(seen);
    if (kind != TqzvWSFirstBytes::fbUndecided && now != kind) std::abort();
    kind = now;
    if (kind == TqzvWSFirstBytes::fbOther) {
      // What is not HTTP never begins with a method token and its blank.
      auto tchar = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
      };
      size_t i = std::min(seen.size(), seen.find_first_not_of("\r\n"));
      const size_t first = i;
      while (i < seen.size() && tchar(seen[i])) ++i;
      if (i > first && i < seen.size() && seen[i] == ' ') std::abort();
      return 0;
    }
    if (kind != TqzvWSFirstBytes::fbHTTP) continue;
    const size_t took = reader.Feed(seen.substr(fed));
    if (took > have - fed) std::abort();
    fed += took;
    if (reader.Status() != 0) {
      if (reader.Status() != 414 && reader.Status() != 431) std::abort();
      return 0;
    }
  }
  if (fed > 4096) std::abort();
  if (!reader.Complete()) return 0;  // never judged on a partial block
  // The block ends with its empty line.
  const std::string_view block = all.substr(0, fed);
  if (block.size() < 2 || block.back() != '\n') std::abort();
  TqzvWSHTTPRequestInfo request;
  // The strict check and the parser agree on what is a request.
  const int head = CheckRequestHead(reader.Lines());
  if (ParseHTTPRequest(reader.Lines(), request) != (head == 0)) std::abort();
  if (head != 0) return 0;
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
  // A page request names only registered pages, and only the server's fallback scripts come
  // in front of the main script; with every page on, the answer is those pages and nothing else.
  const TqzvWSPageSettings all_on{true, true, true, true};
  const TqzvWSPageRequest page = BuiltInPageRequest(request.Document, all_on);
  if (page.Status == 200) {
    const auto& registry = TqzvWSHTTPResponse::Instance();
    size_t names = 0;
    for (std::string_view name : SplitCommaList(page.Names)) {
      if (!registry.Find(name)) std::abort();
      ++names;
    }
    if (names > 1 && !SameTextIgnoreCase(request.Document.substr(request.Document.rfind('/') + 1),
                                         kPageMainScript))
      std::abort();
    std::string expected;
    for (std::string_view name : SplitCommaList(page.Names))
      expected += std::string(registry.Find(name)->Content()) + "\r\n";
    const std::string content = registry.GetResponseMessage(page.Names);
    if (content != expected) std::abort();
    // The markers are gone, whatever the host text.
    const std::string filled = ReplacePageMarkers(content, request.Header("Host"), 1, true);
    if (ContainsTextIgnoreCase(filled, "{%port%}") || ContainsTextIgnoreCase(filled, "{%ssl%}"))
      if (!ContainsTextIgnoreCase(request.Header("Host"), "{%")) std::abort();
  } else if (page.Status != 0 && page.Status != 404) {
    std::abort();
  }
  std::string protocolName, protocolPath;
  if (SplitProtocolPost(request.Document, protocolName, protocolPath)) {
    if (protocolName.empty() || protocolName.find('/') != std::string::npos) std::abort();
    const std::string joined =
        std::string(kProtocolPostPath) + protocolName +
        (request.Document.size() > kProtocolPostPath.size() + protocolName.size() ? "/" : "") +
        protocolPath;
    if (joined != request.Document) std::abort();
  }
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
