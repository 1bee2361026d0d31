import { describe, expect, it } from 'vitest';
import { quickAddAllowed, reasonFor } from './availability';
import { versionLabel } from './engines';

const NO_MYSQL = 'No MySQL build for this system: install MySQL server with your package manager, or set a mirror';
const answer = { postgresql: '', mysql: NO_MYSQL, mariadb: '', redis: '' };

describe('engine availability', () => {
  it.each([
    ['mysql', null, NO_MYSQL, false],
    ['postgresql', null, '', true],
    ['postgresql', 'redis', '', false], // another quick add is running
    ['oracle', null, '', true], // not named: the application decides at creation
  ])('%s while adding %s', (engine, creating, reason, allowed) => {
    expect(reasonFor(answer, engine)).toBe(reason);
    expect(quickAddAllowed(answer, engine, creating)).toBe(allowed);
  });

  it('takes everything as possible before the application answered', () => {
    expect(quickAddAllowed({}, 'mysql', null)).toBe(true);
  });
});

describe('versionLabel', () => {
  it.each([
    ['system-16.6', '16.6 (installed)'],
    ['system-10.11.19-2', '10.11.19 (installed 2)'],
    ['17.0', '17.0'],
    ['system-', 'system-'],
    ['latest', 'latest'],
  ])('%s', (version, label) => {
    expect(versionLabel(version)).toBe(label);
  });
});
