// Preload for a Node that runs the engine against the stand-in (given with
// --import in that Node's NODE_OPTIONS, never by the product): Baileys then
// checks the server's certificate chain against the stand-in's root key
// instead of WhatsApp's. The check itself stays as Baileys does it.

import { WA_CERT_DETAILS } from '@whiskeysockets/baileys';

import { ROOT } from './root-key.js';

WA_CERT_DETAILS.PUBLIC_KEY = ROOT.public;
