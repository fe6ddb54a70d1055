// Runs the passkey bridge page script in a page shim that offers a
// chrome.webview channel, and checks what it posts and how it settles calls.
// Argument: the script file. Prints "ok" or throws.
import { readFileSync } from 'node:fs';
import vm from 'node:vm';
import assert from 'node:assert/strict';

const posted = [];
const timers = [];
const nativeCalls = [];
class CredentialsContainer {}
CredentialsContainer.prototype.get = function (o) { nativeCalls.push(['get', o]); return Promise.resolve('native-get'); };
CredentialsContainer.prototype.create = function (o) { nativeCalls.push(['create', o]); return Promise.resolve('native-create'); };
class PublicKeyCredential {}
class AuthenticatorAssertionResponse {}
class AuthenticatorAttestationResponse {}
const page = {
  chrome: { webview: { postMessage: (m) => posted.push(JSON.parse(m)) } },
  navigator: { credentials: new CredentialsContainer() },
  PublicKeyCredential, AuthenticatorAssertionResponse, AuthenticatorAttestationResponse,
  ArrayBuffer, Uint8Array, DOMException, Promise, JSON, Object, Array, String, Math, Error,
  btoa, atob, isNaN,
  setTimeout: (f, ms) => { timers.push({ f, ms }); return timers.length; },
  clearTimeout: (id) => { if (timers[id - 1]) timers[id - 1].cleared = true; },
};
page.window = page;
page.top = page;
vm.createContext(page);
vm.runInContext(readFileSync(process.argv[2], 'utf8'), page);
vm.runInContext(readFileSync(process.argv[2], 'utf8'), page);  // a second run changes nothing

const creds = page.navigator.credentials;
const bytes = (...b) => new Uint8Array(b);
const last = () => posted[posted.length - 1];
const settle = (p) => p.then((v) => ({ v }), (e) => ({ e }));

assert.equal(await page.PublicKeyCredential.isConditionalMediationAvailable(), true);
const d = Object.getOwnPropertyDescriptor(page, '__quorvyPk');
assert.equal(d.enumerable, false);
assert.equal(d.configurable, false);
assert.equal(d.writable, false);
assert.equal(CredentialsContainer.prototype.get.name, 'get');

// A call without publicKey, or with a challenge that is not a buffer, goes native.
assert.equal(await creds.get({ password: true }), 'native-get');
assert.equal(await creds.get({ publicKey: { challenge: 'abc' } }), 'native-get');
assert.equal(posted.length, 0);

// Assertion: message, seq, the clamped time-out, ok.
let p = settle(creds.get({ publicKey: { challenge: bytes(0, 0, 0), rpId: 'a.test', timeout: 5000,
  allowCredentials: [{ id: bytes(1, 2) }] } }));
assert.deepEqual(last(), { quorvyPasskey: 1, op: 'get', seq: 1, payload: { rpId: 'a.test', challengeB64u: 'AAAA',
  allowCredentialIdsB64u: ['AQI'], userVerification: null, timeoutMs: 5000, conditional: false } });
assert.equal(timers[timers.length - 1].ms, 30000);
page.__quorvyPk(1, { status: 'ok', credential: { credentialIdB64u: 'AQI', authenticatorDataB64u: 'AAAA',
  clientDataJsonB64u: 'e30', signatureB64u: 'MEQ', userHandleB64u: null, uv: true } });
let r = await p;
assert.ok(r.v instanceof PublicKeyCredential);
assert.ok(r.v.response instanceof AuthenticatorAssertionResponse);
assert.equal(r.v.id, 'AQI');
assert.equal(r.v.type, 'public-key');
assert.equal(r.v.authenticatorAttachment, 'platform');
assert.equal(r.v.response.userHandle, null);
assert.deepEqual(r.v.toJSON().response.signature, 'MEQ');
page.__quorvyPk(1, { status: 'error' });  // late answers are ignored

for (const [timeout, ms] of [[900000, 600000], [undefined, 300000], [0, 300000], [-5, 30000], [45000, 45000]]) {
  settle(creds.get({ publicKey: { challenge: bytes(1), timeout } }));
  assert.equal(timers[timers.length - 1].ms, ms, String(timeout));
}

