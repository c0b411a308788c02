// A scripted stand-in for the desktop shell's `window.__vantor`, for tests. Plain script (no
// imports) so it can be injected into a real page before its own scripts, and evaluated in jsdom.
//
// config: {
//   version: app version (default "0.2.330"),
//   replies: { command: reply } where reply is { value } | { error } | { hang: true }
//            | { sequence: [reply, ...] } (the last one repeats),
//   dialogAnswers: [label, ...]  (answers of message dialogs, in order),
//   scenario: options of scenario.js (injected before this script); the commands it knows answer
//             from its moving state, unless `replies` scripts them,
//   shapes: { command: shape } of the back end's description of its replies; a record member a
//           reply leaves out is written as the back end writes an empty one ("" 0 false null []),
//           as the back end writes every member of its records
// }
// window.__vantorMock: calls (command, args, at), dialogs (text, options), setReply(command, reply),
// emit(event, payload), listenerCount(event), answerDialogs(labels), scenario (its `state`).
/* exported installVantorMock -- called by the script injected after this one */
function installVantorMock(config) {
  'use strict';
  config = config || {};
  var replies = Object.assign({}, config.replies || {});
  var answers = (config.dialogAnswers || []).slice();
  var calls = [];
  var dialogs = [];
  var listeners = {};
  var clone = function (value) {
    return value === undefined ? null : JSON.parse(JSON.stringify(value));
  };
  var next = function (command) {
    var reply = replies[command];
    if (reply && reply.sequence) {
      var list = reply.sequence;
      return list.length > 1 ? list.shift() : list[0];
    }
    return reply;
  };
  var emit = function (event, payload) {
    (listeners[event] || []).slice().forEach(function (handler) {
      handler({ event: event, payload: payload === undefined ? null : clone(payload) });
    });
  };
  var shapes = config.shapes || {};
  var blank = function (shape) {
    if (shape === 'text') return '';
    if (shape === 'number') return 0;
    if (shape === 'boolean') return false;
    if (shape && shape.list) return [];
    if (shape && shape.map) return {};
    if (shape && shape.record) return complete(shape, {});
    return null;
  };
  // Members the reply has stay as they are, of whatever kind: only what it leaves out is added.
  var complete = function (shape, value) {
    if (!shape || typeof shape !== 'object' || value === null || typeof value !== 'object') return value;
    if (shape.nullable) return complete(shape.nullable, value);
    if (shape.list) {
      return Array.isArray(value)
        ? value.map(function (item) {
            return complete(shape.list, item);
          })
        : value;
    }
    if (!shape.record || Array.isArray(value)) return value;
    var out = {};
    Object.keys(shape.record).forEach(function (key) {
      out[key] = key in value ? complete(shape.record[key], value[key]) : blank(shape.record[key]);
    });
    Object.keys(value).forEach(function (key) {
      if (!(key in out)) out[key] = value[key];
    });
    return out;
  };
  var written = function (command, value) {
    return complete(shapes[command], value);
  };
  /* global createVantorScenario */
  var scenario = config.scenario ? createVantorScenario(config.scenario, emit) : null;
  window.__vantorMock = {
    calls: calls,
    scenario: scenario,
    dialogs: dialogs,
    setReply: function (command, reply) {
      replies[command] = reply;
    },
    emit: emit,
    listenerCount: function (event) {
      return (listeners[event] || []).length;
    },
    answerDialogs: function (labels) {
      answers.push.apply(answers, labels);
    },
  };
  window.__vantor = {
    invoke: function (command, args) {
      calls.push({ command: command, args: clone(args), at: Date.now() });
      var reply = next(command);
      if (!reply && scenario && scenario.handles(command)) {
        return scenario.invoke(command, clone(args)).then(function (value) {
          return written(command, value);
        });
      }
      if (!reply) return Promise.reject('no scripted reply for ' + command);
      if (reply.hang) return new Promise(function () {});
      if ('error' in reply) return Promise.reject(reply.error);
      return Promise.resolve(written(command, clone(reply.value)));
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
      return Promise.resolve(config.version || '0.2.330');
    },
  };
}
