import { describe, expect, it } from 'vitest';
import { IDLE_PROGRESS, type UpdateProgress } from '../api/types';
import { release } from './releaseFixture';
import { INITIAL_FLOW, phaseView, updateFlow, type UpdateEvent, type UpdateFlow } from './updateFlow';

const progress = (phase: string, p: Partial<UpdateProgress> = {}): UpdateProgress => ({
  phase,
  downloaded: 0,
  total: 0,
  percent: 0,
  ...p,
});
const flow = (f: Partial<UpdateFlow> = {}): UpdateFlow => ({ ...INITIAL_FLOW, ...f });

const NEWER = release();
const CURRENT = release({ has_update: false, latest_version: '0.2.1' });
const HALF = progress('downloading', { downloaded: 5, total: 10, percent: 50 });
const READY = progress('ready', { percent: 100 });

describe('updateFlow', () => {
  it.each<[string, UpdateFlow, UpdateEvent, UpdateFlow]>([
    [
      'closing forgets everything',
      flow({ check: 'available', shown: NEWER, error: 'x', progress: HALF }),
      { type: 'closed' },
      INITIAL_FLOW,
    ],
    ['a check clears the last error', flow({ check: 'error', error: 'timeout' }), { type: 'checkStarted' }, flow({ check: 'checking' })],
    [
      'an update found keeps the progress shown',
      flow({ check: 'checking', progress: READY }),
      { type: 'answered', info: NEWER, resetWhenIdle: true },
      flow({ check: 'available', shown: NEWER, progress: READY }),
    ],
    [
      'no update, on opening: the progress stays',
      flow({ progress: READY }),
      { type: 'answered', info: CURRENT, resetWhenIdle: false },
      flow({ check: 'latest', shown: CURRENT, progress: READY }),
    ],
    [
      'no update, on a check the user asked for: the progress is cleared',
      flow({ check: 'checking', progress: READY }),
      { type: 'answered', info: CURRENT, resetWhenIdle: true },
      flow({ check: 'latest', shown: CURRENT, progress: IDLE_PROGRESS }),
    ],
    [
      'a failed check keeps the release it showed',
      flow({ check: 'checking', shown: NEWER }),
      { type: 'checkFailed', message: 'timeout' },
      flow({ check: 'error', shown: NEWER, error: 'timeout' }),
    ],
    [
      'progress read while something happens',
      flow({ check: 'available', shown: NEWER }),
      { type: 'progressRead', progress: HALF, resetWhenIdle: false },
      flow({ check: 'available', shown: NEWER, progress: HALF }),
    ],
    [
      'an idle progress read on opening keeps what is shown',
      flow({ progress: HALF }),
      { type: 'progressRead', progress: IDLE_PROGRESS, resetWhenIdle: false },
      flow({ progress: HALF }),
    ],
    [
      'no progress at all, on a check the user asked for, clears it',
      flow({ progress: HALF }),
      { type: 'progressRead', progress: null, resetWhenIdle: true },
      flow({ progress: IDLE_PROGRESS }),
    ],
    [
      'an announced progress replaces the shown one',
      flow({ check: 'available', shown: NEWER, error: 'old', progress: HALF }),
      { type: 'progressEvent', progress: READY },
      flow({ check: 'available', shown: NEWER, error: 'old', progress: READY }),
    ],
    [
      'an announced failure brings its message',
      flow({ check: 'available', shown: NEWER, progress: HALF }),
      { type: 'progressEvent', progress: progress('error', { error: 'checksum mismatch' }) },
      flow({ check: 'available', shown: NEWER, error: 'checksum mismatch', progress: progress('error', { error: 'checksum mismatch' }) }),
    ],
    [
      'an announced failure without a message keeps the last error',
      flow({ error: 'old' }),
      { type: 'progressEvent', progress: progress('error') },
      flow({ error: 'old', progress: progress('error') }),
    ],
    ['a download clears the last error', flow({ error: 'old' }), { type: 'downloadStarted' }, flow()],
    ['a refused download says why', flow(), { type: 'downloadFailed', message: 'Download failed' }, flow({ error: 'Download failed' })],
    [
      'installing shows at once',
      flow({ check: 'available', shown: NEWER, error: 'old', progress: READY }),
      { type: 'installStarted' },
      flow({ check: 'available', shown: NEWER, progress: { ...READY, phase: 'installing' } }),
    ],
    [
      'a refused installation goes back to ready with the reason',
      flow({ check: 'available', shown: NEWER, progress: { ...READY, phase: 'installing' } }),
      { type: 'installFailed', message: 'no opener' },
      flow({ check: 'available', shown: NEWER, error: 'no opener', progress: READY }),
    ],
  ])('%s', (_case, before, event, after) => {
    const frozen = structuredClone(before);
    expect(updateFlow(before, event)).toEqual(after);
    expect(before).toEqual(frozen); // the state given is never changed
  });
});

describe('phaseView', () => {
  it.each<[string, UpdateFlow, ReturnType<typeof phaseView>]>([
    ['nothing known yet', flow(), 'check'],
    ['checking', flow({ check: 'checking' }), 'check'],
    ['up to date', flow({ check: 'latest', shown: CURRENT }), 'latest'],
    ['the check failed', flow({ check: 'error', error: 'timeout' }), 'failed'],
    ['an update failed before a check answered', flow({ progress: progress('error') }), 'failed'],
    ['an update to offer', flow({ check: 'available', shown: NEWER }), 'offer'],
    ['an update whose download failed is offered again', flow({ check: 'available', shown: NEWER, progress: progress('error') }), 'offer'],
    ['downloading', flow({ check: 'available', shown: NEWER, progress: HALF }), 'downloading'],
    ['verifying', flow({ check: 'available', shown: NEWER, progress: progress('verifying') }), 'verifying'],
    ['ready', flow({ check: 'available', shown: NEWER, progress: READY }), 'ready'],
    ['installing', flow({ check: 'available', shown: NEWER, progress: progress('installing') }), 'installing'],
    ['available without a release to show', flow({ check: 'available' }), 'check'],
  ])('%s', (_case, state, want) => {
    expect(phaseView(state)).toBe(want);
  });
});