// Registration: defaults for transports and algorithm, credProps.
p = settle(creds.create({ publicKey: { challenge: bytes(7), rp: { id: 'a.test', name: 'A' },
  user: { id: bytes(9), name: 'ann', displayName: 'Ann' }, pubKeyCredParams: [{ alg: -7 }, { alg: -257 }],
  authenticatorSelection: { residentKey: 'required' }, extensions: { credProps: true } } }));
const created = last();
assert.equal(created.op, 'create');
assert.deepEqual(created.payload.user, { idB64u: 'CQ', name: 'ann', displayName: 'Ann' });
assert.deepEqual(created.payload.pubKeyCredParams, [-7, -257]);
assert.equal(created.payload.credProps, true);
page.__quorvyPk(created.seq, { status: 'ok', credential: { credentialIdB64u: 'AQI', attestationObjectB64u: 'AAAA',
  authenticatorDataB64u: 'AAAA', clientDataJsonB64u: 'e30' } });
r = await p;
assert.ok(r.v.response instanceof AuthenticatorAttestationResponse);
assert.equal(JSON.stringify(r.v.response.getTransports()), '["internal","hybrid"]');  // the page's own arrays
assert.equal(r.v.response.getPublicKeyAlgorithm(), -7);
assert.equal(JSON.stringify(r.v.getClientExtensionResults()), '{"credProps":{"rk":true}}');

// Fallback hands the page's options to the engine; error gives a DOMException.
const options = { publicKey: { challenge: bytes(2) } };
p = settle(creds.get(options));
page.__quorvyPk(last().seq, { status: 'fallback' });
assert.equal((await p).v, 'native-get');
assert.equal(nativeCalls[nativeCalls.length - 1][1], options);
p = settle(creds.get({ publicKey: { challenge: bytes(2) } }));
page.__quorvyPk(last().seq, { status: 'error', name: 'SecurityError' });
r = await p;
assert.equal(r.e.name, 'SecurityError');
assert.equal(r.e.message, 'The operation either timed out or was not allowed.');
p = settle(creds.get({ publicKey: { challenge: bytes(2) } }));
page.__quorvyPk(last().seq);
assert.equal((await p).e.name, 'NotAllowedError');
p = settle(creds.get({ publicKey: { challenge: bytes(2) } }));
page.__quorvyPk(last().seq, { status: 'ok', credential: { credentialIdB64u: '***' } });
assert.equal((await p).e.name, 'NotAllowedError');  // a credential that cannot be built

// The time running out sends cancel and rejects; a later answer is dropped.
p = settle(creds.get({ publicKey: { challenge: bytes(3) } }));
const n = last().seq;
timers[timers.length - 1].f();
assert.deepEqual(last(), { quorvyPasskey: 1, op: 'cancel', seq: n });
assert.equal((await p).e.name, 'NotAllowedError');
page.__quorvyPk(n, { status: 'ok', credential: {} });

// Conditional requests have no time limit.
const before = timers.length;
settle(creds.get({ mediation: 'conditional', publicKey: { challenge: bytes(3) } }));
assert.equal(last().payload.conditional, true);
assert.equal(timers.length, before);

// Abort: already aborted rejects before posting; a later abort cancels.
const count = posted.length;
const ac = new AbortController();
ac.abort();
r = await settle(creds.get({ signal: ac.signal, publicKey: { challenge: bytes(4) } }));
assert.equal(r.e.name, 'AbortError');
assert.equal(posted.length, count);
const later = new AbortController();
p = settle(creds.get({ signal: later.signal, publicKey: { challenge: bytes(4) } }));
const m = last().seq;
later.abort();
assert.deepEqual(last(), { quorvyPasskey: 1, op: 'cancel', seq: m });
assert.equal((await p).e.name, 'AbortError');

// Without the channel the script leaves the page alone.
const plain = { navigator: { credentials: new (class C { get() { return 'x'; } })() }, PublicKeyCredential };
plain.window = plain;
plain.top = plain;
vm.createContext(plain);
vm.runInContext(readFileSync(process.argv[2], 'utf8'), plain);
assert.equal(plain.__quorvyPk, undefined);
console.log('ok');
