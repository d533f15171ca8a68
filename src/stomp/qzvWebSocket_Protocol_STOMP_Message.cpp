// TqzvWSSTOMPMessage is header-only; this unit keeps the file pair of the layout.
#include "qzvWebSocket_Protocol_STOMP_Message.h"
