// Rules of the update indications: the start-up check, the header pill and the about
// dialog's download line.
import type { ReleaseInfo, UpdateProgress } from '../api/types';

export const SKIPPED_UPDATE_KEY = 'kelvarion-skipped-update';

export interface StartupDecision {
  release: ReleaseInfo | null; // held by the main screen while an update is known
  mandatory: boolean;
  openAbout: boolean;
  toastVersion: string | null; // version for the "is available" toast, if one is shown
}

export function startupDecision(info: ReleaseInfo | null | undefined, skipped: string | null): StartupDecision {
  if (!info || !info.has_update) {
    return { release: null, mandatory: false, openAbout: false, toastVersion: null };
  }
  if (info.mandatory) return { release: info, mandatory: true, openAbout: true, toastVersion: null };
  const toastVersion = skipped === info.latest_version ? null : info.latest_version;
  return { release: info, mandatory: false, openAbout: false, toastVersion };
}

export interface HeaderIndication {
  pillText: string | null; // null: no pill
  tooltip: string;
  tone: 'none' | 'info' | 'critical';
}

export function headerIndication(
  release: ReleaseInfo | null,
  mandatory: boolean,
  pillText: (version: string) => string,
): HeaderIndication {
  if (!release) return { pillText: null, tooltip: '', tone: 'none' };
  return {
    pillText: pillText(release.latest_version),
    tooltip: release.release_name,
    tone: mandatory ? 'critical' : 'info',
  };
}

const MIB = 1024 * 1024;

// "18% (12.3/70.0 MB)" and the bar width (at least 3 percent) while an update downloads.
export function downloadLine(p: UpdateProgress): { text: string; barWidth: number } {
  const percent = Number.isFinite(p.percent) ? p.percent : 0;
  let text = `${Math.round(percent)}%`;
  if (p.total > 0) {
    text += ` (${(p.downloaded / MIB).toFixed(1)}/${(p.total / MIB).toFixed(1)} MB)`;
  }
  return { text, barWidth: Math.min(100, Math.max(3, percent)) };
}

export function readSkipped(): string | null {
  try {
    return globalThis.localStorage?.getItem(SKIPPED_UPDATE_KEY) ?? null;
  } catch {
    return null;
  }
}

export function storeSkipped(version: string): void {
  try {
    globalThis.localStorage?.setItem(SKIPPED_UPDATE_KEY, version);
  } catch {
    // storage unavailable: the toast comes back next time
  }
}
