// Text lookup over the locale tables. Pure: the current locale is passed in, so the
// lookup can be used (and tested) outside of any component.
import { en } from './texts_en';

export type TextTable = { [key: string]: string | TextTable };
export type Params = Record<string, string | number>;

export const tables: Record<string, TextTable> = { en };
export const availableLocales = [{ code: 'en', label: 'English' }];
export const LOCALE_KEY = 'kelvarion-locale';

function walk(table: TextTable | undefined, key: string): string | undefined {
  let node: string | TextTable | undefined = table;
  for (const part of key.split('.')) {
    if (node === undefined || typeof node === 'string') return undefined;
    node = node[part];
  }
  return typeof node === 'string' ? node : undefined;
}

// Fills {word} placeholders that have a parameter; others stay as they are.
export function interpolate(text: string, params?: Params): string {
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (whole, word: string) =>
    Object.prototype.hasOwnProperty.call(params, word) ? String(params[word]) : whole,
  );
}

// The text of `key` in `locale`, else in English, else the key itself.
export function translate(locale: string, key: string, params?: Params): string {
  let text = walk(tables[locale], key);
  if (text === undefined && locale !== 'en') text = walk(tables.en, key);
  return interpolate(text ?? key, params);
}

export type Translate = (key: string, params?: Params) => string;

export const tEn: Translate = (key, params) => translate('en', key, params);

// The locale stored at start when it has a table, else English. Storage errors are ignored.
export function initialLocale(): string {
  try {
    const stored = globalThis.localStorage?.getItem(LOCALE_KEY);
    if (stored && tables[stored]) return stored;
  } catch {
    // storage unavailable: English
  }
  return 'en';
}

export function storeLocale(code: string): void {
  try {
    globalThis.localStorage?.setItem(LOCALE_KEY, code);
  } catch {
    // storage unavailable: the choice lasts for this page only
  }
}
