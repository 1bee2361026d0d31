// The three ways the page reaches the application: the window's script message handler,
// the HTTP bridge of `kelvarion serve`, and the in-page preview simulation.

export type TransportKind = 'native' | 'http' | 'preview';

export interface Transport {
  kind: TransportKind;
  // Calls a bound method with its arguments; rejects with an Error carrying the
  // application's message text when the method fails.
  call(method: string, args: unknown[]): Promise<unknown>;
  // Called once per event name that gets a handler.
  listen(name: string): void;
  // Called once the page has subscribed to the events it needs at start.
  ready(): void;
  // The page's answer to a question the application asked through "dialog:question"
  // (only the browser bridge asks its questions that way).
  answer?(id: string, text: string): Promise<void>;
}

export type Deliver = (name: string, args: unknown[]) => void;

// Makes a transport that hands the application's events to `deliver`.
export type TransportFactory = (deliver: Deliver) => Transport;

// The body of an answer, the same in the window and over HTTP:
// {"result": <value>} or {"error": "<message>"}.
export function unwrapEnvelope(reply: unknown): unknown {
  let body = reply;
  if (typeof body === 'string') {
    try {
      body = JSON.parse(body);
    } catch {
      throw new Error(`malformed reply: ${body}`);
    }
  }
  if (body === null || typeof body !== 'object' || Array.isArray(body)) {
    throw new Error('malformed reply');
  }
  const envelope = body as { result?: unknown; error?: unknown };
  if (typeof envelope.error === 'string') throw new Error(envelope.error);
  return envelope.result === undefined ? null : envelope.result;
}

// Keeps a rejection's message whatever form the web view gives it.
export function asError(reason: unknown): Error {
  if (reason instanceof Error) return reason;
  if (typeof reason === 'string') return new Error(reason);
  if (reason && typeof reason === 'object' && 'message' in reason) {
    return new Error(String((reason as { message: unknown }).message));
  }
  return new Error(String(reason));
}
