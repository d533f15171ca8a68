// qzvBalancer: answers clients' balancer queries for a fleet of servers that announce
// themselves on a STOMP broker (see qzvWebSocket_Balancer.h). One JSON line per event on
// standard output; runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include "qzvBase_Helpers.h"
#include "qzvWebSocket_Balancer.h"

namespace {

// Printed to standard output for --help, and to standard error after the message when parsing
// fails.
constexpr char kUsage[] =
    "usage: qzvBalancer [--broker-host H] [--broker-port N] [--broker-path P] [--login USER]\n"
    "                   [--vhost V] [--topic T] [--listen IP] [--port N] [--timeout-ms N]\n"
    "The broker's passcode, when it needs one, is read from QZV_BALANCER_PASSCODE.\n"
    "Clients ask GET http://<listen>:<port>/qzv@lb@client@get@binding.\n";

}  // namespace

// Bad switches exit with 2, a failed Start with 1, and a stop signal with 0.
int main(int argc, char** argv) {
  qzv::TqzvWSBalancer_Options o;
  o.ListenPort = 8090;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string_view a = argv[i];
      if (a == "--help" || a == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
      }
      // Every switch except --help takes the next argument as its value; a switch with nothing
      // after it throws before argv is read past its end.
      if (i + 1 >= argc) throw std::invalid_argument(std::string(a) + " needs a value");
      const std::string v = argv[++i];
      if (a == "--broker-host")
        o.BrokerHost = v;
      else if (a == "--broker-port")
        o.BrokerPort = static_cast<int32_t>(qzv::StrToInt64(v));
      else if (a == "--broker-path")
        o.BrokerPath = v;
      else if (a == "--login")
        o.UserName = v;
      else if (a == "--vhost")
        o.VirtualHost = v;
      else if (a == "--topic")
        o.Topic = v;
      else if (a == "--listen")
        o.ListenIP = v;
      else if (a == "--port")
        o.ListenPort = static_cast<uint16_t>(qzv::StrToInt64(v));
      else if (a == "--timeout-ms")
        o.InstanceTimeout = static_cast<int32_t>(qzv::StrToInt64(v));
      else
        throw std::invalid_argument("unknown switch " + std::string(a));
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n" << kUsage;
    return 2;
  }
  // The passcode comes only from the environment, never from the command line.
  if (const char* p = std::getenv("QZV_BALANCER_PASSCODE")) o.Password = p;

  // The signals are taken by sigwait below, not by a handler.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocking before the balancer starts its threads means those threads inherit the mask, so
  // SIGINT and SIGTERM stay pending for sigwait.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::mutex out;
  // Lines from the balancer's threads and from main are written one at a time; endl flushes each
  // line.
  auto print = [&out](const std::string& line) {
    std::lock_guard l(out);
    std::cout << line << std::endl;
  };
  qzv::TqzvWSBalancer balancer;
  balancer.OnLog = print;
  try {
    balancer.Start(o);
  } catch (const std::exception& e) {
    std::cerr << "qzvBalancer: " << e.what() << "\n";
    return 1;
  }
  // Reports the port the server says it bound, not the requested one.
  print(R"({"event": "listening", "params":{"ip": ")" + o.ListenIP + R"(", "port": )" +
        std::to_string(balancer.Port()) + "}}");
  int sig = 0;
  // Blocks until SIGINT or SIGTERM arrives, then stops the balancer.
  sigwait(&stop, &sig);
  balancer.Stop();
  return 0;
}
