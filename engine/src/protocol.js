// The engine's wire: one JSON object per line in both directions, UTF-8, each
// line at most MAX_LINE bytes. The engine's first line is its hello, carrying
// PROTOCOL; the program refuses an engine whose number differs from its own.
//
// From the program:
//   {"type":"call","id":<n>,"account":<id>,"op":<name>,"deadlineMs":<ms>,"args":{...}}
//   ("ping" needs no account: it is answered at once while the engine works)
//   {"type":"reply","id":<n>,"ok":true,"result":...} | {...,"ok":false,"error":{...}}
//   {"type":"shutdown"}
// From the engine:
//   {"type":"hello","protocol":PROTOCOL,"baileys":<version>,"waVersion":[a,b,c]}
//   {"type":"answer","id":<n>,"ok":true,"result":...} | {...,"ok":false,"error":{...}}
//   {"type":"event","account":<id>,"event":<name>,...}
//   {"type":"ask","id":<n>,"account":<id>,"op":<name>,...}   (the session store)
//   {"type":"fatal","text":<text>}
// Errors are {"kind":"status"|"notConnected"|"noDevice"|"timeout"|"badRequest"|
// "other","status":<WhatsApp's code, for "status">,"text":<text>}.

export const PROTOCOL = 1;
export const MAX_LINE = 16 * 1024 * 1024;

// Splits a byte stream into lines. A line longer than `maxLine` is dropped
// whole (`onOversize` hears of it once); it never grows the buffer past the cap.
export class LineSplitter {
  constructor(onLine, onOversize, maxLine = MAX_LINE) {
    this.onLine = onLine;
    this.onOversize = onOversize;
    this.maxLine = maxLine;
    this.parts = [];
    this.size = 0;
    this.skipping = false;
  }

  push(chunk) {
    let start = 0;
    for (;;) {
      const nl = chunk.indexOf(10, start);
      if (nl < 0) {
        this.keep(chunk.subarray(start));
        return;
      }
      this.keep(chunk.subarray(start, nl));
      if (!this.skipping) this.onLine(Buffer.concat(this.parts, this.size).toString('utf8'));
      this.parts = [];
      this.size = 0;
      this.skipping = false;
      start = nl + 1;
    }
  }

  keep(piece) {
    if (this.skipping || piece.length === 0) return;
    if (this.size + piece.length > this.maxLine) {
      this.parts = [];
      this.size = 0;
      this.skipping = true;
      this.onOversize();
      return;
    }
    this.parts.push(piece);
    this.size += piece.length;
  }
}

// One line for `message`, or null when it would pass the cap.
export function encodeLine(message, maxLine = MAX_LINE) {
  const text = JSON.stringify(message);
  if (Buffer.byteLength(text, 'utf8') > maxLine) return null;
  return text + '\n';
}
