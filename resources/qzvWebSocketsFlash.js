// qzvWebSocketsFlash.js: picks the transport of qzvWebSockets.js for browsers that lack one.
// The order: the browser's own WebSocket, else the server's event stream (the EventSource
// fallback script, which the server sends in front of this one when it offers that fallback).
// There is no Flash bridge: a browser with neither gets no transport, and opening says so.
(function (root) {
  'use strict';

  root.qzvWebSocketsChooseTransport = function () {
    if (typeof root.WebSocket === 'function') return root.WebSocket;
    if (typeof root.EventSource === 'function' && typeof root.qzvEventSourceSocket === 'function')
      return root.qzvEventSourceSocket;
    return null;
  };
})(typeof globalThis !== 'undefined' ? globalThis : this);
