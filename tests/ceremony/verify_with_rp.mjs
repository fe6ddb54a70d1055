// Checks a registration and an assertion of the passkey authenticator with a
// real relying-party library. Argument: a JSON file
//   {origin, rpId, createChallenge, getChallenge, create, get}
// where create and get are the authenticator's credential JSON. Prints "ok".
import { readFileSync } from 'node:fs';
import { verifyRegistrationResponse, verifyAuthenticationResponse } from '@simplewebauthn/server';

const input = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const c = input.create;
const reg = await verifyRegistrationResponse({
  response: {
    id: c.credentialIdB64u,
    rawId: c.credentialIdB64u,
    type: 'public-key',
    response: {
      clientDataJSON: c.clientDataJsonB64u,
      attestationObject: c.attestationObjectB64u,
      transports: c.transports,
    },
    authenticatorAttachment: c.authenticatorAttachment,
    clientExtensionResults: {},
  },
  expectedChallenge: input.createChallenge,
  expectedOrigin: input.origin,
  expectedRPID: input.rpId,
  requireUserVerification: true,
});
if (!reg.verified) throw new Error('registration not verified');
const info = reg.registrationInfo;
if (info.fmt !== 'none') throw new Error('attestation format ' + info.fmt);
if (info.credential.counter !== 0) throw new Error('sign count ' + info.credential.counter);

const g = input.get;
const auth = await verifyAuthenticationResponse({
  response: {
    id: g.credentialIdB64u,
    rawId: g.credentialIdB64u,
    type: 'public-key',
    response: {
      clientDataJSON: g.clientDataJsonB64u,
      authenticatorData: g.authenticatorDataB64u,
      signature: g.signatureB64u,
      userHandle: g.userHandleB64u ?? undefined,
    },
    clientExtensionResults: {},
  },
  expectedChallenge: input.getChallenge,
  expectedOrigin: input.origin,
  expectedRPID: input.rpId,
  credential: info.credential,
  requireUserVerification: true,
});
if (!auth.verified) throw new Error('assertion not verified');
console.log('ok');
