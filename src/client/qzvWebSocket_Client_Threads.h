// The client's helper threads: a connect, a disconnect or a redirect that must not run on the
// thread asking for it (the read thread, a timer tick holding the connection-use lock, a
// disconnect in progress) runs on a one-shot TClientThread instead. TqzvWSClientThreads owns
// them: it starts them, reaps those that ended, and joins the rest when its owner ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qzvBase_Classes.h"
#include "qzvThreadSafety.h"

namespace qzv {

// What a helper thread does.
enum class TClientThreadAction : uint8_t {
  ctaConnect,     // Active := true
  ctaDisconnect,  // Active := false
  ctaRedirect,    // disconnect, take the new URL, connect
};

// One helper: runs its action once through the owner's runner, then ends.
class TClientThread : public TqzvIdThread {
 public:
  // The runner performs the action (the client's, under its main lock); it must not throw.
  using TRunner = std::function<void(TClientThreadAction aAction, const std::string& aURL)>;

  TClientThread(TRunner aRunner, TClientThreadAction aAction, std::string aURL = {});
  ~TClientThread() override;

  TClientThreadAction Action() const { return FAction; }

 protected:
  void Run() override;

 private:
  const TRunner FRunner;
  const TClientThreadAction FAction;
  const std::string FURL;  // the redirect's target
};

// The helper threads of one client. Spawn from any thread (a helper included); Close from the
// owner's end only, never from a helper. FLock is a leaf lock: no thread is joined under it.
class TqzvWSClientThreads {
 public:
  explicit TqzvWSClientThreads(TClientThread::TRunner aRunner) : FRunner(std::move(aRunner)) {}
  TqzvWSClientThreads(const TqzvWSClientThreads&) = delete;
  TqzvWSClientThreads& operator=(const TqzvWSClientThreads&) = delete;
  // Joins what is left (Close).
  ~TqzvWSClientThreads() { Close(); }

  // Starts a helper for aAction; nothing once closed. Helpers that ended are reaped here.
  void Spawn(TClientThreadAction aAction, const std::string& aURL = {});
  // No helper starts from now on; every helper started is joined. Safe to call again.
  void Close();
  // How many helpers are held (running, or ended and not reaped yet).
  size_t Count();

 private:
  const TClientThread::TRunner FRunner;
  TqzvMutex FLock;
  bool FClosed QZV_GUARDED_BY(FLock) = false;
  std::vector<std::unique_ptr<TClientThread>> FThreads QZV_GUARDED_BY(FLock);
};

}  // namespace qzv
