// The toast stack at the bottom right: newest at the bottom, each gone 2.8 s after it shows,
// except errors, which stay until closed.
import { CircleAlert, CircleCheck, Info, X } from 'lucide-preact';
import { useCallback, useEffect, useState } from 'preact/hooks';
import { appendToast, type Toast, type ToastType, toastLifetime } from '../lib/toasts';

export type AddToast = (text: string, type?: ToastType) => void;

export const TOAST_LIFETIME_MS = 2800;

export function useToasts(): { toasts: Toast[]; addToast: AddToast; removeToast: (id: string) => void } {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const addToast = useCallback<AddToast>((text, type = 'info') => {
    const id = `toast-${Date.now()}-${Math.floor(Math.random() * 1e9)}`;
    setToasts((list) => appendToast(list, { id, text, type }));
  }, []);
  const removeToast = useCallback((id: string) => {
    setToasts((list) => list.filter((toast) => toast.id !== id));
  }, []);
  return { toasts, addToast, removeToast };
}

const ICONS = {
  success: <CircleCheck size={16} class="shrink-0 text-ok" />,
  error: <CircleAlert size={16} class="shrink-0 text-bad" />,
  info: <Info size={16} class="shrink-0 text-accent" />,
};

function ToastItem({ toast, onClose }: { toast: Toast; onClose: (id: string) => void }) {
  useEffect(() => {
    const lifetime = toastLifetime(toast.type, TOAST_LIFETIME_MS);
    if (lifetime === null) return undefined;
    const timer = setTimeout(() => onClose(toast.id), lifetime);
    return () => clearTimeout(timer);
  }, [toast.id, toast.type, onClose]);
  return (
    <div
      role="status"
      data-toast-type={toast.type}
      class="pointer-events-auto flex w-72 animate-toast-in items-start gap-2 rounded-lg border border-line bg-surface px-3 py-2.5 text-[12.5px] text-fg shadow-lg shadow-black/10 dark:shadow-black/40"
    >
      {ICONS[toast.type]}
      <span class="min-w-0 flex-1 break-words leading-4">{toast.text}</span>
      <button
        type="button"
        aria-label="Close"
        class="-mr-1 rounded p-0.5 text-muted hover:bg-hover hover:text-fg"
        onClick={() => onClose(toast.id)}
      >
        <X size={13} />
      </button>
    </div>
  );
}

export function ToastStack({ toasts, onClose }: { toasts: Toast[]; onClose: (id: string) => void }) {
  return (
    <div class="pointer-events-none fixed right-3 bottom-3 z-[100] flex flex-col items-end gap-2">
      {toasts.map((toast) => (
        <ToastItem key={toast.id} toast={toast} onClose={onClose} />
      ))}
    </div>
  );
}
