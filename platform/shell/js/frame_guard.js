// Runs before any page script in every frame inside the window, whatever its origin: only
// the window's top-level document may ask for what needs the user's permission, and
// WebKit's requests do not say which frame asked. So a frame is refused here, at once and
// without a prompt, as a browser refuses a frame that its embedder did not delegate to.
(function () {
  'use strict';
  if (window.top === window) return;

  function refuse() {
    return Promise.reject(new DOMException('Not allowed in a frame', 'NotAllowedError'));
  }
  function pin(target, name, fn) {
    if (!target) return;
    try {
      Object.defineProperty(target, name, {value: fn, writable: false, configurable: false});
    } catch (e) {
      // Already pinned: by an earlier run of this script.
    }
  }

  if (window.Notification) {
    pin(window.Notification, 'requestPermission', function (callback) {
      if (typeof callback === 'function') setTimeout(callback, 0, 'denied');
      return Promise.resolve('denied');
    });
  }
  if (window.MediaDevices) {
    pin(window.MediaDevices.prototype, 'getUserMedia', refuse);
    pin(window.MediaDevices.prototype, 'getDisplayMedia', refuse);
  }
  if (window.Clipboard) {
    pin(window.Clipboard.prototype, 'read', refuse);
    pin(window.Clipboard.prototype, 'readText', refuse);
  }
  var legacy = Object.getPrototypeOf(navigator);
  ['getUserMedia', 'webkitGetUserMedia'].forEach(function (name) {
    if (name in navigator) {
      pin(legacy, name, function (constraints, ok, fail) {
        if (typeof fail === 'function') {
          setTimeout(fail, 0, new DOMException('Not allowed in a frame', 'NotAllowedError'));
        }
      });
    }
  });
})();
