// Runs before any page script in every frame of the shell's origin: audio and video of our
// origin play. The engine's media player loads http(s), blob, data and file addresses only,
// never a custom scheme, so an element given an address of ours would fail at once with
// "source not supported". The file is fetched through the origin like any other request
// (with the session, through the cache) and the element gets it as a blob address instead.
// The whole file is read before it plays: right for the clips and voice answers a lesson
// carries, while a long film holds its size in memory as long as it is shown. An element
// marked preload="none" fetches nothing until it is played. The element's src still reads
// as the address the page gave.
(function () {
  'use strict';
  if (window.__perchMedia) return;
  Object.defineProperty(window, '__perchMedia', {value: true});

  function ours(url) {
    try {
      var u = new URL(url, document.baseURI);
      return u.protocol === 'vestrel:' && u.host === 'app';
    } catch (e) {
      return false;
    }
  }

  var mediaSrc = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, 'src');
  var sourceSrc = Object.getOwnPropertyDescriptor(HTMLSourceElement.prototype, 'src');
  var nativeSetAttribute = Element.prototype.setAttribute;
  var nativeRemoveAttribute = Element.prototype.removeAttribute;
  var nativePlay = HTMLMediaElement.prototype.play;
  // element -> {address, blob, waiting, failed}: the address of ours it was given.
  var given = new WeakMap();

  function descriptorOf(el) { return el instanceof HTMLSourceElement ? sourceSrc : mediaSrc; }
  function mediaOf(el) {
    if (el instanceof HTMLMediaElement) return el;
    return el.parentNode instanceof HTMLMediaElement ? el.parentNode : null;
  }

  function release(el) {
    var entry = given.get(el);
    if (entry && entry.blob) URL.revokeObjectURL(entry.blob);
    given.delete(el);
  }

  // The engine's player never counts a blob as enough to play through (it stays at "can
  // play"), so autoplay would never start: it starts here once the element can play, as the
  // engine itself would (its autoplay rules still decide, through play()).
  var autoplayArmed = new WeakSet();
  function autoplayFromMemory(media) {
    if (!media.autoplay || autoplayArmed.has(media)) return;
    autoplayArmed.add(media);
    media.addEventListener('canplay', function start() {
      media.removeEventListener('canplay', start);
      autoplayArmed.delete(media);
      if (media.autoplay && media.paused) nativePlay.call(media).catch(function () {});
    });
  }

  function fetchFor(el, entry) {
    entry.waiting = false;
    fetch(entry.address, {credentials: 'same-origin'}).then(function (r) {
      if (!r.ok) throw new Error('HTTP ' + r.status);
      return r.blob();
    }).then(function (b) {
      if (given.get(el) !== entry) return;  // given another address meanwhile
      entry.blob = URL.createObjectURL(b);
      var media = mediaOf(el);
      if (media) autoplayFromMemory(media);
      descriptorOf(el).set.call(el, entry.blob);
      // A source's new address is not looked at again unless its element starts over.
      if (el !== media && media && media.networkState === HTMLMediaElement.NETWORK_NO_SOURCE) {
        media.load();
      }
    }, function () {
      // What the file's address alone would have got: the element fails as a browser's
      // fails on a missing file. Marked, so that the address set here is not taken again.
      if (given.get(el) !== entry) return;
      entry.failed = true;
      descriptorOf(el).set.call(el, entry.address);
    });
  }

  function take(el, address) {
    release(el);
    var entry = {address: new URL(address, document.baseURI).href, blob: null, waiting: false,
                 failed: false};
    given.set(el, entry);
    nativeRemoveAttribute.call(el, 'src');
    var media = mediaOf(el);
    if (el !== media && media && el.type && media.canPlayType(el.type) === '') return;
    if (media && media.preload === 'none' && !media.autoplay && media.paused) {
      entry.waiting = true;
      return;
    }
    fetchFor(el, entry);
  }

  function setSrc(el, value) {
    var address = String(value);
    if (ours(address)) {
      take(el, address);
      return;
    }
    release(el);
    descriptorOf(el).set.call(el, address);
  }

  [[HTMLMediaElement.prototype, mediaSrc], [HTMLSourceElement.prototype, sourceSrc]].forEach(
      function (p) {
        Object.defineProperty(p[0], 'src', {
          configurable: true,
          enumerable: p[1].enumerable,
          get: function () {
            var entry = given.get(this);
            return entry ? entry.address : p[1].get.call(this);
          },
          set: function (value) { setSrc(this, value); },
        });
      });

  Element.prototype.setAttribute = function setAttribute(name, value) {
    if ((this instanceof HTMLMediaElement || this instanceof HTMLSourceElement) &&
        String(name).toLowerCase() === 'src') {
      setSrc(this, value);
      return;
    }
    return nativeSetAttribute.apply(this, arguments);
  };

  var NativeAudio = window.Audio;
  var Audio = function Audio(src) {
    var a = new NativeAudio();
    if (src !== undefined) a.src = src;
    return a;
  };
  Audio.prototype = NativeAudio.prototype;
  window.Audio = Audio;

  // What the parser and markup make: their addresses are set before any script could see
  // them, and the engine starts loading only in a later task.
  function look(el) {
    if (!(el instanceof HTMLMediaElement || el instanceof HTMLSourceElement)) return;
    var address = el.getAttribute('src');
    if (address === null || !ours(address)) return;
    var entry = given.get(el);
    if (entry && entry.failed && entry.address === new URL(address, document.baseURI).href) return;
    take(el, address);
  }
  function lookIn(node) {
    if (!(node instanceof Element)) return;
    look(node);
    var inside = node.querySelectorAll('video[src], audio[src], source[src]');
    for (var i = 0; i < inside.length; i++) look(inside[i]);
  }
  new MutationObserver(function (records) {
    records.forEach(function (r) {
      if (r.type === 'attributes') look(r.target);
      else r.addedNodes.forEach(lookIn);
    });
  }).observe(document, {childList: true, subtree: true, attributes: true, attributeFilter: ['src']});

  // An element that waited (preload="none") fetches once it is played, by a script (also
  // one that is in no document) or by its own controls.
  function played(media) {
    [media].concat(Array.prototype.slice.call(media.querySelectorAll('source'))).forEach(
        function (el) {
          var entry = given.get(el);
          if (entry && entry.waiting) fetchFor(el, entry);
        });
  }
  HTMLMediaElement.prototype.play = function play() {
    played(this);
    return nativePlay.apply(this, arguments);
  };
  document.addEventListener('play', function (e) {
    if (e.target instanceof HTMLMediaElement) played(e.target);
  }, true);
})();
