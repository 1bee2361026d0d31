// The toast list's rules, apart from their drawing.
export type ToastType = 'success' | 'error' | 'info';
export interface ToastAction {
  label: string;
  run: () => void;
}
export interface Toast {
  id: string;
  text: string;
  type: ToastType;
  action?: ToastAction;
}

// How long a toast stays: errors until the user dismisses them (a failure read in 2.8 s
// is a failure missed), the others 2.8 s.
export function toastLifetime(type: ToastType): number | null {
  return type === 'error' ? null : 2800;
}

// `list` with `toast` at the end, unless a toast of the same text and type is still shown:
// a failed engine download is announced once for the engine and once for the instance
// waiting on it, in the same words, and the user should read it once.
export function appendToast(list: Toast[], toast: Toast): Toast[] {
  if (list.some((t) => t.text === toast.text && t.type === toast.type)) return list;
  return [...list, toast];
}
