#include "qzvWebSocket_Client_Threads.h"

#include <mutex>
#include <utility>

namespace qzv {

TClientThread::TClientThread(TRunner aRunner, TClientThreadAction aAction, std::string aURL)
    : TqzvIdThread(false), FRunner(std::move(aRunner)), FAction(aAction), FURL(std::move(aURL)) {
  SetDebugName("TClientThread");
}

TClientThread::~TClientThread() {
  TerminateAndWaitFor();
}

void TClientThread::Run() {
  if (!FRunner) return;
  try {
    FRunner(FAction, FURL);
  } catch (...) {
    // Nothing escapes a helper thread; the client reports its own failures.
  }
}

void TqzvWSClientThreads::Spawn(TClientThreadAction aAction, const std::string& aURL) {
  // Ended helpers are freed outside the lock (their join returns at once).
  std::vector<std::unique_ptr<TClientThread>> done;
  std::lock_guard l(FLock);
  for (auto& t : FThreads)
    if (t && t->Finished()) done.push_back(std::move(t));
  std::erase(FThreads, nullptr);
  if (FClosed) return;
  auto t = std::make_unique<TClientThread>(FRunner, aAction, aURL);
  t->Start();
  FThreads.push_back(std::move(t));
}

void TqzvWSClientThreads::Close() {
  std::vector<std::unique_ptr<TClientThread>> all;
  {
    std::lock_guard l(FLock);
    FClosed = true;
    all.swap(FThreads);
  }
  for (auto& t : all) t->WaitFor();
}

size_t TqzvWSClientThreads::Count() {
  std::lock_guard l(FLock);
  return FThreads.size();
}

}  // namespace qzv
