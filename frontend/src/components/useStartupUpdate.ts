// The update check 1.5 s after start-up: a known release lights the header's pill, a new
// one is announced once (unless the user skipped that version), and a mandatory one opens
// the about dialog and holds every start until the update is installed.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../api/api';
import type { ReleaseInfo } from '../api/types';
import { readSkipped, startupDecision } from '../lib/update';
import { useT } from './texts';
import type { AddToast } from './toasts';

const STARTUP_CHECK_DELAY_MS = 1500;

export interface StartupUpdate {
  release: ReleaseInfo | null;
  mandatory: boolean;
  // Whether a mandatory update holds the page's actions; read at the moment of the action.
  isMandatory: () => boolean;
}

export function useStartupUpdate(addToast: AddToast, openAbout: () => void): StartupUpdate {
  const t = useT();
  const tRef = useRef(t);
  tRef.current = t;
  const [release, setRelease] = useState<ReleaseInfo | null>(null);
  const [mandatory, setMandatory] = useState(false);
  const mandatoryRef = useRef(false);
  mandatoryRef.current = mandatory;

  useEffect(() => {
    const check = setTimeout(() => {
      api.checkForUpdates().then(
        (info) => {
          const d = startupDecision(info, readSkipped());
          if (d.release) setRelease(d.release);
          if (d.mandatory) {
            setMandatory(true);
            openAbout();
          }
          if (d.toastVersion) {
            addToast(tRef.current('toasts.updateAvailable', { version: d.toastVersion }), 'info');
          }
        },
        () => {
          // a failed start-up check is silent
        },
      );
    }, STARTUP_CHECK_DELAY_MS);
    return () => clearTimeout(check);
  }, [addToast]);

  return { release, mandatory, isMandatory: () => mandatoryRef.current };
}
