// The toast list's rules, apart from their drawing.
export type ToastType = 'success' | 'error' | 'info';
export interface Toast {
  id: string;
  text: string;
  type: ToastType;
}

// `list` with `toast` at the end, unless a toast of the same text and type is still shown:
// a failed engine download is announced once for the engine and once for the instance
// waiting on it, in the same words, and the user should read it once.
export function appendToast(list: Toast[], toast: Toast): Toast[] {
  if (list.some((t) => t.text === toast.text && t.type === toast.type)) return list;
  return [...list, toast];
}

// How long a toast stays on its own: errors stay until closed, so a failure is never missed.
export function toastLifetime(type: ToastType, lifetimeMs: number): number | null {
  return type === 'error' ? null : lifetimeMs;
}
