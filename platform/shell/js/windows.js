// Runs before any page script in every frame of our origin. The app has one window: a page
// of ours that opens a page of ours in a new window (window.open, a link with
// target="_blank") gets it in the window itself, as a navigation of its top document, so
// the request is the page's own (Sec-Fetch-Site: same-origin). window.open then returns
// null, as for a window the browser did not open. Other origins' pages open as the shell
// decides (a link the user clicked goes to the default browser). Loading this script again
// changes nothing.
(function () {
  'use strict';
  if (!firstRun('__perchWindows')) return;

  function ours(url) {
    try {
      return new URL(url, document.baseURI).origin === location.origin;
    } catch (e) {
      return false;
    }
  }

  document.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0) return;
    var a = event.target instanceof Element ? event.target.closest('a[href]') : null;
    if (!a || a.hasAttribute('download') || !ours(a.href)) return;
    if ((a.getAttribute('target') || '').toLowerCase() !== '_blank') return;
    event.preventDefault();
    window.top.location.assign(a.href);
  });
  var nativeWindowOpen = window.open;
  window.open = function open(url) {
    if (url !== undefined && url !== '' && ours(String(url))) {
      window.top.location.assign(new URL(String(url), document.baseURI).href);
      return null;
    }
    return nativeWindowOpen.apply(this, arguments);
  };
})();
