// The page-side runtime: window.vestrel.bindings (the app's operations, each returning a
// promise) and window.vestrel.events (the shell's events). Calls travel through the IPC
// bridge script (/__vestrel/ipc.js); without it they reject at once.
// Loading this script again changes nothing: listeners and bindings stay as they are.
(function () {
  'use strict';
  var root = window.vestrel;
  if (!root || typeof root !== 'object') {
    root = {};
    Object.defineProperty(window, 'vestrel', {value: root, enumerable: true});
  }
  if (root.__runtime) return;
  Object.defineProperty(root, '__runtime', {value: true});

  // Filled in by the shell when it serves this file.
  var names = /*@bindings@*/[];

  function call(name, args) {
    var transport = root.__ipc;
    if (typeof transport !== 'function') {
      return Promise.reject(name + ': the IPC bridge script is not loaded');
    }
    return transport(name, args);
  }

  var bindings = root.bindings || Object.create(null);
  names.forEach(function (name) {
    var parts = name.split('.');
    var node = bindings;
    for (var i = 0; i < parts.length - 1; i++) {
      if (!Object.prototype.hasOwnProperty.call(node, parts[i])) node[parts[i]] = Object.create(null);
      node = node[parts[i]];
    }
    node[parts[parts.length - 1]] = function () {
      return call(name, Array.prototype.slice.call(arguments));
    };
  });
  if (!root.bindings) Object.defineProperty(root, 'bindings', {value: bindings, enumerable: true});

  var listeners = new Map();

  function off(name, listener) {
    var list = listeners.get(name);
    if (!list) return;
    var at = list.indexOf(listener);
    if (at >= 0) list.splice(at, 1);
    if (!list.length) listeners.delete(name);
  }

  var events = {
    // Calls listener(...data) for every event of this name; returns the unsubscribe function.
    on: function (name, listener) {
      if (typeof listener !== 'function') throw new TypeError('vestrel.events.on: listener must be a function');
      name = String(name);
      if (!listeners.has(name)) listeners.set(name, []);
      listeners.get(name).push(listener);
      return function () { off(name, listener); };
    },
    off: function (name, listener) { off(String(name), listener); }
  };
  Object.freeze(events);
  Object.defineProperty(root, 'events', {value: events, enumerable: true});

  // The shell's way in: every listener of name gets the data values as its arguments. A
  // listener that throws is reported like an uncaught error and does not stop the others.
  Object.defineProperty(root, '__emit', {
    value: function (name, data) {
      var list = listeners.get(name);
      if (!list) return;
      list.slice().forEach(function (listener) {
        try {
          listener.apply(null, data);
        } catch (e) {
          setTimeout(function () { throw e; });
        }
      });
    }
  });
})();
