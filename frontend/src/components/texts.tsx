// The text provider: the current locale and `t`, available to every component.
import { createContext, type ComponentChildren } from 'preact';
import { useCallback, useContext, useMemo, useState } from 'preact/hooks';
import {
  availableLocales,
  initialLocale,
  storeLocale,
  tables,
  translate,
  type Translate,
} from '../lib/i18n';

export interface Texts {
  locale: string;
  setLocale: (code: string) => void;
  availableLocales: { code: string; label: string }[];
  t: Translate;
}

const TextContext = createContext<Texts>({
  locale: 'en',
  setLocale: () => {},
  availableLocales,
  t: (key, params) => translate('en', key, params),
});

export function TextProvider({ children }: { children: ComponentChildren }) {
  const [locale, setLocaleState] = useState(initialLocale);
  const setLocale = useCallback((code: string) => {
    if (!tables[code]) return;
    setLocaleState(code);
    storeLocale(code);
  }, []);
  const value = useMemo<Texts>(
    () => ({
      locale,
      setLocale,
      availableLocales,
      t: (key, params) => translate(locale, key, params),
    }),
    [locale, setLocale],
  );
  return <TextContext.Provider value={value}>{children}</TextContext.Provider>;
}

export function useTexts(): Texts {
  return useContext(TextContext);
}

export function useT(): Translate {
  return useContext(TextContext).t;
}
