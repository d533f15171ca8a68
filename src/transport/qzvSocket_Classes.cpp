/*
 * Out-of-line members of the connection base whose state is guarded by FCS: the GUID made on first
 * read, the last exception and the cached addresses.
 */
#include "qzvSocket_Classes.h"

#include "qzvBase_Helpers.h"

namespace qzv {

std::string TqzvSocketConnection_Base::Guid() {
  std::lock_guard guard(FCS);
  // The check and the assignment both happen under FCS, so threads racing on the first read all
  // get the same text.
  if (FGuid.empty()) FGuid = NewGuidText();
  return FGuid;
}

std::exception_ptr TqzvSocketConnection_Base::RawException() const {
  std::lock_guard guard(FCS);
  return FRawException;
}

void TqzvSocketConnection_Base::SetRawException(std::exception_ptr e) {
  std::lock_guard guard(FCS);
  FRawException = std::move(e);
}

void TqzvSocketConnection_Base::SetAddresses(const std::string& ip, int32_t port,
                                             const std::string& localIP, int32_t localPort,
                                             TwsIPVersion version) {
  std::lock_guard guard(FCS);
  FIP = ip;
  FPort = port;
  FLocalIP = localIP;
  FLocalPort = localPort;
  FIPVersion = version;
}

}  // namespace qzv
