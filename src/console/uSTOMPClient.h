// The program's command front end and its process-wide accessor. For now it has no commands
// of its own: every command is read into the command document and nothing more happens.
#pragma once

#include "qzvCommand.h"

namespace qzv {

class TqzvCommandLog_STOMP : public TqzvCommandLog {
 protected:
  void DoProcessJSON() override {}
};

// The program's single front end, created on the first call (any thread) and destroyed when
// the program ends.
TqzvCommandLog_STOMP& STOMPCommandLog();

}  // namespace qzv
