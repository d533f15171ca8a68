/*
 * Drives an accepted connection's life through the driver's Begin, Pass and End. The thread back
 * end runs all three inside Execute, with the session on its stack, and keeps passing with waiting
 * on until Pass reports the end. The reactor back end runs Begin in Connected and leaves the
 * session on the context. Step then makes non-waiting passes and reports keep, due time and write
 * interest. Disconnected takes the session back and ends it.
 */
#include "qzvWebSocket_Server_Backend.h"

#include <chrono>

#include "qzvWebSocket_Server.h"

namespace qzv {

void TqzvWSServerBackend::Disconnected(platform::TcpContext& context) {
  // Ownership is taken before the context is cleared, so the session is deleted on return even if
  // End throws.
  std::unique_ptr<TqzvWSServerSession> s(SessionOf(context));
  context.SetData(nullptr);
  // A null session means Begin failed or nothing was stored, so End is not run.
  if (s) FDriver.End(context, *s);
}

TqzvWSServerSession* TqzvWSServerBackend::SessionOf(platform::TcpContext& context) {
  return static_cast<TqzvWSServerSession*>(context.Data());
}

void TqzvWSServerThreadBackend::Execute(platform::TcpContext& context) {
  TqzvWSServerSession s;
  if (!FDriver.Begin(context, s)) return;
  bool more = false;
  while (FDriver.Pass(context, s, /*wait=*/true, &more)) {
  }
  FDriver.End(context, s);
}

platform::ReactorStepResult TqzvWSServerThreadBackend::Step(platform::TcpContext&) {
  // No connection of this back end is stepped by the reactor.
  platform::ReactorStepResult r;
  r.keep = false;
  return r;
}

void TqzvWSServerReactorBackend::Connected(platform::TcpContext& context) {
  auto s = std::make_unique<TqzvWSServerSession>();
  // When Begin fails, the unique_ptr deletes the session and the context keeps no data, so Step
  // drops the connection.
  if (FDriver.Begin(context, *s)) context.SetData(s.release());
}

platform::ReactorStepResult TqzvWSServerReactorBackend::Step(platform::TcpContext& context) {
  using Clock = platform::ReactorStepResult::Clock;
  platform::ReactorStepResult r;
  TqzvWSServerSession* s = SessionOf(context);
  if (s == nullptr || !s->peer) {
    r.keep = false;
    return r;
  }
  // A bounded number of passes per turn, so that one busy peer does not hold a worker while
  // others wait; the rest is due at once.
  constexpr int kPassesPerTurn = 64;
  bool more = false;
  int passes = 0;
  // For example, with input still left after the 64th pass, more stays true and the step is made
  // due at once.
  do {
    if (!FDriver.Pass(context, *s, /*wait=*/false, &more)) {
      r.keep = false;
      return r;
    }
  } while (more && ++passes < kPassesPerTurn);
  if (more) r.due = Clock::now();
  if (platform::TcpSocket* b = context.Binding()) {
    Clock::time_point stallAt{};
    r.wantWrite = b->FlushQueue(&stallAt);
    // The earliest of these deadlines wins; a default time_point means none was set.
    if (stallAt != Clock::time_point{} && (r.due == Clock::time_point{} || stallAt < r.due))
      r.due = stallAt;
  }
  if (const int closeWait = s->conn->CloseWaitMs(); closeWait >= 0) {
    const auto at = Clock::now() + std::chrono::milliseconds(closeWait);
    if (r.due == Clock::time_point{} || at < r.due) r.due = at;
  }
  if (!more) context.Connection().ShrinkIdle();
  return r;
}

}  // namespace qzv
