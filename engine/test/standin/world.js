// The stand-in's scripted world of groups: what the participating-groups and
// group-metadata queries answer, and the group changes a linked device asks
// for (participants, join requests, announce mode, description), each
// changing the world and sending the "w:gp2" notification WhatsApp sends to
// the group's members' devices.

import { randomBytes } from 'node:crypto';

import { child, children, iqError, result } from './server.js';

// A member: `phone` (digits), `lid` (digits), `admin` null, 'admin' or 'superadmin'.
export function member(phone, lid, admin = null) {
  return { phone: `${phone}@s.whatsapp.net`, lid: `${lid}@lid`, admin };
}

// A linked device's pre-key bundle (Baileys fetches one for its own device
// when it sends into a LID-addressed group).
function deviceBundle(d) {
  return { registrationId: d.registrationId, identity: d.identity, signedPreKey: d.signedPreKey, preKey: d.preKeys.shift() };
}

export class World {
  constructor(server) {
    this.server = server;
    this.groups = new Map();
    this.phones = new Map(); // member phone jid -> MemberPhone
    this.sent = []; // what linked devices sent into groups: { conn, node }
    this.fanOut = Promise.resolve();
    this.errors = []; // what member phones failed to decrypt
    server.handlers['w:g2'] = (conn, iq) => this.onGroupQuery(conn, iq);
    server.handlers.usync = (conn, iq) => this.onDeviceQuery(iq);
    server.handlers.encrypt = (conn, iq) => this.onKeyFetch(iq);
    server.handlers['<message>'] = (conn, node) => this.onGroupMessage(conn, node);
  }

  // The member or linked account a jid (phone or LID, any device) names.
  person(jid) {
    const user = String(jid).split('@')[0].split(':')[0];
    for (const g of this.groups.values()) {
      const m = g.members.find((p) => p.phone.split('@')[0] === user || p.lid.split('@')[0] === user);
      if (m) return m;
    }
    return undefined;
  }

  // Device lists: a member has its phone (device 0); the linked account is
  // listed with its linked devices only (its phone plays no part here).
  onDeviceQuery(iq) {
    const users = children(child(child(iq, 'usync'), 'list'), 'user');
    const content = users.map((u) => {
      const jid = u.attrs.jid;
      const who = this.person(jid);
      const user = String(jid).split('@')[0].split(':')[0];
      const linked = [...this.server.devices.values()].filter(
        (d) => !d.loggedOut && (d.jid.startsWith(`${user}:`) || d.lid.startsWith(`${user}:`)),
      );
      const devices = linked.length
        ? linked.map((d) => ({ tag: 'device', attrs: { id: d.jid.split(':')[1].split('@')[0], 'key-index': '1' } }))
        : [{ tag: 'device', attrs: { id: '0' } }];
      const nodes = [{ tag: 'devices', attrs: {}, content: [{ tag: 'device-list', attrs: {}, content: devices }] }];
      if (who && jid.endsWith('@s.whatsapp.net')) nodes.push({ tag: 'lid', attrs: { val: who.lid } });
      return { tag: 'user', attrs: { jid }, content: nodes };
    });
    return result(iq, [{ tag: 'usync', attrs: {}, content: [{ tag: 'list', attrs: {}, content }] }]);
  }

  // Pre-key bundles of members' phones; any other "encrypt" query is the
  // server's own (undefined).
  onKeyFetch(iq) {
    const key = child(iq, 'key');
    if (iq.attrs.type !== 'get' || !key) return undefined;
    const users = children(key, 'user').map((u) => {
      const who = this.person(u.attrs.jid);
      const phone = who && this.phones.get(who.phone);
      const device = [...this.server.devices.values()].find((d) => d.jid === u.attrs.jid || d.lid === u.attrs.jid);
      const b = device ? deviceBundle(device) : phone?.bundle();
      if (!b)
        return {
          tag: 'user',
          attrs: { jid: u.attrs.jid },
          content: [{ tag: 'error', attrs: { code: '404', text: 'item-not-found' } }],
        };
      const id = (n, size) => {
        const out = Buffer.alloc(size);
        out.writeUIntBE(n, 0, size);
        return out;
      };
      const content = [
        { tag: 'registration', attrs: {}, content: id(b.registrationId, 4) },
        { tag: 'type', attrs: {}, content: Buffer.from([5]) },
        { tag: 'identity', attrs: {}, content: b.identity },
        {
          tag: 'skey',
          attrs: {},
          content: [
            { tag: 'id', attrs: {}, content: id(b.signedPreKey.id, 3) },
            { tag: 'value', attrs: {}, content: b.signedPreKey.public },
            { tag: 'signature', attrs: {}, content: b.signedPreKey.signature },
          ],
        },
      ];
      if (b.preKey) {
        content.push({
          tag: 'key',
          attrs: {},
          content: [
            { tag: 'id', attrs: {}, content: id(b.preKey.id, 3) },
            { tag: 'value', attrs: {}, content: b.preKey.public },
          ],
        });
      }
      return { tag: 'user', attrs: { jid: u.attrs.jid }, content };
    });
    return result(iq, [{ tag: 'list', attrs: {}, content: users }]);
  }

