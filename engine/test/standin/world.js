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

export class World {
  constructor(server) {
    this.server = server;
    this.groups = new Map();
    server.handlers['w:g2'] = (conn, iq) => this.onGroupQuery(conn, iq);
  }

  // `addressing`: 'pn' (members named by phone) or 'lid' (by LID, with the
  // phone alongside).
  group({ id, subject, addressing = 'pn', members = [], announce = false, desc = '', requests = [] }) {
    const g = { id, subject, addressing, members: [...members], announce, desc, descId: desc ? 'd1' : '', requests: [...requests] };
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
    if (g.desc) content.push({ tag: 'description', attrs: { id: g.descId, t: '1700000000' }, content: [{ tag: 'body', attrs: {}, content: Buffer.from(g.desc) }] });
    return {
      tag: 'group',
      attrs: { id: g.id.split('@')[0], subject: g.subject, s_t: '1700000000', creation: '1690000000', addressing_mode: g.addressing, size: String(g.members.length) },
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
            content: g.requests.map((m) => ({ tag: 'membership_approval_request', attrs: { jid: this.name(g, m), request_time: '1700000100' } })),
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
        this.notify(g, actor, { tag: 'description', attrs: { id: g.descId }, content: body ? [body] : [{ tag: 'delete', attrs: {} }] });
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
    if (changed.length) this.notify(g, actor, { tag: action, attrs: {}, content: changed.map((m) => this.participantNode(g, m)) });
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
    if (joined.length) this.notify(g, actor, { tag: 'add', attrs: { reason: 'approval' }, content: joined.map((m) => this.participantNode(g, m)) });
    return result(iq, [{ tag: 'membership_requests_action', attrs: {}, content: [{ tag: node.tag, attrs: {}, content: answers }] }]);
  }

  // Someone asks to join `g` (the admins' devices hear of it).
  requestJoin(g, m) {
    g.requests.push(m);
    this.notify(g, m, { tag: 'created_membership_requests', attrs: { request_method: 'invite_link' }, content: [this.participantNode(g, m)] });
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
    const attrs = { from: g.id, type: 'w:gp2', id: randomBytes(8).toString('hex').toUpperCase(), t: String(Math.floor(Date.now() / 1000)) };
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

