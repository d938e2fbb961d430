// Runs before any page script in every frame of the shell's origin and makes requests to
// that origin behave as in a browser:
// - File bodies. WebKit cannot hand Blob, File or FormData-with-file bodies to a custom
//   scheme (the UI process crashes reading them) and cannot even read FormData-with-file
//   bodies back in the page, so fetch() and XMLHttpRequest send the same bytes a browser
//   would, with the same Content-Type: a Blob's bytes, or FormData encoded here as
//   multipart/form-data.
// - Redirects. The shell follows them itself and names the final URL in a response header;
//   Response.url, Response.redirected and XMLHttpRequest.responseURL show it. fetch() with
//   redirect "manual" or "error" asks the shell not to follow.
// - Plain form uploads. A form that posts multipart/form-data to our origin is encoded here
//   and handed to the shell, which then submits it to the form's action as a navigation;
//   the page ends where the browser would have taken it.
// - Our own frames. The web view loads a document of our origin into a frame only through
//   the shell's frame path, where the frame proves its ancestors are ours; frames of our
//   pages that name an address of ours are sent that way, and so are links followed inside
//   such a frame.
// - Our own requests. Every request with a body is marked as made by a page of ours, which a
//   foreign page cannot fake; the shell refuses such requests without the mark unless Origin
//   or Referer shows our origin. sendBeacon goes through fetch() to get the mark.
// Loading this script again changes nothing.
(function () {
  'use strict';
  if (window.__perchCompat) return;
  Object.defineProperty(window, '__perchCompat', {value: true});

  var FINAL_URL = 'X-Vestrel-Url';
  var REDIRECT_MODE = 'X-Vestrel-Redirect';
  var PAGE = 'X-Vestrel-Page';
  var FORM_PATH = '/__vestrel/form';
  var FORM_ACTION = 'X-Vestrel-Form-Action';
  var encoder = new TextEncoder();

  function ours(url) {
    try {
      var u = new URL(url, document.baseURI);
      return u.protocol === 'vestrel:' && u.host === 'app';
    } catch (e) {
      return false;
    }
  }

  function holdsFile(body) {
    if (body instanceof Blob) return true;
    if (body instanceof FormData) {
      var found = false;
      body.forEach(function (v) { if (v instanceof Blob) found = true; });
      return found;
    }
    return false;
  }

  // The multipart/form-data encoding of the HTML standard: names and file names escape
  // line breaks and quotes, text values get CRLF line breaks.
  function crlf(s) { return s.replace(/\r\n|\r|\n/g, '\r\n'); }
  function quoted(s) { return s.replace(/\n/g, '%0A').replace(/\r/g, '%0D').replace(/"/g, '%22'); }

  function encodeForm(form) {
    var entries = [];
    form.forEach(function (value, name) { entries.push([name, value]); });
    return Promise.all(entries.map(function (e) {
      return e[1] instanceof Blob ? e[1].arrayBuffer() : null;
    })).then(function (files) {
      var boundary = '----PerchFormBoundary' + Math.random().toString(36).slice(2) +
          Math.random().toString(36).slice(2);
      var chunks = [];
      entries.forEach(function (e, i) {
        var head = '--' + boundary + '\r\nContent-Disposition: form-data; name="' +
            quoted(crlf(e[0])) + '"';
        if (files[i]) {
          head += '; filename="' + quoted(e[1].name === undefined ? 'blob' : e[1].name) +
              '"\r\nContent-Type: ' + (e[1].type || 'application/octet-stream') + '\r\n\r\n';
          chunks.push(encoder.encode(head), new Uint8Array(files[i]), encoder.encode('\r\n'));
        } else {
          chunks.push(encoder.encode(head + '\r\n\r\n' + crlf(e[1]) + '\r\n'));
        }
      });
      chunks.push(encoder.encode('--' + boundary + '--\r\n'));
      var size = chunks.reduce(function (n, c) { return n + c.length; }, 0);
      var bytes = new Uint8Array(size), at = 0;
      chunks.forEach(function (c) { bytes.set(c, at); at += c.length; });
      return {type: 'multipart/form-data; boundary=' + boundary, bytes: bytes.buffer};
    });
  }

  // The bytes and Content-Type a browser would send for a body that holds a file.
  function encodeBody(body) {
    if (body instanceof FormData) return encodeForm(body);
    return body.arrayBuffer().then(function (bytes) { return {type: body.type, bytes: bytes}; });
  }

  function isRedirect(status) {
    return status === 301 || status === 302 || status === 303 || status === 307 || status === 308;
  }

  function showFinalURL(response) {
    var url = response.headers.get(FINAL_URL);
    if (url) {
      Object.defineProperty(response, 'url', {value: url});
      Object.defineProperty(response, 'redirected', {value: true});
    }
    return response;
  }

  var nativeFetch = window.fetch;
  window.fetch = function fetch(input, init) {
    var request;
    try {
      request = new Request(input, init);
    } catch (e) {
      return nativeFetch.apply(this, arguments);  // let fetch report it the usual way
    }
    if (!ours(request.url)) return nativeFetch.apply(this, arguments);

    var hasBody = request.method !== 'GET' && request.method !== 'HEAD';
    var mode = request.redirect;
    var headers = new Headers(request.headers);
    if (hasBody) headers.set(PAGE, '1');
    if (mode !== 'follow') headers.set(REDIRECT_MODE, mode);
    var finish = function (response) {
      if (mode === 'error' && isRedirect(response.status)) {
        throw new TypeError('Load failed: redirect with redirect mode "error"');
      }
      return showFinalURL(response);
    };

    var source = init && init.body != null ? init.body : null;
    // FormData is always encoded here: its Content-Type names a boundary, and the one in the
    // headers copied above would not match a second encoding by fetch. A Request passed in
    // may carry any kind of body; it cannot be told from outside.
    var convert = hasBody &&
        (source ? source instanceof FormData || holdsFile(source) : input instanceof Request);
    if (!convert) return nativeFetch(input, Object.assign({}, init, {headers: headers})).then(finish);

    var typed = init && init.headers && new Headers(init.headers).has('Content-Type');
    var body = source ? encodeBody(source) : request.arrayBuffer().then(function (bytes) {
      return {type: null, bytes: bytes};
    });
    return body.then(function (encoded) {
      if (encoded.type && !typed) headers.set('Content-Type', encoded.type);
      return nativeFetch(request.url, {
        method: request.method,
        headers: headers,
        body: encoded.bytes,
        mode: request.mode,
        credentials: request.credentials,
        cache: request.cache,
        redirect: mode,
        referrer: request.referrer,
        referrerPolicy: request.referrerPolicy,
        integrity: request.integrity,
        keepalive: request.keepalive,
        signal: request.signal
      });
    }).then(finish);
  };

  var proto = XMLHttpRequest.prototype;
  var nativeOpen = proto.open;
  var nativeSend = proto.send;
  var nativeAbort = proto.abort;
  var nativeSetHeader = proto.setRequestHeader;
  var states = new WeakMap();

  proto.open = function open(method, url, async) {
    states.set(this, {
      method: String(method).toUpperCase(),
      url: String(url),
      async: arguments.length < 3 || !!async,
      typed: false
    });
    return nativeOpen.apply(this, arguments);
  };
  proto.setRequestHeader = function setRequestHeader(name, value) {
    var state = states.get(this);
    if (state && String(name).toLowerCase() === 'content-type') state.typed = true;
    return nativeSetHeader.apply(this, arguments);
  };
  proto.abort = function abort() {
    states.delete(this);
    return nativeAbort.apply(this, arguments);
  };
  proto.send = function send(body) {
    var state = states.get(this);
    if (!state || !ours(state.url)) return nativeSend.apply(this, arguments);
    if (state.method !== 'GET' && state.method !== 'HEAD') nativeSetHeader.call(this, PAGE, '1');
    if (!holdsFile(body)) return nativeSend.apply(this, arguments);
    if (!state.async) {
      throw new DOMException('A synchronous request cannot upload a file here', 'NotSupportedError');
    }
    var xhr = this;
    encodeBody(body).then(function (encoded) {
      // Reopened or aborted meanwhile: that request is gone.
      if (states.get(xhr) !== state || xhr.readyState !== XMLHttpRequest.OPENED) return;
      if (encoded.type && !state.typed) nativeSetHeader.call(xhr, 'Content-Type', encoded.type);
      nativeSend.call(xhr, encoded.bytes);
    }, function (err) {
      if (states.get(xhr) !== state) return;
      console.error('XMLHttpRequest: the body could not be read:', err);
      xhr.dispatchEvent(new ProgressEvent('error'));
      xhr.dispatchEvent(new ProgressEvent('loadend'));
    });
  };

  var responseURL = Object.getOwnPropertyDescriptor(proto, 'responseURL');
  if (responseURL && responseURL.get) {
    Object.defineProperty(proto, 'responseURL', {
      configurable: true,
      enumerable: responseURL.enumerable,
      get: function () {
        var url = responseURL.get.call(this);
        if (url && this.readyState >= XMLHttpRequest.HEADERS_RECEIVED && ours(url)) {
          var final = this.getResponseHeader(FINAL_URL);
          if (final) return final;
        }
        return url;
      }
    });
  }

  var nativeSubmit = HTMLFormElement.prototype.submit;

  // How a submission would go, or null when the web view can make it by itself.
  function formPlan(form, submitter) {
    function pick(attribute, property) {
      return submitter && submitter.hasAttribute(attribute) ? submitter[property] : form[property];
    }
    if (String(pick('formmethod', 'method')).toLowerCase() !== 'post') return null;
    if (String(pick('formenctype', 'enctype')).toLowerCase() !== 'multipart/form-data') return null;
    var target = pick('formtarget', 'target');
    if (target && target.toLowerCase() !== '_self') return null;
    var action = pick('formaction', 'action');
    if (!ours(action)) return null;
    var url = new URL(action, document.baseURI);
    return {action: url.pathname + url.search, data: submitter ? new FormData(form, submitter) : new FormData(form)};
  }

  function submitThroughShell(plan) {
    encodeForm(plan.data).then(function (encoded) {
      var headers = {'Content-Type': encoded.type};
      headers[FORM_ACTION] = plan.action;
      headers[PAGE] = '1';
      return nativeFetch(FORM_PATH, {method: 'POST', headers: headers, body: encoded.bytes});
    }).then(function (response) {
      if (!response.ok) throw new Error('the form was refused (' + response.status + ')');
      return response.text();
    }).then(function (token) {
      var carrier = document.createElement('form');
      carrier.method = 'post';
      carrier.action = FORM_PATH + '/' + encodeURIComponent(token);
      carrier.style.display = 'none';
      (document.body || document.documentElement).appendChild(carrier);
      nativeSubmit.call(carrier);
    }).catch(function (e) {
      console.error('The form could not be sent:', e);
    });
  }

  window.addEventListener('submit', function (event) {
    var form = event.target;
    if (!(form instanceof HTMLFormElement)) return;
    // Decided after every listener of the page, which may cancel the submission itself.
    window.addEventListener('submit', function (late) {
      if (late !== event || event.defaultPrevented) return;
      var plan = formPlan(form, event.submitter);
      if (!plan) return;
      event.preventDefault();
      submitThroughShell(plan);
    }, {once: true});
  }, true);

  HTMLFormElement.prototype.submit = function submit() {
    var plan = formPlan(this, null);
    if (!plan) return nativeSubmit.call(this);
    submitThroughShell(plan);
  };

  var FRAME_PATH = '/__vestrel/frame';
  var SHELL_PATHS = /^\/__vestrel\//;

  // The frame path for an address of ours that is not the shell's own, or null.
  function framed(address) {
    if (!address || !ours(address)) return null;
    var u = new URL(address, document.baseURI);
    if (SHELL_PATHS.test(u.pathname)) return null;
    return FRAME_PATH + u.pathname + u.search + u.hash;
  }

  function sendFrame(el) {
    if (!(el instanceof HTMLIFrameElement || el instanceof HTMLFrameElement)) return;
    var to = framed(el.getAttribute('src') !== null ? el.src : null);
    if (to) el.src = to;
  }

  function sendFramesIn(node) {
    if (!(node instanceof Element)) return;
    sendFrame(node);
    var inside = node.querySelectorAll('iframe[src], frame[src]');
    for (var i = 0; i < inside.length; i++) sendFrame(inside[i]);
  }

  new MutationObserver(function (records) {
    records.forEach(function (r) {
      if (r.type === 'attributes') sendFrame(r.target);
      else r.addedNodes.forEach(sendFramesIn);
    });
  }).observe(document, {childList: true, subtree: true, attributes: true, attributeFilter: ['src']});

  // A page of ours opens pages of ours in the window itself: the window has no others, and a
  // new window of our origin is what only another origin's frame still asks for.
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

  if (window !== window.top) {
    // A link followed inside one of our frames stays in it, through the frame path.
    document.addEventListener('click', function (event) {
      if (event.defaultPrevented || event.button !== 0 || event.ctrlKey || event.metaKey ||
          event.shiftKey || event.altKey) return;
      var a = event.target instanceof Element ? event.target.closest('a[href]') : null;
      if (!a || a.hasAttribute('download')) return;
      var target = (a.getAttribute('target') || '').toLowerCase();
      if (target && target !== '_self') return;
      var to = framed(a.href);
      if (!to) return;
      event.preventDefault();
      location.assign(to);
    });
  }

  if (navigator.sendBeacon) {
    var nativeBeacon = navigator.sendBeacon.bind(navigator);
    navigator.sendBeacon = function sendBeacon(url, data) {
      if (!ours(url)) return nativeBeacon(url, data);
      window.fetch(url, {method: 'POST', body: data, keepalive: true}).catch(function () {});
      return true;
    };
  }
})();
