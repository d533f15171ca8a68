/*
 * Picks the transport a client connection starts with from its specifications, and returns the
 * request path through NormalizedParameters.
 */
#include "qzvWebSocket_Client_Options.h"

#include "qzvWebSocket_Classes.h"
#include "qzvWebSocket_Client_URL.h"

namespace qzv {

TwsTransport ClientTransport(const TqzvWSSpecifications& specifications) {
  // The checks run in priority order, so specifications that enable both RFC8441 and RFC6455 start
  // on trpRFC8441.
  if (specifications.RFC8441()) return TwsTransport::trpRFC8441;
  if (specifications.RFC6455()) return TwsTransport::trpRFC6455;
  if (specifications.Drafts().Hixie76()) return TwsTransport::trpHixie76;
  return TwsTransport::trpTCP;
}

std::string TqzvWSOptionsClient::Parameters() const {
  return NormalizedParameters(FParameters);
}

}  // namespace qzv
