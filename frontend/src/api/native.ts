// The window's transport: WebKit's script message handler "kelvarion", whose postMessage
// ({method, args}) returns a promise that resolves with the method's result (null for
// none) or rejects with its error text, and the global dispatcher __kelvarionEmit(name,
// args) through which the shell delivers events. The page announces itself with the
// pseudo-method "__ready"; the shell holds events back until then.
import { asError, type Deliver, type Transport } from './transport';

export interface MessageHandler {
  postMessage(message: unknown): Promise<unknown> | unknown;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
    __kelvarionEmit?: (name: string, args: unknown) => void;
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
  win.__kelvarionEmit = (name: string, args: unknown) => {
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
      try {
        return (await handler.postMessage({ method, args })) ?? null;
      } catch (reason) {
        throw asError(reason);
      }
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
        .then(() => handler.postMessage({ method: '__ready', args: [] }))
        .catch((err) => console.error('announcing the page failed', err));
    },
  };
}
