// This library's own client set up for a token server: the events a token test watches, and
// authentication by token only.
#pragma once

#include <exception>
#include <string>

#include "EventRecorder.h"
#include "qzvWebSocket_Client.h"

namespace qzv::test {

inline void RecordTokenClientEvents(TqzvWSClient& c, EventRecorder& r) {
  c.OnConnect = [&r](TqzvWSConnection*) { r.Add("connect"); };
  c.OnMessage = [&r](TqzvWSConnection*, const std::string& t) { r.Add("message:" + t); };
  c.OnException = [&r](TqzvWSConnection*, const std::exception& e) {
    r.Add(std::string("exception:") + e.what());
  };
}

inline TqzvWSAuthenticationClient_Options TokenAuth() {
  TqzvWSAuthenticationClient_Options a;
  a.SetEnabled(true);
  a.URL().SetEnabled(false);
  a.Token().SetEnabled(true);
  return a;
}

}  // namespace qzv::test
