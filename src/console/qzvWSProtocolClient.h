// The base of the console front ends for subprotocol clients (such as the STOMP front end): the
// WebSocket commands and events of TqzvCommandLog_WSClient, unchanged.
#pragma once

#include "qzvWSClient.h"

namespace qzv {

class TqzvCommandLog_WSProtocolClient : public TqzvCommandLog_WSClient {};

}  // namespace qzv
