// The window's transport: WebKit's script message handler "kelvarion", whose postMessage
// returns a promise of the application's reply, and a global dispatcher through which the
// shell delivers events.
import { asError, unwrapEnvelope, type Deliver, type Transport } from './transport';

export interface MessageHandler {
  postMessage(message: unknown): Promise<unknown> | unknown;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
    kelvarionDispatch?: (name: string, args: unknown) => void;
  }
}

export function nativeHandler(win: Window = window): MessageHandler | undefined {
  return win.webkit?.messageHandlers?.kelvarion;
}

export function createNativeTransport(
  handler: MessageHandler,
  deliver: Deliver,
  win: Window = window,
): Transport {
  // The shell calls this with the event name and its arguments as a JSON array (an
  // already parsed array or its text).
  win.kelvarionDispatch = (name: string, args: unknown) => {
    let list = args;
    if (typeof list === 'string') {
      try {
        list = JSON.parse(list);
      } catch {
        console.error(`malformed arguments of event ${name}`);
        return;
      }
    }
    deliver(name, Array.isArray(list) ? list : [list]);
  };
  let announced = false;
  return {
    kind: 'native',
    async call(method, args) {
      let reply: unknown;
      try {
        reply = await handler.postMessage({ type: 'call', method, args });
      } catch (reason) {
        throw asError(reason);
      }
      return unwrapEnvelope(reply);
    },
    listen() {
      // The shell sends every event; nothing to subscribe to.
    },
    // Events sent before the page listens would be lost: the shell queues them until the
    // page says it is ready.
    ready() {
      if (announced) return;
      announced = true;
      Promise.resolve()
        .then(() => handler.postMessage({ type: 'ready' }))
        .catch((err) => console.error('announcing the page failed', err));
    },
  };
}
