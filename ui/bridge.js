// The page's channel to the application, injected by the shell into the top frame of its own pages.
//
//   const lang = await window.corvane.invoke('get_language_preference');   // resolves or rejects with the answer
//   const stop = window.corvane.listen('recording-started', (e) => show(e.payload));
//
//   audio.src = window.corvane.audioFileUrl(meeting.folder_path + '/audio.mp4');      // plays a saved recording
//   window.corvane.report('The summary could not be shown', error);   // a caught fault, into the program's log
//
// Every call carries the page's bridge token, which only the shell and this top-frame script know: a document of
// another origin (an iframe, a data: page) cannot reach the token and its calls are refused. The same holds for
// the values the shell hands the page (`window.corvane.values`), among them the audio file server's token.
//
// Within the page's own origin the token grants everything: any script of the page may call any command. That
// is safe because nothing untrusted runs there. The shell serves only the built pages of its own page folder;
// the content-security policy of each page admits scripts from that origin alone (no inline script, no eval, no
// other host), and the main page admits style sheets from it alone too; the page shows what it reads (transcripts,
// summaries, names) as text, never as markup; and links to elsewhere leave the web view for the desktop's
// browser. A command that must not be open to every script of the page has no place on this channel.
(function () {
  'use strict';
  if (window.corvane) return;
  const token = typeof CORVANE_BRIDGE_TOKEN === 'string' ? CORVANE_BRIDGE_TOKEN : '';
  const values = Object.freeze(
    Object.assign({}, typeof CORVANE_PAGE_VALUES === 'object' && CORVANE_PAGE_VALUES ? CORVANE_PAGE_VALUES : {}));
  // The port of the loopback audio file server that the page's content-security policy admits.
  const AUDIO_SERVER_PORT = 9876;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.corvane;
  // Bound now, so that later page code cannot swap the channel underneath the bridge.
  const post = channel ? channel.postMessage.bind(channel) : null;

  // An answer's JSON text: the envelope's "ok" value, or its "err" thrown.
  function read(text) {
    const answer = JSON.parse(text);
    if (Object.prototype.hasOwnProperty.call(answer, 'ok')) return answer.ok;
    throw answer.err;
  }

  function call(kind, fields) {
    if (!post) return Promise.reject('The application bridge is not available');
    return post(JSON.stringify(Object.assign({ token: token, kind: kind }, fields))).then(read);
  }

  // Commands are answered apart from their message: the shell calls __corvane_answer(id, answer) whenever the
  // answer is ready, however late. An id is this page load's random mark and a count, so an answer meant for a
  // call of an earlier load of the page settles nothing here.
  const mark = Array.from(crypto.getRandomValues(new Uint32Array(2)), function (n) {
    return n.toString(16).padStart(8, '0');
  }).join('');
  let calls = 0;
  const waiting = new Map();

  function invoke(fields) {
    if (!post) return Promise.reject('The application bridge is not available');
    const id = mark + '-' + String(++calls);
    const message = JSON.stringify(Object.assign({ token: token, kind: 'invoke', id: id }, fields));
    return new Promise(function (resolve, reject) {
      waiting.set(id, { resolve: resolve, reject: reject });
      // The message's own reply carries nothing, unless the shell refused the message outright.
      post(message).catch(function (error) {
        if (!waiting.delete(id)) return;
        reject(error);
      });
    });
  }

  const listeners = new Map();
  // Events the backend sends once, soon after launch, possibly before the page listens: each is kept until the
  // first listener of its name arrives and then handed to it. Every other event reaches only who listens now.
  const HELD_UNTIL_HEARD = ['recordings-cleanup-double-store'];
  const HELD_LIMIT = 32;
  const held = new Map();

  // The server decodes the path twice (once as a URL path, once as the page encoded it), so a "%" in a file name
  // is encoded twice; every other byte outside the unreserved set once.
  function encodeAudioPath(path) {
    return Array.from(new TextEncoder().encode(String(path)), function (byte) {
      const c = String.fromCharCode(byte);
      if (/[A-Za-z0-9\-_.~/]/.test(c)) return c;
      if (c === '%') return '%2525';
      return '%' + (byte < 16 ? '0' : '') + byte.toString(16).toUpperCase();
    }).join('');
  }

  // A fault the page caught (a part that failed to draw, a listener that threw) goes to the program's log, where
  // the shell redacts it as every log line; the page's console is written nowhere. The same fault is told once
  // per load of the page, and only so many different ones, so a listener that throws at every event cannot fill
  // the log.
  const REPORT_LIMIT = 50;
  const reported = new Set();
  function report(what, error) {
    const message = error instanceof Error ? String(error.message) : typeof error === 'string' ? error : safe_json(error);
    const stack = error instanceof Error && typeof error.stack === 'string' ? error.stack : '';
    const key = String(what) + '\n' + message;
    if (reported.has(key) || reported.size >= REPORT_LIMIT) return;
    reported.add(key);
    call('report', { what: String(what), message: message, stack: stack }).catch(function () {});
  }

  function safe_json(value) {
    try {
      return String(JSON.stringify(value));
    } catch {
      return String(value);
    }
  }

  function deliver(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const entry of Array.from(set)) {
      try {
        entry.callback({ event: event, payload: payload });
      } catch (error) {
        console.error('listener of ' + event + ' failed:', error);
        report('A listener of ' + event + ' failed', error);
      }
    }
  }

  const corvane = Object.freeze({
    values: values,
    // The URL through which the page's media player streams the saved audio file at this absolute path.
    audioFileUrl: function (path, port) {
      const at = port === undefined ? AUDIO_SERVER_PORT : Number(port);
      return 'http://127.0.0.1:' + at + '/audio/' + encodeAudioPath(path) + '?token=' +
        encodeURIComponent(values.audio_server_token || '');
    },
    invoke: function (command, args) {
      return invoke({ cmd: String(command), args: args === undefined ? {} : args });
    },
    report: report,
    listen: function (event, callback) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = { callback: callback };
      listeners.get(name).add(entry);
      const waiting = held.get(name);
      if (waiting) {
        held.delete(name);
        // After the listener's caller has its unlisten function, as for any other event.
        setTimeout(function () {
          for (const payload of waiting) deliver(name, payload);
        }, 0);
      }
      return function unlisten() {
        const set = listeners.get(name);
        if (set) set.delete(entry);
      };
    },
  });

  Object.defineProperty(window, 'corvane', { value: corvane, writable: false, configurable: false });
  Object.defineProperty(window, '__corvane_emit', {
    value: function (event, payload) {
      const set = listeners.get(event);
      if ((!set || set.size === 0) && HELD_UNTIL_HEARD.indexOf(event) >= 0) {
        const waiting = held.get(event) || [];
        if (waiting.length < HELD_LIMIT) waiting.push(payload);
        held.set(event, waiting);
        return;
      }
      deliver(event, payload);
    },
    writable: false,
    configurable: false,
  });

  Object.defineProperty(window, '__corvane_answer', {
    value: function (id, text) {
      const entry = waiting.get(id);
      if (!entry) return;
      waiting.delete(id);
      try {
        entry.resolve(read(text));
      } catch (error) {
        entry.reject(error);
      }
    },
    writable: false,
    configurable: false,
  });

  // Links meant for a new window (target "_blank", or any link clicked with Control or Shift) to the web, mail
  // or telephone go to the desktop's handler instead of the web view, unless the page handled the click itself.
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const start = event.target && event.target.nodeType === 1 ? event.target : event.target && event.target.parentElement;
    const anchor = start && start.closest ? start.closest('a[href]') : null;
    if (!anchor) return;
    if (!(anchor.target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    let url;
    try {
      url = new URL(anchor.href, window.location.href);
    } catch {
      return;
    }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
    event.preventDefault();
    call('open', { url: url.href }).catch(function () {});
  });
})();
