// Runs before any page script in the top frame of the shell's origin: files dropped on the
// page from the file manager reach its drop handler as files, as a browser delivers them.
// The engine hands the page a drop event with the files' addresses but no File (and hides
// the addresses from the page); the shell, which can read the files, primes them here just
// before the engine's drop, and the engine's drop is replaced, on its own target, by one
// that carries them. A drop with files of its own goes on untouched. Where the files lie is
// never given to the page, as a browser gives only their names.
// Frames inside the page never get the files: their events are not seen here.
(function () {
  'use strict';
  if (window.__perchDrop) return;
  var pending = null;  // {files, until}
  // The engine's drop comes right after the prime; one that never came (the page's process
  // was busy elsewhere) lapses rather than wait for an unrelated drop.
  var LAPSE_MS = 2000;

  function decode(base64) {
    var text = atob(base64);
    var bytes = new Uint8Array(text.length);
    for (var i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    return bytes;
  }
  window.addEventListener('drop', function (e) {
    if (!pending || !e.isTrusted) return;
    var primed = pending;
    pending = null;
    if (Date.now() > primed.until) return;
    var data = e.dataTransfer;
    if (!data || (data.files && data.files.length)) return;
    if (data.types.indexOf('text/uri-list') < 0) return;
    e.stopImmediatePropagation();
    e.preventDefault();
    // Files only, as a browser gives them: where they lie on the disk is not the page's.
    var carried = new DataTransfer();
    primed.files.forEach(function (f) { carried.items.add(f); });
    e.target.dispatchEvent(new DragEvent('drop', {
      dataTransfer: carried, bubbles: true, cancelable: true, composed: true,
      clientX: e.clientX, clientY: e.clientY, screenX: e.screenX, screenY: e.screenY,
      ctrlKey: e.ctrlKey, shiftKey: e.shiftKey, altKey: e.altKey, metaKey: e.metaKey,
      button: e.button, buttons: e.buttons,
    }));
  }, true);

  Object.defineProperty(window, '__perchDrop', {value: Object.freeze({
    // Just before the engine's drop of local files.
    prime: function (files) {
      pending = {
        files: files.map(function (f) {
          return new File([decode(f.data)], f.name, {type: f.type});
        }),
        until: Date.now() + LAPSE_MS,
      };
    },
  })});
})();
