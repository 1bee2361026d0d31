// The page's own choices kept in local storage beside the theme and the locale.

export const START_AFTER_CREATE_KEY = 'kelvarion-start-after-create';

// Whether a new instance is started once created: yes unless the user said no.
export function readStartAfterCreate(): boolean {
  try {
    return globalThis.localStorage?.getItem(START_AFTER_CREATE_KEY) !== 'false';
  } catch {
    return true;
  }
}

export function storeStartAfterCreate(on: boolean): void {
  try {
    globalThis.localStorage?.setItem(START_AFTER_CREATE_KEY, on ? 'true' : 'false');
  } catch {
    // storage unavailable: the default comes back next time
  }
}
