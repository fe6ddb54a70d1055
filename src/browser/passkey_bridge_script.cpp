// The passkey bridge page script of user tabs. It acts only in a top-level
// page that offers a chrome.webview.postMessage channel to the host; there it
// sends each WebAuthn call as a request message and settles the call with the
// host's answer through window.__quorvyPk. Binary values are unpadded base64url.
#include "browser/page_scripts.hpp"

namespace quorvy::browser::page_scripts {

// The returned view points at a string literal, so it stays valid for the whole run. In the page,
// the wrapped get and create build a payload first; if that throws, for example because the
// challenge is not a buffer, the call goes to the saved native method. Otherwise call() stores a
// settle function in waiting under a new number, counting from 1, and posts the request. Answer,
// time-out and abort all run done(), which removes the entry, so the first one wins and a later
// answer for that number is ignored. A time-out or abort also posts a cancel message with the same
// number.
std::string_view passkey_bridge() {
  // The script must not contain the sequence that closes this raw string. Setting __quorvyPk also
  // marks the page as done: a second run would save the wrappers as the native methods. own()
  // defines properties on the object itself because objects made with Object.create lack the
  // internal state the prototype getters need. fromB64u restores padding: 2 characters get two
  // signs, 3 get one, 4 get none. limit() gives 300000 ms for a missing or zero time-out, 30000
  // for 5000 or a negative one, and 600000 for 900000; conditional calls get no timer. A
  // "fallback" answer reruns the native method with the original arguments.
  return R"JS((function () {
  try {
    var c = window.chrome;
    if (window.top !== window || !c || !c.webview || typeof c.webview.postMessage !== 'function' ||
        !window.PublicKeyCredential || !navigator.credentials || window.__quorvyPk) return;
    var channel = c.webview;
    var proto = Object.getPrototypeOf(navigator.credentials);
    var nativeGet = proto.get, nativeCreate = proto.create;
    var seq = 0, waiting = {};
    var DEFAULT_MESSAGE = 'The operation either timed out or was not allowed.';
    function isBuf(x) { return x instanceof ArrayBuffer || ArrayBuffer.isView(x); }
    function bytes(x) { return x instanceof ArrayBuffer ? new Uint8Array(x) : new Uint8Array(x.buffer, x.byteOffset, x.byteLength); }
    function b64u(x) {
      var b = bytes(x), s = '';
      for (var i = 0; i < b.length; i++) s += String.fromCharCode(b[i]);
      return btoa(s).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
    }
    function fromB64u(t) {
      if (typeof t !== 'string' || /[^A-Za-z0-9_-]/.test(t)) throw new Error('bad base64url');
      var s = atob(t.replace(/-/g, '+').replace(/_/g, '/') + '==='.slice((t.length + 3) % 4));
      var out = new Uint8Array(s.length);
      for (var i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
      return out.buffer;
    }
    function ids(list) {
      return (Array.isArray(list) ? list : []).map(function (d) {
        if (!d || !isBuf(d.id)) throw new Error('bad id');
        return b64u(d.id);
      });
    }
    function text(v) { return typeof v === 'string' ? v : null; }
    function timeoutOf(pk) { return typeof pk.timeout === 'number' ? pk.timeout : null; }
    function limit(t) {
      if (typeof t !== 'number' || isNaN(t) || t === 0) return 300000;
      if (t < 0) return 30000;
      return Math.min(600000, Math.max(30000, t));
    }
    function getPayload(pk, conditional) {
      if (!isBuf(pk.challenge)) throw new Error('bad challenge');
      return { rpId: text(pk.rpId), challengeB64u: b64u(pk.challenge), allowCredentialIdsB64u: ids(pk.allowCredentials),
               userVerification: text(pk.userVerification), timeoutMs: timeoutOf(pk), conditional: conditional };
    }
    function createPayload(pk) {
      if (!isBuf(pk.challenge) || !pk.user || !isBuf(pk.user.id)) throw new Error('bad payload');
      var rp = pk.rp || {}, sel = pk.authenticatorSelection || {}, ext = pk.extensions || {};
      return { rpId: text(rp.id), rpName: typeof rp.name === 'string' ? rp.name : '', challengeB64u: b64u(pk.challenge),
               user: { idB64u: b64u(pk.user.id), name: text(pk.user.name) || '', displayName: text(pk.user.displayName) || '' },
               pubKeyCredParams: (Array.isArray(pk.pubKeyCredParams) ? pk.pubKeyCredParams : []).map(function (p) { return p && p.alg; }),
               excludeCredentialIdsB64u: ids(pk.excludeCredentials), residentKey: text(sel.residentKey),
               userVerification: text(sel.userVerification), credProps: ext.credProps === true, timeoutMs: timeoutOf(pk) };
    }
    function own(o, members) {
      Object.keys(members).forEach(function (k) {
        Object.defineProperty(o, k, { value: members[k], enumerable: true, configurable: true });
      });
      return o;
    }
    function credential(op, cred, payload) {
      var response, ext = {};
      if (op === 'create') {
        var transports = Array.isArray(cred.transports) && cred.transports.length ? cred.transports : ['internal', 'hybrid'];
        var alg = typeof cred.publicKeyAlgorithm === 'number' ? cred.publicKeyAlgorithm : -7;
        var key = cred.publicKeyDerB64u ? fromB64u(cred.publicKeyDerB64u) : null;
        var authData = fromB64u(cred.authenticatorDataB64u);
        response = own(Object.create(AuthenticatorAttestationResponse.prototype), {
          clientDataJSON: fromB64u(cred.clientDataJsonB64u), attestationObject: fromB64u(cred.attestationObjectB64u),
          getTransports: function () { return transports.slice(); },
          getAuthenticatorData: function () { return authData; },
          getPublicKey: function () { return key; },
          getPublicKeyAlgorithm: function () { return alg; } });
        if (payload.credProps) ext = { credProps: { rk: true } };
      } else {
        response = own(Object.create(AuthenticatorAssertionResponse.prototype), {
          clientDataJSON: fromB64u(cred.clientDataJsonB64u), authenticatorData: fromB64u(cred.authenticatorDataB64u),
          signature: fromB64u(cred.signatureB64u), userHandle: cred.userHandleB64u ? fromB64u(cred.userHandleB64u) : null });
      }
      var id = cred.credentialIdB64u, rawId = fromB64u(id);
      var out = own(Object.create(PublicKeyCredential.prototype), {
        id: id, rawId: rawId, type: 'public-key', authenticatorAttachment: 'platform', response: response,
        getClientExtensionResults: function () { return ext; } });
      own(out, { toJSON: function () {
        var r = {};
        ['clientDataJSON', 'attestationObject', 'authenticatorData', 'signature', 'userHandle'].forEach(function (k) {
          if (response[k] !== undefined) r[k] = response[k] === null ? null : b64u(response[k]);
        });
        if (op === 'create') r.transports = response.getTransports();
        return { id: id, rawId: id, type: 'public-key', authenticatorAttachment: 'platform', response: r,
                 clientExtensionResults: ext };
      } });
      return out;
    }
    function post(message) { channel.postMessage(JSON.stringify(message)); }
    function aborted(signal) {
      return signal.reason !== undefined ? signal.reason : new DOMException('The operation was aborted.', 'AbortError');
    }
    function call(op, self, args, options, payload, conditional) {
      var signal = options.signal;
      if (signal && signal.aborted) return Promise.reject(aborted(signal));
      var n = ++seq;
      return new Promise(function (resolve, reject) {
        var timer = null;
        function done() {
          delete waiting[n];
          if (timer !== null) clearTimeout(timer);
          if (signal) signal.removeEventListener('abort', onAbort);
        }
        function cancel(error) {
          if (!waiting[n]) return;
          done();
          post({ quorvyPasskey: 1, op: 'cancel', seq: n });
          reject(error);
        }
        function onAbort() { cancel(aborted(signal)); }
        waiting[n] = function (answer) {
          done();
          if (answer.status === 'ok') {
            try { resolve(credential(op, answer.credential || {}, payload)); }
            catch (_) { reject(new DOMException(DEFAULT_MESSAGE, 'NotAllowedError')); }
          } else if (answer.status === 'fallback') {
            try { resolve((op === 'create' ? nativeCreate : nativeGet).apply(self, args)); } catch (e) { reject(e); }
          } else {
            reject(new DOMException(typeof answer.message === 'string' ? answer.message : DEFAULT_MESSAGE,
                                    typeof answer.name === 'string' ? answer.name : 'NotAllowedError'));
          }
        };
        if (!conditional) timer = setTimeout(function () {
          cancel(new DOMException(DEFAULT_MESSAGE, 'NotAllowedError'));
        }, limit(options.publicKey.timeout));
        if (signal) signal.addEventListener('abort', onAbort);
        post({ quorvyPasskey: 1, op: op, seq: n, payload: payload });
      });
    }
    Object.defineProperty(window, '__quorvyPk', {
      value: function (n, answer) {
        var w = waiting[n];
        if (!w) return;
        w(answer && typeof answer === 'object' ? answer : { status: 'error', name: 'NotAllowedError' });
      }, enumerable: false, configurable: false, writable: false });
    var methods = {
      get: function get(options) {
        if (!options || !options.publicKey) return nativeGet.apply(this, arguments);
        var conditional = options.mediation === 'conditional', payload;
        try { payload = getPayload(options.publicKey, conditional); } catch (_) { return nativeGet.apply(this, arguments); }
        return call('get', this, arguments, options, payload, conditional);
      },
      create: function create(options) {
        if (!options || !options.publicKey) return nativeCreate.apply(this, arguments);
        var payload;
        try { payload = createPayload(options.publicKey); } catch (_) { return nativeCreate.apply(this, arguments); }
        return call('create', this, arguments, options, payload, false);
      }
    };
    Object.defineProperty(proto, 'get', { value: methods.get, configurable: true, writable: true, enumerable: true });
    Object.defineProperty(proto, 'create', { value: methods.create, configurable: true, writable: true, enumerable: true });
    Object.defineProperty(PublicKeyCredential, 'isConditionalMediationAvailable', {
      value: function isConditionalMediationAvailable() { return Promise.resolve(true); },
      configurable: true, writable: true });
  } catch (_) {}
})();)JS";
}

}  // namespace quorvy::browser::page_scripts
