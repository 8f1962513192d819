// Bounded keyed stores that an account keeps for the life of the engine and
// hands to every socket it makes, so that reconnecting never grows the
// engine. None of them runs a timer: an entry past its age is dropped when it
// is read or when room is needed, and the oldest entry makes way for a new one
// once a store is full.

// A Baileys CacheStore (get, set, del, flushAll and the optional batch forms)
// over a Map in insertion order.
export class BoundedCache {
  // `now()` in milliseconds; `ttlMs` 0 keeps entries until they make way.
  constructor({ max, ttlMs = 0, now = Date.now }) {
    this.max = max;
    this.ttlMs = ttlMs;
    this.now = now;
    this.entries = new Map();
  }

  get size() {
    return this.entries.size;
  }

  get(key) {
    const e = this.entries.get(key);
    if (!e) return undefined;
    if (this.ttlMs && this.now() - e.at >= this.ttlMs) {
      this.entries.delete(key);
      return undefined;
    }
    return e.value;
  }

  set(key, value) {
    this.entries.delete(key);
    this.entries.set(key, { value, at: this.now() });
    while (this.entries.size > this.max) this.entries.delete(this.entries.keys().next().value);
    return true;
  }

  del(key) {
    return this.entries.delete(key);
  }

  flushAll() {
    this.entries.clear();
  }

  mget(keys) {
    const out = {};
    for (const k of keys) out[k] = this.get(k);
    return out;
  }

  mset(list) {
    for (const { key, value } of list) this.set(key, value);
    return true;
  }

  mdel(keys) {
    for (const k of keys) this.entries.delete(k);
    return true;
  }
}

// The ids seen lately, at most `max` of them: add() answers whether the id is new.
export class SeenIds {
  constructor(max) {
    this.max = max;
    this.ids = new Set();
  }

  get size() {
    return this.ids.size;
  }

  add(id) {
    if (this.ids.has(id)) return false;
    this.ids.add(id);
    if (this.ids.size > this.max) this.ids.delete(this.ids.values().next().value);
    return true;
  }
}
