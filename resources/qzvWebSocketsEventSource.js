// qzvWebSocketsEventSource.js: a WebSocket-like connection over the server's event stream, for
// browsers without WebSocket. The stream's first event carries the connection's GUID; text
// goes back to the server as a POST to /qzv/xhr/<GUID> and arrives there as a message of this
// connection. Every later event of the stream is a message from the server.
//
//   var s = new qzvEventSourceSocket('ws://host:port/', ['chat']);
//   s.onopen, s.onmessage({data}), s.onclose({code, reason}), s.onerror(event); s.send(text); s.close()
(function (root) {
  'use strict';

  var CONNECTING = 0, OPEN = 1, CLOSING = 2, CLOSED = 3;

  // ws://host:port/path -> http://host:port/path (wss -> https).
  function httpURL(url) {
    return String(url).replace(/^ws(s?):\/\//i, 'http$1://');
  }

  function origin(url) {
    var m = /^(https?:\/\/[^\/?#]*)/i.exec(url);
    return m ? m[1] : '';
  }

  function post(url, text, done) {
    if (typeof root.XMLHttpRequest === 'function') {
      var xhr = new root.XMLHttpRequest();
      xhr.open('POST', url, true);
      xhr.setRequestHeader('Content-Type', 'text/plain; charset=utf-8');
      xhr.onload = function () {
        done(xhr.status === 200);
      };
      xhr.onerror = function () {
        done(false);
      };
      xhr.send(text);
    } else {
      root.fetch(url, {
        method: 'POST',
        headers: { 'Content-Type': 'text/plain; charset=utf-8' },
        body: text
      }).then(function (r) {
        done(r.status === 200);
      }, function () {
        done(false);
      });
    }
  }

  function qzvEventSourceSocket(url, protocols) {
    var self = this;
    this.url = url;
    this.protocol = '';
    this.readyState = CONNECTING;
    this.guid = '';
    var target = httpURL(url);
    // The server takes the first of its subprotocols that the stream's URL names.
    protocols = protocols ? [].concat(protocols) : [];
    if (protocols.length)
      target += (target.indexOf('?') < 0 ? '?' : '&') + 'protocol=' + encodeURIComponent(protocols[0]);
    this.postBase = origin(target) + '/qzv/xhr/';
    this.source = new root.EventSource(target);
    this.source.onmessage = function (e) {
      if (self.readyState === CONNECTING) {
        self.guid = e.data;
        self.protocol = protocols.length ? protocols[0] : '';
        self.readyState = OPEN;
        if (self.onopen) self.onopen({ type: 'open' });
      } else if (self.readyState === OPEN && self.onmessage) {
        self.onmessage({ type: 'message', data: e.data });
      }
    };
    // The stream reconnecting would make a new connection with a new GUID: this one ends here.
    this.source.onerror = function (e) {
      if (self.readyState === CLOSED) return;
      if (self.onerror) self.onerror(e);
      self.finish(1006, '');
    };
  }

  qzvEventSourceSocket.prototype.finish = function (code, reason) {
    if (this.readyState === CLOSED) return;
    this.readyState = CLOSED;
    this.source.close();
    if (this.onclose) this.onclose({ type: 'close', code: code, reason: reason });
  };

  qzvEventSourceSocket.prototype.send = function (text) {
    if (this.readyState !== OPEN) throw new Error('qzvEventSourceSocket: not open');
    var self = this;
    post(this.postBase + this.guid, String(text), function (ok) {
      if (!ok && self.readyState === OPEN) {
        if (self.onerror) self.onerror({ type: 'error' });
        self.finish(1006, 'post failed');
      }
    });
  };

  qzvEventSourceSocket.prototype.close = function (code, reason) {
    this.readyState = CLOSING;
    this.finish(code || 1000, reason || '');
  };

  root.qzvEventSourceSocket = qzvEventSourceSocket;
})(typeof globalThis !== 'undefined' ? globalThis : this);
