// The page's two views of the application's bound-method table, against the checked-in
// list (methods.json, which the application's own test compares with its table): the
// method wrapper calls exactly those methods and the preview simulation answers exactly
// those.
import { afterEach, describe, expect, it, vi } from 'vitest';
import methods from './methods.json';
import { PreviewBackend } from '../preview/preview';

afterEach(() => {
  vi.unstubAllGlobals();
  vi.resetModules();
});

// The method names `api` sends, read off a window handler that records every call. Each
// wrapper is called once without arguments and once with one of each kind, so a wrapper
// that picks its method by its arguments (checkPort) shows both.
async function namesTheWrapperCalls(): Promise<string[]> {
  const called = new Set<string>();
  const handler = {
    postMessage: (message: { method: string }) => {
      called.add(message.method);
      return null;
    },
  };
  vi.stubGlobal('window', { webkit: { messageHandlers: { kelvarion: handler } } });
  const { api, connect } = await import('./api');
  connect(() => {
    throw new Error('the stubbed window has the native handler: no preview is made');
  });
  for (const wrapper of Object.values(api) as ((...args: unknown[]) => Promise<unknown>)[]) {
    await wrapper();
    await wrapper('x', 'x', 1);
  }
  called.delete('__ready');
  return [...called].sort();
}

describe('the bound-method list', () => {
  it('is sorted and has no name twice', () => {
    expect(methods).toEqual([...new Set(methods)].sort());
    expect(methods.length).toBeGreaterThan(0);
  });

  it('is what the method wrapper calls', async () => {
    expect(await namesTheWrapperCalls()).toEqual(methods);
  });

  it('is what the preview simulation answers', () => {
    expect(new PreviewBackend(() => {}).methodNames()).toEqual(methods);
  });
});