  // A message a linked device sent: acknowledged, then decrypted by every
  // member phone of the group, one message after the other as they came (a
  // sender key arrives with the first).
  onGroupMessage(conn, node) {
    conn.send({
      tag: 'ack',
      attrs: { class: 'message', id: node.attrs.id, from: node.attrs.to, t: String(Math.floor(Date.now() / 1000)) },
    });
    const g = this.groups.get(node.attrs.to);
    if (!g) return;
    this.sent.push({ conn, node });
    const sender = g.addressing === 'lid' ? conn.device.lid : conn.device.jid;
    this.fanOut = this.fanOut.then(async () => {
      for (const m of g.members) {
        const phone = this.phones.get(m.phone);
        if (!phone) continue;
        try {
          await phone.receive(node, sender, conn.device.lid);
        } catch (err) {
          this.errors.push(err);
        }
      }
      this.server.notify();
    });
  }

  // `addressing`: 'pn' (members named by phone) or 'lid' (by LID, with the
  // phone alongside).
  group({ id, subject, addressing = 'pn', members = [], announce = false, desc = '', requests = [] }) {
    const g = {
      id,
      subject,
      addressing,
      members: [...members],
      announce,
      desc,
      descId: desc ? 'd1' : '',
      requests: [...requests],
    };
    this.groups.set(id, g);
    return g;
  }

  // How a member is named in group `g`.
  name(g, m) {
    return g.addressing === 'lid' ? m.lid : m.phone;
  }

  participantNode(g, m) {
    const attrs = { jid: this.name(g, m) };
    if (g.addressing === 'lid') attrs.phone_number = m.phone;
    else attrs.lid = m.lid;
    if (m.admin) attrs.type = m.admin;
    return { tag: 'participant', attrs };
  }

  groupNode(g) {
    const content = g.members.map((m) => this.participantNode(g, m));
    if (g.announce) content.push({ tag: 'announcement', attrs: {} });
    if (g.desc)
      content.push({
        tag: 'description',
        attrs: { id: g.descId, t: '1700000000' },
        content: [{ tag: 'body', attrs: {}, content: Buffer.from(g.desc) }],
      });
    return {
      tag: 'group',
      attrs: {
        id: g.id.split('@')[0],
        subject: g.subject,
        s_t: '1700000000',
        creation: '1690000000',
        addressing_mode: g.addressing,
        size: String(g.members.length),
      },
      content,
    };
  }

  // The member of `g` a jid (phone or LID, any device) names.
  find(g, jid) {
    const user = String(jid).split('@')[0].split(':')[0];
    return g.members.find((m) => m.phone.split('@')[0] === user || m.lid.split('@')[0] === user);
  }

  onGroupQuery(conn, iq) {
    const first = Array.isArray(iq.content) ? iq.content[0] : null;
    if (!first) return result(iq);
    if (first.tag === 'participating') {
      return result(iq, [{ tag: 'groups', attrs: {}, content: [...this.groups.values()].map((g) => this.groupNode(g)) }]);
    }
    const g = this.groups.get(iq.attrs.to);
    if (!g) return iqError(iq, 404, 'item-not-found');
    const actor = this.actorOf(conn, g);
    switch (first.tag) {
      case 'query':
        return result(iq, [this.groupNode(g)]);
      case 'add':
      case 'remove':
      case 'promote':
      case 'demote':
        return this.changeParticipants(iq, g, first, actor);
      case 'membership_approval_requests':
        return result(iq, [
          {
            tag: 'membership_approval_requests',
            attrs: {},
            content: g.requests.map((m) => ({
              tag: 'membership_approval_request',
              attrs: { jid: this.name(g, m), request_time: '1700000100' },
            })),
          },
        ]);
      case 'membership_requests_action':
        return this.answerRequests(iq, g, child(first, 'approve') || child(first, 'reject'), actor);
      case 'announcement':
      case 'not_announcement':
        g.announce = first.tag === 'announcement';
        this.notify(g, actor, { tag: first.tag, attrs: {} });
        return result(iq);
      case 'description': {
        const body = child(first, 'body');
        g.desc = body ? Buffer.from(body.content).toString() : '';
        g.descId = first.attrs.id || '';
        this.notify(g, actor, {
          tag: 'description',
          attrs: { id: g.descId },
          content: body ? [body] : [{ tag: 'delete', attrs: {} }],
        });
        return result(iq);
      }
      default:
        return result(iq);
    }
  }

