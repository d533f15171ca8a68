// The server's integration tests run twice (see tests/CMakeLists.txt): with a thread per
// connection, and with QZV_SERVER_BACKEND=epoll on the reactor and its worker pool, where every
// server these tests create starts with iohEPOLL.
#include <cstdlib>
#include <string_view>

#include "qzvWebSocket_Server.h"

namespace {
const bool kBackEndChosen = [] {
  const char* v = std::getenv("QZV_SERVER_BACKEND");
  if (v != nullptr && std::string_view(v) == "epoll")
    qzv::TqzvWSServer::SetDefaultIOHandlerType(qzv::TqzvWSIOHandlerType::iohEPOLL);
  return true;
}();
}  // namespace
