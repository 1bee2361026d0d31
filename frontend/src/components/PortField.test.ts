// @vitest-environment happy-dom
// The port field against an application that answers NextFreePort as the test says: the
// field offers the port it answered, asked once, and nothing when there is none.
import { h, render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { connect } from '../api/api';
import type { PortVerdict } from '../lib/ports';
import { PortField } from './PortField';

// The application's side: every call is recorded; NextFreePort answers with `nextFree`.
let calls: [string, unknown[]][] = [];
let nextFree: (port: number, id: string) => Promise<number | null>;

beforeAll(() => {
  connect(() => ({
    kind: 'preview',
    call: async (method, args) => {
      calls.push([method, args]);
      if (method === 'NextFreePort') return nextFree(args[0] as number, args[1] as string);
      throw new Error(`unexpected call of ${method}`);
    },
    listen: () => {},
    ready: () => {},
  }));
});

// Each case starts from an empty page and no calls.
let root: HTMLElement;
let typed: string[];
beforeEach(() => {
  calls = [];
  typed = [];
  root = document.createElement('div');
  document.body.append(root);
});
afterEach(() => {
  render(null, root);
  root.remove();
});

// Renders the field and lets the answers it asked for arrive.
async function showField(port: number, verdict: PortVerdict, self?: string) {
  const props = {
    id: 'port',
    label: 'Port',
    text: String(port),
    port,
    verdict,
    rangeText: 'out of range',
    self,
    onText: (text: string) => typed.push(text),
  };
  await act(() => render(h(PortField, props), root));
  await act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));
}

const offer = () => root.querySelector<HTMLButtonElement>('[data-port-next]');
const state = () => root.querySelector('#port-state')?.textContent;

describe('PortField', () => {
  it('offers the port the application answered, asked once, and takes it in one click', async () => {
    nextFree = async () => 7001; // not the port above: the field must not look for one itself
    await showField(6379, { kind: 'taken', owner: 'Cache' }, 'edited-id');
    expect(calls).toEqual([['NextFreePort', [6379, 'edited-id']]]);
    expect(state()).toBe('in use by Cache');
    expect(offer()?.textContent).toBe('Use 7001');
    offer()!.click();
    expect(typed).toEqual(['7001']);
  });

  it('asks with no instance from the new-instance dialog', async () => {
    nextFree = async () => 9000;
    await showField(8080, { kind: 'taken' });
    expect(calls).toEqual([['NextFreePort', [8080, '']]]);
    expect(offer()?.textContent).toBe('Use 9000');
  });

  it.each([
    ['the application has no free port', async () => null],
    ['the question fails', async () => Promise.reject(new Error('not reachable'))],
  ])('offers nothing when %s, and still says the port is in use', async (_case, answer) => {
    nextFree = answer;
    await showField(6379, { kind: 'taken' });
    expect(calls).toHaveLength(1);
    expect(offer()).toBeNull();
    expect(state()).toBe('in use');
  });

  it('does not ask while the port is free or out of range', async () => {
    nextFree = async () => 7001;
    await showField(6390, { kind: 'free' });
    await showField(80, { kind: 'range' });
    expect(calls).toEqual([]);
    expect(offer()).toBeNull();
  });

  it('never offers the answer for an earlier port once the port changed', async () => {
    nextFree = async () => 7001;
    await showField(6379, { kind: 'taken' });
    expect(offer()?.textContent).toBe('Use 7001');
    nextFree = () => new Promise(() => {}); // the answer for the new port is still on its way
    await showField(6380, { kind: 'taken' });
    expect(calls.map(([, args]) => args[0])).toEqual([6379, 6380]);
    expect(offer()).toBeNull();
  });
});
