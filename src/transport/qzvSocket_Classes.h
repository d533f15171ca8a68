// Transport-level base classes shared by every connection and socket component of the stack:
// identity, byte counters and locks of one connection; the locks and notify mode of a socket
// component; the plain option groups for keep-alive, traffic log file, throttle and watchdog.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>

#include "qzvBase_Classes.h"
#include "qzvWebSocket_Classes_SyncObjs.h"

namespace qzv {

// How a connection reads and writes. Wire/ordinal values are fixed: 0 to 10.
enum class TwsTransport : uint8_t {
  trpUndefined = 0,
  trpRFC6455 = 1,
  trpHixie76 = 2,
  trpFlash = 3,
  trpSSE = 4,
  trpTCP = 5,
  trpHTTP = 6,
  trpRFC8441 = 7,
  trpHTTP2 = 8,
  trpUDP = 9,
  trpQUIC = 10,
};

enum class TwsIPVersion : uint8_t { ipV4, ipV6 };

// Number of independent locks in FCSArray, selected by index 0..5.
inline constexpr int kCSArraySize = 6;

// ---------------------------------------------------------------------------------------------
// One peer connection: identity, counters, addresses, locks. The WebSocket connection derives
// from it (through TqzvTCPConnection_Base). The address getters are virtual: a connection bound
// to a socket reads them from the socket once and keeps them.
// Threads: any thread may read; the counters are atomic; FGuid is made once under FCS.
class TqzvSocketConnection_Base {
 public:
  TqzvSocketConnection_Base() = default;
  TqzvSocketConnection_Base(const TqzvSocketConnection_Base&) = delete;
  TqzvSocketConnection_Base& operator=(const TqzvSocketConnection_Base&) = delete;
  virtual ~TqzvSocketConnection_Base() = default;

  // The main lock and the six further locks (recursive).
  virtual void DoEnterCS() { FCS.Acquire(); }
  virtual void DoEnterCS(int index) { FCSArray.at(static_cast<size_t>(index)).Acquire(); }
  virtual void DoLeaveCS() { FCS.Release(); }
  virtual void DoLeaveCS(int index) { FCSArray.at(static_cast<size_t>(index)).Release(); }

  // NewGuidText, made on first read and kept.
  virtual std::string Guid();
  virtual std::string IP() { return Locked(FIP); }
  virtual std::string LocalIP() { return Locked(FLocalIP); }
  virtual int32_t LocalPort() { return FLocalPort.load(); }
  virtual int32_t Port() { return FPort.load(); }
  virtual TwsIPVersion IPVersion() { return FIPVersion.load(); }

  int64_t RecBytes() const { return FRecBytes.load(); }
  int64_t SendBytes() const { return FSendBytes.load(); }
  void AddRecBytes(int64_t n) { FRecBytes.fetch_add(n); }
  void AddSendBytes(int64_t n) { FSendBytes.fetch_add(n); }

  bool IsInternal() const { return FIsInternal.load(); }
  void SetIsInternal(bool value) { FIsInternal = value; }
  TwsTransport Transport() const { return FTransport.load(); }
  void SetTransport(TwsTransport value) { FTransport = value; }
  bool Freed() const { return FFreed.load(); }
  void SetFreed(bool value) { FFreed = value; }
  // Not used by the WebSocket classes, which keep their own flag.
  bool Disconnected() const { return FDisconnected.load(); }

  // The last exception of an exception event (null when none).
  std::exception_ptr RawException() const;
  void SetRawException(std::exception_ptr e);

  // Application object; not owned, the application keeps it alive.
  void* Data() const { return FData.load(); }
  void SetData(void* value) { FData = value; }

  // Sets the cached addresses (a connection bound to a socket calls it once).
  void SetAddresses(const std::string& ip, int32_t port, const std::string& localIP,
                    int32_t localPort, TwsIPVersion version);

 protected:
  std::string Locked(const std::string& field) const {
    std::lock_guard guard(FCS);
    return field;
  }

