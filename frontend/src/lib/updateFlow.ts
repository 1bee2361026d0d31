// The about dialog's update flow as a pure reducer: what the dialog knows (the check's
// state, the release shown, the last error, the application's update progress) and how
// each event changes it, and which phase of the flow it shows. The dialog drops the
// answers of an earlier opening before they get here.
import { IDLE_PROGRESS, type ReleaseInfo, type UpdateProgress } from '../api/types';

export type CheckState = 'idle' | 'checking' | 'available' | 'latest' | 'error';

export interface UpdateFlow {
  check: CheckState;
  shown: ReleaseInfo | null; // the release the dialog talks about
  error: string | null;
  progress: UpdateProgress;
}

export const INITIAL_FLOW: UpdateFlow = { check: 'idle', shown: null, error: null, progress: IDLE_PROGRESS };

export type UpdateEvent =
  | { type: 'closed' }
  | { type: 'checkStarted' }
  // The check's answer (or the main screen's release). With `resetWhenIdle` (a check the
  // user asked for), an answer without an update also clears an old progress.
  | { type: 'answered'; info: ReleaseInfo; resetWhenIdle: boolean }
  | { type: 'checkFailed'; message: string }
  // The progress as read from the application; null when it gave none.
  | { type: 'progressRead'; progress: UpdateProgress | null; resetWhenIdle: boolean }
  // The progress as the application announced it ("update:progress").
  | { type: 'progressEvent'; progress: UpdateProgress }
  | { type: 'downloadStarted' }
  | { type: 'downloadFailed'; message: string }
  | { type: 'installStarted' }
  | { type: 'installFailed'; message: string };

export function updateFlow(state: UpdateFlow, event: UpdateEvent): UpdateFlow {
  switch (event.type) {
    case 'closed':
      return INITIAL_FLOW;
    case 'checkStarted':
      return { ...state, check: 'checking', error: null };
    case 'answered': {
      const check = event.info.has_update ? 'available' : 'latest';
      const clear = check === 'latest' && event.resetWhenIdle;
      return { ...state, check, shown: event.info, progress: clear ? IDLE_PROGRESS : state.progress };
    }
    case 'checkFailed':
      return { ...state, check: 'error', error: event.message };
    case 'progressRead': {
      const p = event.progress;
      if (p && p.phase !== 'idle') return { ...state, progress: p };
      return event.resetWhenIdle ? { ...state, progress: IDLE_PROGRESS } : state;
    }
    case 'progressEvent': {
      const p = event.progress;
      return { ...state, progress: p, error: p.phase === 'error' && p.error ? p.error : state.error };
    }
    case 'downloadStarted':
      return { ...state, error: null };
    case 'downloadFailed':
      return { ...state, error: event.message };
    case 'installStarted':
      return { ...state, error: null, progress: { ...state.progress, phase: 'installing' } };
    case 'installFailed':
      return { ...state, error: event.message, progress: { ...state.progress, phase: 'ready' } };
  }
}

// What the dialog shows below its description.
export type UpdatePhaseView =
  | 'check' // the "Check for updates" button (spinning while it checks)
  | 'latest'
  | 'failed' // the error with "Retry"
  | 'offer' // an update to download (with the last error, if any)
  | 'downloading'
  | 'verifying'
  | 'ready' // downloaded: "Restart & install"
  | 'installing';

export function phaseView(state: UpdateFlow): UpdatePhaseView {
  if (state.check === 'available' && state.shown) {
    switch (state.progress.phase) {
      case 'downloading':
      case 'verifying':
      case 'ready':
      case 'installing':
        return state.progress.phase;
      default:
        return 'offer';
    }
  }
  if (state.check === 'latest') return 'latest';
  if (state.check === 'error' || state.progress.phase === 'error') return 'failed';
  return 'check';
}
