// The server's integration tests run twice (see tests/CMakeLists.txt): with a thread per
// connection, and on the reactor and its worker pool, where every server these tests create
// starts with iohEPOLL. The reactor is chosen by the argument --qzv-server-backend=epoll (how
// the test run asks for it) or by QZV_SERVER_BACKEND=epoll in the environment (by hand).
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "qzvWebSocket_Server.h"

namespace {
bool ReactorAsked() {
  if (const char* v = std::getenv("QZV_SERVER_BACKEND"); v && std::string_view(v) == "epoll")
    return true;
  // The arguments are read where the kernel keeps them: this runs before main.
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  const std::string args{std::istreambuf_iterator<char>(f), {}};
  return args.find(std::string("--qzv-server-backend=epoll") + '\0') != std::string::npos;
}

const bool kBackEndChosen = [] {
  if (ReactorAsked())
    qzv::TqzvWSServer::SetDefaultIOHandlerType(qzv::TqzvWSIOHandlerType::iohEPOLL);
  return true;
}();
}  // namespace
