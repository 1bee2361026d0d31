// The theme while the page runs: a stored choice wins; without one the page follows the
// system's colour scheme, also when it changes.
import { useCallback, useEffect, useState } from 'preact/hooks';

export const THEME_KEY = 'kelvarion-theme';
type Choice = 'dark' | 'light' | 'system';

function storedChoice(): Choice {
  try {
    const v = localStorage.getItem(THEME_KEY);
    if (v === 'dark' || v === 'light') return v;
  } catch {
    // storage unavailable: follow the system
  }
  return 'system';
}

function systemDark(): boolean {
  try {
    return window.matchMedia('(prefers-color-scheme: dark)').matches;
  } catch {
    return false;
  }
}

export function useTheme(): { dark: boolean; toggle: () => void } {
  const [choice, setChoice] = useState<Choice>(storedChoice);
  const [sysDark, setSysDark] = useState(systemDark);

  useEffect(() => {
    if (choice !== 'system') return;
    const query = window.matchMedia('(prefers-color-scheme: dark)');
    const onChange = (e: MediaQueryListEvent) => setSysDark(e.matches);
    setSysDark(query.matches);
    query.addEventListener('change', onChange);
    return () => query.removeEventListener('change', onChange);
  }, [choice]);

  const dark = choice === 'system' ? sysDark : choice === 'dark';
  useEffect(() => {
    document.documentElement.classList.toggle('dark', dark);
  }, [dark]);

  const toggle = useCallback(() => {
    const next: Choice = document.documentElement.classList.contains('dark') ? 'light' : 'dark';
    setChoice(next);
    try {
      localStorage.setItem(THEME_KEY, next);
    } catch {
      // storage unavailable: the choice lasts for this page only
    }
  }, []);

  return { dark, toggle };
}
