// The desktop shell's `window.__vantor` for end-to-end tests: commands and events go to the real
// back end (tests/tools/vh-serve) over a WebSocket to the page's own origin; native message
// dialogs answer from a scripted list, as in the mock. Plain script (no imports) so it can be
// injected into the page before its own scripts.
//
// config: { dialogAnswers: [label, ...]  (answers of message dialogs, in order),
//           replyPatches: { command: {member: value, ...} } }  (laid over that command's object
//           replies, for what this back end cannot be made to report, such as another platform)
// window.__vantorLive: calls (command, args, at, and once settled `error`: null or the rejection),
// events (event, payload), dialogs (text, options), answerDialogs(labels), listenerCount(event).
/* exported installVantorLive -- called by the script injected after this one */
function installVantorLive(config) {
  'use strict';
  config = config || {};
  var NO_SHELL = 'Vantor Host is not connected to its background app.';
  var answers = (config.dialogAnswers || []).slice();
  var patches = config.replyPatches || {};
  var calls = [];
  var events = [];
  var dialogs = [];
  var listeners = {};
  var pending = {};
  var waiting = [];
  var nextId = 1;
  var clone = function (value) {
    return value === undefined ? null : JSON.parse(JSON.stringify(value));
  };

  var socket = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/');
  socket.onopen = function () {
    waiting.splice(0).forEach(function (text) {
      socket.send(text);
    });
  };
  socket.onmessage = function (message) {
    var data = JSON.parse(message.data);
    if (typeof data.id === 'number') {
      var call = pending[data.id];
      delete pending[data.id];
      if (!call) return;
      if (data.reply && data.reply.ok) call.resolve(data.reply.value);
      else call.reject(data.reply ? data.reply.error : 'malformed reply');
      return;
    }
    if (typeof data.event !== 'string') return;
    events.push({ event: data.event, payload: clone(data.payload) });
    (listeners[data.event] || []).slice().forEach(function (handler) {
      try {
        handler({ event: data.event, payload: clone(data.payload) });
      } catch (error) {
        setTimeout(function () {
          throw error;
        });
      }
    });
  };
  socket.onclose = function () {
    Object.keys(pending).forEach(function (id) {
      pending[id].reject(NO_SHELL);
      delete pending[id];
    });
  };

  var post = function (message) {
    return new Promise(function (resolve, reject) {
      if (socket.readyState > 1) return reject(NO_SHELL);
      var id = nextId++;
      pending[id] = { resolve: resolve, reject: reject };
      var text = JSON.stringify({ id: id, message: message });
      if (socket.readyState === 1) socket.send(text);
      else waiting.push(text);
    });
  };

  window.__vantorLive = {
    calls: calls,
    events: events,
    dialogs: dialogs,
    answerDialogs: function (labels) {
      answers.push.apply(answers, labels);
    },
    listenerCount: function (event) {
      return (listeners[event] || []).length;
    },
  };
  window.__vantor = Object.freeze({
    invoke: function (command, args) {
      var entry = { command: command, args: clone(args), at: Date.now() };
      calls.push(entry);
      var answer = post({ kind: 'invoke', command: String(command), args: args === undefined ? {} : args }).then(function (value) {
        var patch = patches[command];
        return patch && value && typeof value === 'object' && !Array.isArray(value) ? Object.assign({}, value, patch) : value;
      });
      answer.then(
        function () {
          entry.error = null;
        },
        function (error) {
          entry.error = error;
        },
      );
      return answer;
    },
    listen: function (event, handler) {
      (listeners[event] = listeners[event] || []).push(handler);
      return Promise.resolve(function () {
        var list = listeners[event] || [];
        var at = list.indexOf(handler);
        if (at >= 0) list.splice(at, 1);
      });
    },
    message: function (text, options) {
      dialogs.push({ text: text, options: clone(options) });
      if (answers.length === 0) return Promise.reject('no scripted dialog answer');
      return Promise.resolve(answers.shift());
    },
    appVersion: function () {
      return post({ kind: 'appVersion' });
    },
  });
}
