import { describe, expect, it, vi } from 'vitest';
import { createNativeTransport, type MessageHandler } from './native';

// A stand-in of the shell's script message handler: answers calls by method name.
function fakeShell(answers: Record<string, () => unknown>) {
  const messages: unknown[] = [];
  const handler: MessageHandler = {
    postMessage(message) {
      messages.push(message);
      const m = message as { method: string };
      if (m.method === '__ready') return Promise.resolve(null);
      const answer = answers[m.method!];
      return answer ? Promise.resolve().then(answer) : Promise.reject(new Error(`unknown method ${m.method}`));
    },
  };
  return { handler, messages };
}

describe('native transport', () => {
  it('sends each call as a message and passes its result or error on', async () => {
    const { handler, messages } = fakeShell({
      ListInstances: () => null,
      SuggestPort: () => 5433,
      GetAppVersion: () => '0.2.1-beta',
      StartInstance: () => Promise.reject('instance not found: x'),
      OpenURL: () => {
        throw 'refused by the shell';
      },
    });
    const win = {} as Window;
    const t = createNativeTransport(handler, () => {}, win);
    t.ready();
    t.ready();

    await expect(t.call('ListInstances', [])).resolves.toBeNull();
    await expect(t.call('SuggestPort', ['postgresql'])).resolves.toBe(5433);
    await expect(t.call('GetAppVersion', [])).resolves.toBe('0.2.1-beta');
    await expect(t.call('StartInstance', ['x'])).rejects.toThrow('instance not found: x');
    await expect(t.call('OpenURL', ['ftp://x'])).rejects.toThrow('refused by the shell');
    await expect(t.call('Nope', [])).rejects.toThrow('unknown method Nope');

    expect(messages.filter((m) => (m as { method: string }).method === '__ready')).toHaveLength(1);
    expect(messages).toContainEqual({ method: 'SuggestPort', args: ['postgresql'] });
  });

  it('installs the dispatcher the shell delivers events through', () => {
    const { handler } = fakeShell({});
    const win = {} as Window;
    const deliver = vi.fn();
    createNativeTransport(handler, deliver, win);
    win.__kelvarionEmit!('instance:status', ['id-1', 'running']);
    win.__kelvarionEmit!('download:complete', '["redis","7.4.1"]');
    expect(deliver.mock.calls).toEqual([
      ['instance:status', ['id-1', 'running']],
      ['download:complete', ['redis', '7.4.1']],
    ]);
  });
});
