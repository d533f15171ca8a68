// qzvWebSockets.js: a small browser client for the qzvWebSockets server that serves this file.
//
//   var ws = new qzvWebSocket();             // the serving server: ws{%ssl%}://{%host%}:{%port%}/
//   ws.on('open', function (protocol) { ws.send('hello'); });
//   ws.on('message', function (text) { ... });
//   ws.on('close', function (code, reason) { ... });
//   ws.on('error', function (event) { ... });
//   ws.open();
//
// new qzvWebSocket(url, protocols) connects elsewhere or offers subprotocols (a name or an array).
// Every event is also raised as a property handler (ws.onmessage = function (text) {...}).
// The transport is the browser's WebSocket; when the server also sends its fallback scripts in
// front of this one, a browser without WebSocket uses the server's event stream instead.
(function (root) {
  'use strict';

  var DEFAULT_URL = 'ws{%ssl%}://{%host%}:{%port%}/';
  var OPEN = 1;

  function qzvWebSocket(url, protocols) {
    if (!(this instanceof qzvWebSocket)) return new qzvWebSocket(url, protocols);
    this.url = url || DEFAULT_URL;
    this.protocols = protocols ? [].concat(protocols) : [];
    this.protocol = '';
    this.socket = null;
    this.listeners = {};
  }

  qzvWebSocket.defaultURL = DEFAULT_URL;

  // The constructor of the transport this browser can use, or null. The server's event stream
  // is the fallback whenever the server sent its script in front of this one, with or without
  // the transport-choosing script.
  qzvWebSocket.transport = function () {
    if (typeof root.qzvWebSocketsChooseTransport === 'function')
      return root.qzvWebSocketsChooseTransport();
    if (typeof root.WebSocket === 'function') return root.WebSocket;
    if (typeof root.EventSource === 'function' && typeof root.qzvEventSourceSocket === 'function')
      return root.qzvEventSourceSocket;
    return null;
  };

  qzvWebSocket.prototype.on = function (name, handler) {
    (this.listeners[name] = this.listeners[name] || []).push(handler);
    return this;
  };

  qzvWebSocket.prototype.off = function (name, handler) {
    var list = this.listeners[name] || [];
    var i = list.indexOf(handler);
    if (i >= 0) list.splice(i, 1);
    return this;
  };

  qzvWebSocket.prototype.emit = function (name) {
    var args = Array.prototype.slice.call(arguments, 1);
    var own = this['on' + name];
    if (typeof own === 'function') own.apply(this, args);
    var list = (this.listeners[name] || []).slice();
    for (var i = 0; i < list.length; i++) list[i].apply(this, args);
  };

  Object.defineProperty(qzvWebSocket.prototype, 'connected', {
    get: function () {
      return this.socket !== null && this.socket.readyState === OPEN;
    }
  });

  qzvWebSocket.prototype.open = function () {
    var Transport = qzvWebSocket.transport();
    if (!Transport) throw new Error('qzvWebSockets: this browser has no WebSocket and no fallback');
    if (this.socket) this.close();
    var self = this;
    var s = this.protocols.length ? new Transport(this.url, this.protocols) : new Transport(this.url);
    this.socket = s;
    s.onopen = function () {
      self.protocol = s.protocol || '';
      self.emit('open', self.protocol);
    };
    s.onmessage = function (e) {
      if (typeof e.data === 'string') self.emit('message', e.data);
      else self.emit('binary', e.data);
    };
    s.onerror = function (e) {
      self.emit('error', e);
    };
    s.onclose = function (e) {
      if (self.socket === s) self.socket = null;
      self.emit('close', e.code, e.reason || '');
    };
    return this;
  };

  // False when the connection is not open.
  qzvWebSocket.prototype.send = function (text) {
    if (!this.connected) return false;
    this.socket.send(String(text));
    return true;
  };

  qzvWebSocket.prototype.close = function (code, reason) {
    if (!this.socket) return;
    if (code === undefined) this.socket.close();
    else this.socket.close(code, reason || '');
  };

  root.qzvWebSocket = qzvWebSocket;
})(typeof globalThis !== 'undefined' ? globalThis : this);
