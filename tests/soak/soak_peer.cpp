// The soak run's publisher and consumer process (see SoakPeer.h).
#include "SoakPeer.h"

int main(int argc, char** argv) {
  return qzv::soak::RunSoakPeer(argc, argv);
}
