// The IPC bridge's shell half. The shell injects it before any page script, only into the
// top frame and only on its own origin, in a script world of its own: page scripts share the
// DOM with it but none of its variables, and only this world can post to the shell's
// message channel. It accepts the page half's call events and answers with reply events;
// call and reply travel as JSON text.
(function () {
  'use strict';
  if (!firstRun('__perchBridge')) return;
  var channel = shellChannel();
  if (!channel) return;
  var CALL = /*@callEvent@*/'';
  var REPLY = /*@replyEvent@*/'';

  function reply(text) {
    document.dispatchEvent(new CustomEvent(REPLY, {detail: text}));
  }

  document.addEventListener(CALL, function (e) {
    if (typeof e.detail !== 'string') return;
    var id;
    try {
      id = JSON.parse(e.detail).id;
    } catch (err) {
      return;
    }
    e.preventDefault();
    channel.postMessage(e.detail).then(reply, function (err) {
      reply(JSON.stringify({id: id, ok: false, error: String(err && err.message || err)}));
    });
  });
})();
