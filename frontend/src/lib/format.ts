// Small formatting helpers shared by every screen.
import { tEn, type Translate } from './i18n';

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'];

// A size text such as "1.5 MB": binary units, `decimals` places with trailing zeros dropped.
export function formatBytes(bytes?: number | null, decimals = 1): string {
  if (bytes === undefined || bytes === null || !Number.isFinite(bytes) || bytes <= 0) {
    return '0 B';
  }
  let unit = 0;
  let value = bytes;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  const places = Math.max(0, Math.floor(decimals));
  return `${parseFloat(value.toFixed(places))} ${UNITS[unit]}`;
}

// The message of a failure as the user should read it: trimmed, without a leading
// "Error:", and never empty.
export function errorText(failure: unknown, t: Translate = tEn): string {
  let text: string;
  if (typeof failure === 'string') {
    text = failure;
  } else if (failure instanceof Error || (failure && typeof failure === 'object' && 'message' in failure)) {
    const message = (failure as { message?: unknown }).message;
    text = typeof message === 'string' && message !== '' ? message : String(failure);
  } else if (failure === undefined || failure === null) {
    text = '';
  } else {
    text = String(failure);
  }
  text = text.trim();
  if (text === '') return t('common.unexpectedError');
  return text.replace(/^error:\s*/i, '');
}

// The failure's own message when it has one (for texts with a fallback of their own).
export function failureMessage(failure: unknown): string {
  if (typeof failure === 'string') return failure.trim();
  if (failure && typeof failure === 'object' && 'message' in failure) {
    const message = (failure as { message?: unknown }).message;
    if (typeof message === 'string') return message.trim();
  }
  return '';
}