  mutable TqzvCriticalSection FCS;
  std::array<TqzvCriticalSection, kCSArraySize> FCSArray;
  std::atomic<bool> FIsInternal{false};
  std::string FGuid;  // guarded by FCS
  std::atomic<int64_t> FRecBytes{0};
  std::atomic<int64_t> FSendBytes{0};
  std::string FIP;       // guarded by FCS
  std::string FLocalIP;  // guarded by FCS
  std::atomic<int32_t> FLocalPort{0};
  std::atomic<int32_t> FPort{0};
  std::atomic<TwsIPVersion> FIPVersion{TwsIPVersion::ipV4};
  std::atomic<TwsTransport> FTransport{TwsTransport::trpUndefined};
  std::atomic<bool> FDisconnected{false};
  std::exception_ptr FRawException;  // guarded by FCS
  std::atomic<void*> FData{nullptr};
  std::atomic<bool> FFreed{false};
};

// The name the socket level of a connection also goes by; it adds nothing.
using TqzvSocketConnection = TqzvSocketConnection_Base;

// ---------------------------------------------------------------------------------------------
// Base of the socket components (the WebSocket client and server): a main lock, six further
// locks, and the notify mode that decides on which thread events run.
class TqzvSocketComponent_Base : public TqzvComponent_Base {
 public:
  TqzvSocketComponent_Base() = default;

  virtual void DoEnterCS() { FCS.Acquire(); }
  virtual void DoEnterCS(int index) { FCSArray.at(static_cast<size_t>(index)).Acquire(); }
  virtual void DoLeaveCS() { FCS.Release(); }
  virtual void DoLeaveCS(int index) { FCSArray.at(static_cast<size_t>(index)).Release(); }
  // The locks live as long as the component.
  virtual bool AssignedCS() const { return true; }
  virtual bool AssignedCS(int index) const { return index >= 0 && index < kCSArraySize; }

  TwsNotifyEvent NotifyEvents() const { return FNotifyEvents.load(); }
  virtual void SetNotifyEvents(TwsNotifyEvent value) { FNotifyEvents = value; }

 protected:
  TqzvCriticalSection FCS;
  std::array<TqzvCriticalSection, kCSArraySize> FCSArray;
  std::atomic<TwsNotifyEvent> FNotifyEvents{TwsNotifyEvent::neNoSync};
};

// ---------------------------------------------------------------------------------------------
// Option groups: plain copyable values; a component's setter copies (the Assign of the model).

// TCP keep-alive. Time and Interval count milliseconds.
class TqzvSocketKeepAlive {
 public:
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool value) { FEnabled = value; }
  int32_t Time() const { return FTime; }
  void SetTime(int32_t value) { FTime = value; }
  int32_t Interval() const { return FInterval; }
  void SetInterval(int32_t value) { FInterval = value; }
  void Assign(const TqzvSocketKeepAlive& source) { *this = source; }

 private:
  bool FEnabled = false;
  int32_t FTime = 7200000;   // idleness before the first probe
  int32_t FInterval = 1000;  // between probes
};
class TqzvTCPKeepAlive : public TqzvSocketKeepAlive {};

// Traffic log file.
class TqzvSocketLogFile {
 public:
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool value) { FEnabled = value; }
  const std::string& FileName() const { return FFileName; }
  void SetFileName(const std::string& value) { FFileName = value; }
  void Assign(const TqzvSocketLogFile& source) { *this = source; }

 private:
  bool FEnabled = false;
  std::string FFileName;
};
class TqzvTCPLogFile : public TqzvSocketLogFile {};

// Bit-rate limit of both directions.
class TqzvSocketThrottle {
 public:
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool value) { FEnabled = value; }
  int32_t BitsPerSec() const { return FBitsPerSec; }
  void SetBitsPerSec(int32_t value) { FBitsPerSec = value; }
  void Assign(const TqzvSocketThrottle& source) { *this = source; }

 private:
  bool FEnabled = false;
  int32_t FBitsPerSec = 0;
};
class TqzvTCPThrottle : public TqzvSocketThrottle {};

// Reconnecting watchdog. Interval counts seconds; Attempts 0 = unlimited.
class TqzvTCPWatchDog_Options {
 public:
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool value) { FEnabled = value; }
  int32_t Interval() const { return FInterval; }
  void SetInterval(int32_t value) { FInterval = value; }
  int32_t Attempts() const { return FAttempts; }
  void SetAttempts(int32_t value) { FAttempts = value; }
  void Assign(const TqzvTCPWatchDog_Options& source) { *this = source; }

 private:
  bool FEnabled = false;
  int32_t FInterval = 60;
  int32_t FAttempts = 0;
};

}  // namespace qzv
