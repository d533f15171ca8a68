#include "qzvWebSocket_Client_Options.h"

#include "qzvWebSocket_Client_URL.h"

namespace qzv {

std::string TqzvWSOptionsClient::Parameters() const { return NormalizedParameters(FParameters); }

}  // namespace qzv
