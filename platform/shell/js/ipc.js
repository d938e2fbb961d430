// The IPC bridge's page half: carries calls of window.vestrel.bindings to the shell and
// their replies back. The other half lives in a script world of its own that the shell
// places only in the top frame of its own origin; page scripts cannot reach the shell past
// it. Each call is handed over as a cancelable DOM event: that half accepts it by
// cancelling the event, synchronously, so where it is absent (a frame, another origin) the
// call is rejected at once instead of waiting for a reply that never comes.
// Loading this script again changes nothing.
(function () {
  'use strict';
  var root = window.vestrel;
  if (!root || typeof root !== 'object') {
    root = {};
    Object.defineProperty(window, 'vestrel', {value: root, enumerable: true});
  }
  if (root.__ipc) return;

  // Filled in by the shell when it serves this file.
  var CALL = /*@callEvent@*/'';
  var REPLY = /*@replyEvent@*/'';
  var nextId = 1;
  var pending = new Map();

  document.addEventListener(REPLY, function (e) {
    var reply;
    try {
      reply = JSON.parse(e.detail);
    } catch (err) {
      return;
    }
    var waiter = pending.get(reply.id);
    if (!waiter) return;
    pending.delete(reply.id);
    if (reply.ok) {
      waiter.resolve(reply.value);
    } else {
      waiter.reject(String(reply.error));
    }
  });

  Object.defineProperty(root, '__ipc', {
    value: function (name, args) {
      return new Promise(function (resolve, reject) {
        var id = nextId++;
        var text;
        try {
          text = JSON.stringify({id: id, name: name, args: args});
        } catch (err) {
          reject(name + ': arguments are not JSON: ' + err.message);
          return;
        }
        pending.set(id, {resolve: resolve, reject: reject});
        var accepted = !document.dispatchEvent(new CustomEvent(CALL, {detail: text, cancelable: true}));
        if (!accepted) {
          pending.delete(id);
          reject(name + ': the app cannot be called from this frame');
        }
      });
    }
  });
})();
