// The page's channel to the application, injected by the shell into the top frame of its own pages.
//
//   const lang = await window.corvane.invoke('get_language_preference');   // resolves or rejects with the answer
//   const stop = window.corvane.listen('recording-started', (e) => show(e.payload));
//
// Every call carries the page's bridge token, which only the shell and this top-frame script know: a document of
// another origin (an iframe, a data: page) cannot reach the token and its calls are refused.
(function () {
  'use strict';
  if (window.corvane) return;
  const token = typeof CORVANE_BRIDGE_TOKEN === 'string' ? CORVANE_BRIDGE_TOKEN : '';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.corvane;
  // Bound now, so that later page code cannot swap the channel underneath the bridge.
  const post = channel ? channel.postMessage.bind(channel) : null;

  function call(kind, fields) {
    if (!post) return Promise.reject('The application bridge is not available');
    const message = JSON.stringify(Object.assign({ token: token, kind: kind }, fields));
    return post(message).then(function (text) {
      const answer = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(answer, 'ok')) return answer.ok;
      throw answer.err;
    });
  }

  const listeners = new Map();

  const corvane = Object.freeze({
    invoke: function (command, args) {
      return call('invoke', { cmd: String(command), args: args === undefined ? {} : args });
    },
    listen: function (event, callback) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = { callback: callback };
      listeners.get(name).add(entry);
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
      if (!set) return;
      for (const entry of Array.from(set)) {
        try {
          entry.callback({ event: event, payload: payload });
        } catch (error) {
          console.error('listener of ' + event + ' failed:', error);
        }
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
    } catch (_) {
      return;
    }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
    event.preventDefault();
    call('open', { url: url.href }).catch(function () {});
  });
})();
