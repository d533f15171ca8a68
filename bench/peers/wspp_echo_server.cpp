// WebSocket echo server on websocketpp (Debian's headers, over Boost.Asio), a peer for the
// server bench.
//   wspp_echo_server [port]   (port 0 or none: an ephemeral one)
// Listens on 127.0.0.1, prints "PORT <n>" on stdout once listening, echoes every message back
// with the same type (text or binary), and ends on SIGTERM/SIGINT or when stdin reaches EOF.
// One thread, as the library's asio transport runs it by default.
#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

namespace {

using Server = websocketpp::server<websocketpp::config::asio>;

}  // namespace

int main(int argc, char** argv) {
  const unsigned short port = argc > 1 ? static_cast<unsigned short>(std::atoi(argv[1])) : 0;
  Server server;
  server.clear_access_channels(websocketpp::log::alevel::all);
  server.clear_error_channels(websocketpp::log::elevel::all);
  server.init_asio();
  server.set_reuse_addr(true);
  server.set_max_message_size(256u << 20);
  server.set_tcp_post_init_handler([&server](websocketpp::connection_hdl hdl) {
    boost::system::error_code ec;
    server.get_con_from_hdl(hdl)->get_raw_socket().set_option(boost::asio::ip::tcp::no_delay(true),
                                                              ec);
  });
  server.set_message_handler([&server](websocketpp::connection_hdl hdl, Server::message_ptr msg) {
    websocketpp::lib::error_code ec;
    server.send(hdl, msg->get_payload(), msg->get_opcode(), ec);
  });
  server.listen(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  server.start_accept();
  boost::system::error_code ec;
  std::printf("PORT %u\n", static_cast<unsigned>(server.get_local_endpoint(ec).port()));
  std::fflush(stdout);
  boost::asio::signal_set signals(server.get_io_service(), SIGTERM, SIGINT);
  signals.async_wait(
      [&](const boost::system::error_code&, int) { server.get_io_service().stop(); });
  // stdin EOF (the parent went away) ends the server as SIGTERM does.
  std::thread([&server] {
    char b[256];
    while (::read(0, b, sizeof b) > 0) {
    }
    server.get_io_service().stop();
  }).detach();
  server.run();
  std::_Exit(0);
}
