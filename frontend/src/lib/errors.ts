// The one place that turns the program's known failure texts into sentences a user can
// act on. Each rule finds a raw cause anywhere in the text (wrapped causes keep their
// words: "download redis 7.0.15: download: transfer closed with …"); the page's own lead
// ("Failed to start: ", "Download failed: ") stays in front. Unknown texts are returned
// unchanged.
import type { DownloadProgress } from '../api/types';
import { MAX_PORT, MIN_PORT } from './engines';

export interface ErrorContext {
  // The latest progress of the download that failed, when one was seen: it gives the
  // archive's size.
  progress?: Pick<DownloadProgress, 'bytes_done' | 'bytes_total'>;
}

const MB = 1024 * 1024;
const mb = (bytes: number) => (bytes / MB).toFixed(1);

// "stopped at 40 % (13.5 of 33.3 MB)", or as much of it as is known.
function stoppedAt(done: number | undefined, total: number | undefined): string {
  if (done !== undefined && total && total > 0 && done >= 0 && done <= total) {
    return `stopped at ${Math.floor((done / total) * 100)} % (${mb(done)} of ${mb(total)} MB)`;
  }
  if (done !== undefined && done > 0) return `stopped after ${mb(done)} MB`;
  return 'stopped part-way';
}

type Rule = (text: string, ctx: ErrorContext) => string | null;

const rules: Rule[] = [
  // A transfer cut short: curl says how much was still to come, or how much had come.
  (text, ctx) => {
    const m = /transfer closed with (\d+) bytes remaining/i.exec(text);
    if (!m) return null;
    const total = ctx.progress?.bytes_total || undefined;
    const done = total !== undefined ? total - Number(m[1]) : undefined;
    return `The download ${stoppedAt(done, total)} — Retry resumes it.`;
  },
  (text, ctx) => {
    const m = /(?:timed out|Operation too slow).*?with (\d+) out of (\d+) bytes received/i.exec(text);
    if (!m) return null;
    return `The download ${stoppedAt(Number(m[1]), Number(m[2]) || ctx.progress?.bytes_total)} — Retry resumes it.`;
  },
  (text, ctx) => {
    if (!/(Connection reset by peer|Recv failure|Failure when receiving data|connection died|partial file)/i.test(text)) {
      return null;
    }
    const p = ctx.progress;
    return `The connection dropped: the download ${stoppedAt(p?.bytes_done, p?.bytes_total)} — Retry resumes it.`;
  },
  (text) => {
    const m = /Could not resolve (?:host|proxy):\s*([^\s;,)]+)/i.exec(text);
    if (!m) return null;
    return `You appear to be offline: ${m[1]} could not be found. Check the network connection, then Retry.`;
  },
  (text) => {
    const m = /(?:Failed to connect to|Couldn't connect to server)\s*([^\s;,]*)/i.exec(text);
    if (!m) return null;
    const host = m[1] ? ` ${m[1]}` : ' the download server';
    return `Could not reach${host}: you may be offline, or the server is down. Retry in a moment.`;
  },
  (text) =>
    /(SHA256 mismatch|integrity check failed)/i.test(text)
      ? 'The downloaded archive was damaged (its checksum did not match). Retry downloads it again.'
      : null,
  (text) =>
    /No space left on device/i.test(text) ? 'The disk is full. Free some space, then Retry.' : null,
  (text) =>
    /no terminal emulator found/i.test(text)
      ? 'No terminal program was found. Install one (for example: sudo apt install xterm, or your desktop’s terminal) or set TERMINAL to the one you use.'
      : null,
  (text) =>
    /xdg-open not found/i.test(text)
      ? 'Opening folders needs xdg-open: install it with sudo apt install xdg-utils.'
      : null,
  (text) => {
    const m = /port (\d+) is already in use by another process/i.exec(text);
    return m ? `Port ${m[1]} is taken by another program on this computer. Choose another port.` : null;
  },
  (text) => {
    const m = /port (\d+) is already assigned to "((?:[^"\\]|\\.)*)"/i.exec(text);
    return m ? `Port ${m[1]} is already used by your instance “${m[2].replace(/\\(.)/g, '$1')}”. Choose another port.` : null;
  },
  (text) => {
    const m = /port (\d+) is already in use/i.exec(text);
    return m ? `Port ${m[1]} is already in use. Choose another port.` : null;
  },
  (text) => {
    const m = /port (-?\d+) is out of valid range/i.exec(text);
    return m ? `Port ${m[1]} cannot be used: choose a port from ${MIN_PORT} to ${MAX_PORT}.` : null;
  },
  (text) => {
    const m = /binaries not found for (.+?) v(\S+) \(/i.exec(text);
    return m ? `The engine of ${m[1]} is not downloaded yet: start the instance once, then try again.` : null;
  },
];

// The page's own lead of a toast or banner text, kept in front of the sentence.
const LEAD = /^((?:Failed to (?:start|stop)|Download failed|Delete failed|Failed to (?:start|stop) all): )/;

export function explainError(text: string, ctx: ErrorContext = {}): string {
  for (const rule of rules) {
    const sentence = rule(text, ctx);
    if (sentence !== null) {
      const lead = LEAD.exec(text)?.[1] ?? '';
      return lead + sentence;
    }
  }
  return text;
}

// Whether a failure is a port conflict, which the page answers with "Change port…".
export function isPortConflict(text: string): boolean {
  return /port conflict|port \d+ is already (?:in use|assigned)/i.test(text);
}
