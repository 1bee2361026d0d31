// The toast stack at the bottom right: newest at the bottom. Error toasts carry the
// explained text (lib/errors) and stay until closed; the others go after 2.8 s.
import { CircleAlert, CircleCheck, Info, X } from 'lucide-preact';
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { explainError } from '../lib/errors';
import { appendToast, toastLifetime, type Toast, type ToastAction, type ToastType } from '../lib/toasts';

export type AddToast = (text: string, type?: ToastType, action?: ToastAction) => void;

// `explain` turns an error text into what the user reads (the page's error sentences).
export function useToasts(explain: (text: string) => string = explainError): {
  toasts: Toast[];
  addToast: AddToast;
  removeToast: (id: string) => void;
} {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const explainRef = useRef(explain);
  explainRef.current = explain;
  const addToast = useCallback<AddToast>((text, type = 'info', action) => {
    const id = `toast-${Date.now()}-${Math.floor(Math.random() * 1e9)}`;
    const shown = type === 'error' ? explainRef.current(text) : text;
    setToasts((list) => appendToast(list, { id, text: shown, type, action }));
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
    const lifetime = toastLifetime(toast.type);
    if (lifetime === null) return;
    const timer = setTimeout(() => onClose(toast.id), lifetime);
    return () => clearTimeout(timer);
  }, [toast.id, toast.type, onClose]);
  return (
    <div
      role={toast.type === 'error' ? 'alert' : 'status'}
      data-toast-type={toast.type}
      class="pointer-events-auto flex w-80 animate-toast-in items-start gap-2 rounded-lg border border-line bg-surface px-3 py-2.5 text-[12.5px] text-fg shadow-lg shadow-black/10 dark:shadow-black/40"
    >
      {ICONS[toast.type]}
      <div class="min-w-0 flex-1">
        <span class="block break-words leading-4 whitespace-pre-line">{toast.text}</span>
        {toast.action && (
          <button
            type="button"
            data-toast-action
            class="mt-1.5 text-[12px] font-semibold text-accent hover:underline"
            onClick={() => {
              toast.action!.run();
              onClose(toast.id);
            }}
          >
            {toast.action.label}
          </button>
        )}
      </div>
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
