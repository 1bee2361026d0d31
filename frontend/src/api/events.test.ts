import { describe, expect, it, vi } from 'vitest';
import { EventHub } from './events';

describe('EventHub', () => {
  it('delivers to every handler of a name, and off removes them all', () => {
    const hub = new EventHub();
    const a = vi.fn();
    const b = vi.fn();
    const other = vi.fn();
    hub.on('instance:status', a);
    hub.on('instance:status', b);
    hub.on('instance:error', other);
    hub.deliver('instance:status', ['id-1', 'running']);
    expect(a).toHaveBeenCalledWith('id-1', 'running');
    expect(b).toHaveBeenCalledWith('id-1', 'running');
    expect(other).not.toHaveBeenCalled();

    hub.off('instance:status');
    hub.deliver('instance:status', ['id-1', 'stopped']);
    expect(a).toHaveBeenCalledTimes(1);
    hub.deliver('instance:error', ['id-1', 'boom']);
    expect(other).toHaveBeenCalledWith('id-1', 'boom');
  });

  it('onUpdateProgress returns its unsubscribe', () => {
    const hub = new EventHub();
    const h = vi.fn();
    const stop = hub.onUpdateProgress(h);
    hub.deliver('update:progress', [{ phase: 'ready' }]);
    stop();
    hub.deliver('update:progress', [{ phase: 'idle' }]);
    expect(h.mock.calls).toEqual([[{ phase: 'ready' }]]);
  });

  it('subscribe returns what removes that one handler only', () => {
    const hub = new EventHub();
    const mine = vi.fn();
    const theirs = vi.fn();
    hub.on('snapshot:progress', theirs);
    const stop = hub.subscribe('snapshot:progress', mine);
    stop();
    hub.deliver('snapshot:progress', [{ phase: 'copying' }]);
    expect(mine).not.toHaveBeenCalled();
    expect(theirs).toHaveBeenCalledTimes(1);
  });

  it('keeps delivering when a handler throws', () => {
    const hub = new EventHub();
    const after = vi.fn();
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
    hub.on('download:complete', () => {
      throw new Error('bad handler');
    });
    hub.on('download:complete', after);
    hub.deliver('download:complete', ['redis', '7.4.1']);
    expect(after).toHaveBeenCalledWith('redis', '7.4.1');
    spy.mockRestore();
  });

  it('tells the transport once per name that gets a handler', () => {
    const first = vi.fn();
    const hub = new EventHub(first);
    hub.on('download:progress', () => {});
    hub.on('download:progress', () => {});
    hub.on('update:progress', () => {});
    expect(first.mock.calls).toEqual([['download:progress'], ['update:progress']]);
  });
});
