// Wires a WebSocket client's events to a recorder (anything with Add(std::string)) as short
// lines: "connect", "disconnect:<code>", "message:<text>", "error:<text>", "exception:<text>".
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "qzvWebSocket_Client.h"

namespace qzv::test {

template <class Recorder>
void WireClient(TqzvWSClient& c, Recorder& r) {
  c.OnConnect = [&r](TqzvWSConnection*) { r.Add("connect"); };
  c.OnDisconnect = [&r](TqzvWSConnection*, int32_t code) {
    r.Add("disconnect:" + std::to_string(code));
  };
  c.OnMessage = [&r](TqzvWSConnection*, const std::string& t) { r.Add("message:" + t); };
  c.OnError = [&r](TqzvWSConnection*, const std::string& e) { r.Add("error:" + e); };
  c.OnException = [&r](TqzvWSConnection*, const std::exception& e) {
    r.Add(std::string("exception:") + e.what());
  };
}

}  // namespace qzv::test
