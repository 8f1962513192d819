// Baileys' auth state kept by the program: the credentials come with the
// connect request and go back through "creds" asks; signal keys are read and
// written through "keys.get" and "keys.set" asks, which the program answers
// from its session database. Nothing is written to disk here. Values travel
// as JSON with bytes in BufferJSON's {"type":"Buffer","data":<base64>} form.

import { BufferJSON, initAuthCreds, proto } from '@whiskeysockets/baileys';

export function revive(value) {
  return JSON.parse(JSON.stringify(value), BufferJSON.reviver);
}

export function wire(value) {
  return JSON.parse(JSON.stringify(value, BufferJSON.replacer));
}

// The credentials from a connect request (a blank device's when none).
export function credsFrom(stored) {
  return stored ? revive(stored) : initAuthCreds();
}

// A linked device has its own identity and the phone's signature on it.
export function isLinked(creds) {
  return !!(creds?.me?.id && creds?.account);
}

// Forgets the identity that asking for a pairing code set on a device that
// never got linked (Baileys then logs in instead of registering, and WhatsApp
// refuses it). Answers whether there was one.
export function forgetUnusedPairing(creds) {
  if (!creds?.me || isLinked(creds)) return false;
  delete creds.me;
  delete creds.pairingCode;
  return true;
}

// What the program's store shows of the device, or null for a blank one.
export function deviceOf(creds) {
  if (!isLinked(creds)) return null;
  return {
    id: creds.me.id,
    lid: typeof creds.me.lid === 'string' ? creds.me.lid : '',
    pushName: typeof creds.me.name === 'string' ? creds.me.name : '',
    businessName: typeof creds.me.verifiedName === 'string' ? creds.me.verifiedName : '',
    platform: typeof creds.platform === 'string' ? creds.platform : '',
  };
}

// Baileys' SignalKeyStore over the program. `ask(op, data)` resolves with the
// program's answer; `learnt(pairs)` hears the (LID, phone) pairs that Baileys'
// LID mapping store writes (its entries are phone user -> LID user, each with
// a "<lid>_reverse" twin).
export function programKeys(ask, learnt = () => {}) {
  return {
    async get(kind, ids) {
      const answer = await ask('keys.get', { kind, ids });
      const out = {};
      for (const [id, value] of Object.entries(answer?.values || {})) {
        if (value === null || value === undefined) continue;
        let v = revive(value);
        if (kind === 'app-state-sync-key') v = proto.Message.AppStateSyncKeyData.fromObject(v);
        out[id] = v;
      }
      return out;
    },
    async set(data) {
      const out = {};
      for (const [kind, values] of Object.entries(data || {})) {
        out[kind] = {};
        for (const [id, value] of Object.entries(values || {})) {
          out[kind][id] = value === null || value === undefined ? null : wire(value);
        }
      }
      await ask('keys.set', { data: out });
      const pairs = [];
      for (const [phone, lid] of Object.entries(data?.['lid-mapping'] || {})) {
        if (phone.endsWith('_reverse') || typeof lid !== 'string' || !/^\d+$/.test(phone) || !/^\d+$/.test(lid)) continue;
        pairs.push([`${lid}@lid`, `${phone}@s.whatsapp.net`]);
      }
      if (pairs.length) learnt(pairs);
    },
  };
}
