// The redirects a client follows: the server answers the opening handshake with a redirect, the
// decision (ResolveClientRedirect) turns its Location into the next URL, and a helper thread
// reconnects there (the read thread that met the answer cannot replace its own socket).
//
// TqzvWSClientRedirects owns the count of redirects followed one after another; it is atomic
// (the read thread counts, the connection's opening resets it), no lock.
#pragma once

#include <atomic>
#include <string>

#include "qzvWebSocket_Client_URL.h"

namespace qzv {

class TqzvWSClientRedirects {
 public:
  // The URL to follow aLocation to from `from`, counting it. Raises TqzvWSException "Redirect
  // to: " + location past kMaxClientRedirects in a row, for a TLS-to-plaintext location, or
  // for one that cannot be parsed; the handshake fails with it.
  std::string Next(const TqzvWSRedirectFrom& from, const std::string& aLocation) {
    return ResolveClientRedirect(from, aLocation, FFollowed.fetch_add(1));
  }
  // A connection opened: the next redirect is the first of a new row.
  void Reset() { FFollowed = 0; }
  int Followed() const { return FFollowed.load(); }

 private:
  std::atomic<int> FFollowed{0};
};

}  // namespace qzv
