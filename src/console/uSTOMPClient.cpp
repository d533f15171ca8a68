#include "uSTOMPClient.h"

namespace qzv {

TqzvCommandLog_STOMP& STOMPCommandLog() {
  static TqzvCommandLog_STOMP instance;
  return instance;
}

}  // namespace qzv
