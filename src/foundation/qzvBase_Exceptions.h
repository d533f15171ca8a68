// The error classes of the stack. Every error that the console may print carries a stable
// class name: the console prints "ClassName: message" for an error that reaches its loop.
#pragma once

#include <stdexcept>
#include <string>

namespace qzv {

// Base of the ordinary error class family. Catch this to catch every error of the stack.
class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
  virtual const char* ClassName() const noexcept { return "Exception"; }
  std::string Message() const { return what(); }
};

#define QZV_DECLARE_EXCEPTION(Name, Base)                             \
  class Name : public Base {                                          \
   public:                                                            \
    explicit Name(const std::string& message) : Base(message) {}      \
    const char* ClassName() const noexcept override { return #Name; } \
  }

// The library's own error; its messages are the fixed texts of qzvWebSocket_Messages.h.
QZV_DECLARE_EXCEPTION(TqzvWSException, Exception);
// A text that does not convert to the wanted type (e.g. a port number).
QZV_DECLARE_EXCEPTION(EConvertError, Exception);
// Compression: a zlib failure ("ZLib Error (%d)") or a received compressed stream that cannot be
// inflated; a message that would inflate beyond the connection's maximum size.
QZV_DECLARE_EXCEPTION(EqzvZLibError, TqzvWSException);
QZV_DECLARE_EXCEPTION(EqzvInflateTooBig, TqzvWSException);
// A list that refuses a duplicate, an index out of range.
QZV_DECLARE_EXCEPTION(EListError, Exception);

// Transport errors. The silent class marks a peer that closed the connection cleanly: readers
// treat it as the end of the connection, not as a failure to report loudly.
QZV_DECLARE_EXCEPTION(EIdException, Exception);
QZV_DECLARE_EXCEPTION(EIdSilentException, EIdException);
QZV_DECLARE_EXCEPTION(EIdConnClosedGracefully, EIdSilentException);
// An operation on a socket this side has already closed.
QZV_DECLARE_EXCEPTION(EIdClosedSocket, EIdException);
// Any operating-system socket failure (resolve, connect, send, recv); the message says which.
QZV_DECLARE_EXCEPTION(EIdSocketError, EIdException);
QZV_DECLARE_EXCEPTION(EIdConnectTimeout, EIdSocketError);
QZV_DECLARE_EXCEPTION(EIdReadTimeout, EIdException);
// TLS negotiation and record errors.
QZV_DECLARE_EXCEPTION(EIdOSSLError, EIdException);
// Proxy negotiation errors.
QZV_DECLARE_EXCEPTION(EIdProxyError, EIdException);

}  // namespace qzv