  // The linked account as a member of `g`, if it is one.
  actorOf(conn, g) {
    return conn.device ? this.find(g, conn.device.jid) : undefined;
  }

  changeParticipants(iq, g, node, actor) {
    const action = node.tag;
    const answers = [];
    const changed = [];
    for (const p of children(node, 'participant')) {
      const jid = p.attrs.jid;
      let m = this.find(g, jid);
      let error;
      if (!actor?.admin) error = '403';
      else if (action === 'add') {
        if (m) error = '409';
        else {
          m = member(String(jid).split('@')[0], `7${String(jid).split('@')[0]}`);
          g.members.push(m);
        }
      } else if (!m) error = '404';
      else if (action === 'remove') g.members.splice(g.members.indexOf(m), 1);
      else m.admin = action === 'promote' ? 'admin' : null;
      answers.push({ tag: 'participant', attrs: error ? { jid, error } : { jid } });
      if (!error) changed.push(m);
    }
    if (changed.length)
      this.notify(g, actor, { tag: action, attrs: {}, content: changed.map((m) => this.participantNode(g, m)) });
    return result(iq, [{ tag: action, attrs: {}, content: answers }]);
  }

  answerRequests(iq, g, node, actor) {
    const answers = [];
    const joined = [];
    for (const p of children(node, 'participant')) {
      const m = g.requests.find((r) => this.name(g, r) === p.attrs.jid);
      if (!m) {
        answers.push({ tag: 'participant', attrs: { jid: p.attrs.jid, error: '404' } });
        continue;
      }
      g.requests.splice(g.requests.indexOf(m), 1);
      if (node.tag === 'approve') {
        g.members.push(m);
        joined.push(m);
      }
      answers.push({ tag: 'participant', attrs: { jid: p.attrs.jid } });
    }
    if (joined.length)
      this.notify(g, actor, {
        tag: 'add',
        attrs: { reason: 'approval' },
        content: joined.map((m) => this.participantNode(g, m)),
      });
    return result(iq, [
      { tag: 'membership_requests_action', attrs: {}, content: [{ tag: node.tag, attrs: {}, content: answers }] },
    ]);
  }

  // Someone asks to join `g` (the admins' devices hear of it).
  requestJoin(g, m) {
    g.requests.push(m);
    this.notify(g, m, {
      tag: 'created_membership_requests',
      attrs: { request_method: 'invite_link' },
      content: [this.participantNode(g, m)],
    });
  }

  // A member (or `by`, an admin) changes `g` from their phone.
  change(g, by, action, members) {
    for (const m of members) {
      if (action === 'add') g.members.push(m);
      if (action === 'remove') g.members.splice(g.members.indexOf(m), 1);
    }
    this.notify(g, by, { tag: action, attrs: {}, content: members.map((m) => this.participantNode(g, m)) });
  }

  // The "w:gp2" notification of a change by `actor`, to every linked device
  // of the group's members (and of members just removed).
  notify(g, actor, change) {
    const attrs = {
      from: g.id,
      type: 'w:gp2',
      id: randomBytes(8).toString('hex').toUpperCase(),
      t: String(Math.floor(Date.now() / 1000)),
    };
    if (actor) {
      attrs.participant = this.name(g, actor);
      if (g.addressing === 'lid') attrs.participant_pn = actor.phone;
    }
    for (const device of this.server.devices.values()) {
      if (device.loggedOut) continue;
      this.server.deliver(device.jid, { tag: 'notification', attrs: { ...attrs, to: device.jid }, content: [change] });
    }
  }
}
