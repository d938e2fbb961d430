// Runs before any page script in the top frame of the shell's origin: files dropped on the
// page from the file manager reach its drop handler as files, as a browser delivers them.
// The engine hands the page a drop event with the files' addresses but no File (and hides
// the addresses from the page); the shell, which reads the files off its UI thread, primes
// them here before the engine's drop, and the engine's drop is replaced, on its own target,
// by one that carries them. When the drop comes before the files are read, the shell says
// so first (expect): the engine's drop is held until the files come (prime), or until the
// shell says they could not be read (settle), which hands the page a drop without files, as
// the engine's own would have been. A drop with files of its own goes on untouched. Where the
// files lie is never given to the page, as a browser gives only their names.
// Frames inside the page never get the files: their events are not seen here.
(function () {
  'use strict';
  var ENTRY = /*@dropEntry@*/'';
  if (window[ENTRY]) return;
  var pending = null;  // {files, until}: read before the drop
  var expected = 0;    // until when an engine's drop is to be held for files on their way
  var held = null;     // {target, init, timer}: the engine's drop, waiting for its files
  // The engine's drop comes right after the prime; one that never came (the page's process
  // was busy elsewhere) lapses rather than wait for an unrelated drop. A held drop waits at
  // most HOLD_MS for its files (64 MB from a slow disk).
  var LAPSE_MS = 2000;
  var HOLD_MS = 10000;

  function toFiles(files) {
    return files.map(function (f) { return new File([decodeBase64(f.data)], f.name, {type: f.type}); });
  }
  function deliver(target, init, files) {
    // Files only, as a browser gives them: where they lie on the disk is not the page's.
    var carried = new DataTransfer();
    files.forEach(function (f) { carried.items.add(f); });
    init.dataTransfer = carried;
    target.dispatchEvent(new DragEvent('drop', init));
  }
  function release(files) {
    var h = held;
    held = null;
    if (!h) return;
    clearTimeout(h.timer);
    deliver(h.target, h.init, files);
  }
  window.addEventListener('drop', function (e) {
    if (!e.isTrusted) return;
    var primed = pending, expecting = Date.now() <= expected;
    pending = null;
    expected = 0;
    var fresh = primed && Date.now() <= primed.until;
    if (!fresh && !expecting) return;
    var data = e.dataTransfer;
    if (!data || (data.files && data.files.length)) return;
    if (data.types.indexOf('text/uri-list') < 0) return;
    e.stopImmediatePropagation();
    e.preventDefault();
    var init = {
      bubbles: true, cancelable: true, composed: true,
      clientX: e.clientX, clientY: e.clientY, screenX: e.screenX, screenY: e.screenY,
      ctrlKey: e.ctrlKey, shiftKey: e.shiftKey, altKey: e.altKey, metaKey: e.metaKey,
      button: e.button, buttons: e.buttons,
    };
    if (fresh) return deliver(e.target, init, primed.files);
    release([]);
    held = {target: e.target, init: init, timer: setTimeout(release, HOLD_MS, [])};
  }, true);

  Object.defineProperty(window, ENTRY, {value: Object.freeze({
    // The files of a drag of local files, before the engine's drop, or for the held one.
    prime: function (files) {
      if (held) return release(toFiles(files));
      pending = {files: toFiles(files), until: Date.now() + LAPSE_MS};
    },
    // Just before the engine's drop, when its files are still being read.
    expect: function () {
      expected = Date.now() + LAPSE_MS;
    },
    // The files of the held drop could not be read.
    settle: function () {
      release([]);
    },
  })});
})();
