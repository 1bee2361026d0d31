// Small building blocks shared by the screens.
import type { ComponentChildren, JSX } from 'preact';
import { CircleAlert, Database, LoaderCircle, X } from 'lucide-preact';
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { presentation } from '../lib/engines';

export function Spinner({ size = 14, class: cls = '' }: { size?: number; class?: string }) {
  return <LoaderCircle size={size} class={`shrink-0 animate-spin ${cls}`} />;
}

export function EngineBadge({
  engine,
  size = 32,
  round = false,
  color,
  fallbackIcon = false,
}: {
  engine: string;
  size?: number;
  round?: boolean;
  color?: string | null;
  fallbackIcon?: boolean;
}) {
  const p = presentation(engine);
  const bg = color ?? p.color;
  const style: JSX.CSSProperties = {
    width: `${size}px`,
    height: `${size}px`,
    fontSize: `${Math.round(size * 0.4)}px`,
    background: bg ?? undefined,
  };
  return (
    <span
      class={`inline-flex shrink-0 items-center justify-center font-bold text-white shadow-sm ${
        round ? 'rounded-full' : 'rounded-lg'
      } ${bg ? '' : 'bg-slate-500 dark:bg-slate-600'}`}
      style={style}
      aria-hidden="true"
    >
      {!bg && fallbackIcon ? <Database size={Math.round(size * 0.5)} /> : p.letters}
    </span>
  );
}

export type Tone = 'ok' | 'bad' | 'warn' | 'idle';

export function StatusDot({ tone, pulse = false }: { tone: Tone; pulse?: boolean }) {
  const color = { ok: 'bg-ok', bad: 'bg-bad', warn: 'bg-warn', idle: 'bg-faint' }[tone];
  return (
    <span
      class={`inline-block h-2 w-2 shrink-0 rounded-full ${color} ${pulse ? 'animate-pulse-dot' : ''}`}
    />
  );
}

export function ErrorBanner({ text }: { text: string | null }) {
  if (!text) return null;
  return (
    <div
      role="alert"
      class="flex items-start gap-2 rounded-lg border border-bad/40 bg-bad/10 px-3 py-2 text-[12.5px] text-bad"
    >
      <CircleAlert size={15} class="mt-px shrink-0" />
      <span class="min-w-0 break-words">{text}</span>
    </div>
  );
}

// Copies text to the clipboard; falls back to a hidden text area where the asynchronous
// clipboard is not offered (an insecure origin).
export async function copyText(text: string): Promise<void> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return;
    }
  } catch {
    // fall back below
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  try {
    document.execCommand('copy');
  } finally {
    area.remove();
  }
}

// A flag that turns itself off again after `ms` (copy feedback).
export function useFlash(ms = 2000): [string | null, (key: string) => void] {
  const [value, setValue] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);
  const flash = useCallback(
    (key: string) => {
      clearTimeout(timer.current);
      setValue(key);
      timer.current = setTimeout(() => setValue(null), ms);
    },
    [ms],
  );
  return [value, flash];
}

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

// Focus while a dialog is open: it moves into the dialog (onto `initialFocus`, a selector
// inside it, else the first field or button that is not a close button), Tab and
// Shift+Tab stay inside, and when the dialog goes the focus returns to where it was.
function useDialogFocus(box: { current: HTMLDivElement | null }, initialFocus?: string) {
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const el = box.current;
    if (el) {
      const all = [...el.querySelectorAll<HTMLElement>(FOCUSABLE)];
      const first =
        (initialFocus ? el.querySelector<HTMLElement>(initialFocus) : null) ??
        all.find((e) => !e.hasAttribute('data-close')) ??
        all[0] ??
        el;
      first.focus({ preventScroll: true });
    }
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Tab' || !box.current) return;
      const all = [...box.current.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((x) => x.offsetParent !== null);
      if (all.length === 0) return;
      const at = all.indexOf(document.activeElement as HTMLElement);
      const next = e.shiftKey ? (at <= 0 ? all.length - 1 : at - 1) : at === all.length - 1 || at < 0 ? 0 : at + 1;
      e.preventDefault();
      all[next].focus();
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
      if (before && before.isConnected) before.focus({ preventScroll: true });
    };
  }, []);
}

// A centred card over a darkened backdrop. Escape and a click on the backdrop call
// `onClose`; without `onClose` the dialog cannot be left that way. The dialog takes the
// focus while it is open (useDialogFocus).
export function Modal({
  onClose,
  children,
  width = 440,
  label,
  id,
  class: cls = '',
  blur = false,
  style,
  layer = 'z-50',
  initialFocus,
}: {
  onClose?: () => void;
  children: ComponentChildren;
  width?: number;
  label?: string;
  id?: string;
  class?: string;
  blur?: boolean;
  style?: JSX.CSSProperties;
  layer?: string;
  initialFocus?: string;
}) {
  const pressedOnBackdrop = useRef(false);
  const box = useRef<HTMLDivElement>(null);
  useDialogFocus(box, initialFocus);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && closeRef.current) {
        e.preventDefault();
        closeRef.current();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);

  return (
    <div
      class={`fixed inset-0 ${layer} flex items-center justify-center bg-black/55 p-4 ${
        blur ? 'backdrop-blur-sm' : ''
      }`}
      data-backdrop
      onMouseDown={(e) => {
        pressedOnBackdrop.current = e.target === e.currentTarget;
      }}
      onClick={(e) => {
        if (e.target === e.currentTarget && pressedOnBackdrop.current) onClose?.();
        pressedOnBackdrop.current = false;
      }}
    >
      <div
        ref={box}
        tabIndex={-1}
        role="dialog"
        aria-modal="true"
        aria-label={label}
        id={id}
        class={`relative flex max-h-full animate-pop-in flex-col rounded-xl outline-none border border-line bg-surface text-fg shadow-2xl shadow-black/30 ${cls}`}
        style={{ width: `${width}px`, maxWidth: '100%', ...style }}
        onClick={(e) => e.stopPropagation()}
      >
        {children}
      </div>
    </div>
  );
}

export function FieldLabel({
  children,
  htmlFor,
  right,
}: {
  children: ComponentChildren;
  htmlFor?: string;
  right?: ComponentChildren;
}) {
  return (
    <div class="mb-1.5 flex h-4 items-center justify-between">
      <label for={htmlFor} class="text-[12px] font-semibold text-muted">
        {children}
      </label>
      {right}
    </div>
  );
}

export const inputClass =
  'h-9 w-full rounded-lg border border-line bg-bg px-3 text-[13px] text-fg outline-none transition placeholder:text-faint focus:border-accent focus:ring-2 focus:ring-accent/25 disabled:cursor-not-allowed disabled:opacity-60';

export const buttonClass = {
  primary:
    'inline-flex h-8 items-center justify-center gap-1.5 rounded-lg bg-accent px-3.5 text-[12.5px] font-semibold text-white shadow-sm transition hover:brightness-110 disabled:cursor-not-allowed disabled:opacity-50',
  danger:
    'inline-flex h-8 items-center justify-center gap-1.5 rounded-lg bg-bad px-3.5 text-[12.5px] font-semibold text-white shadow-sm transition hover:brightness-110 disabled:cursor-not-allowed disabled:opacity-50',
  success:
    'inline-flex h-8 items-center justify-center gap-1.5 rounded-lg bg-ok px-3.5 text-[12.5px] font-semibold text-white shadow-sm transition hover:brightness-110 disabled:cursor-not-allowed disabled:opacity-60',
  secondary:
    'inline-flex h-8 items-center justify-center gap-1.5 rounded-lg border border-line bg-surface px-3.5 text-[12.5px] font-medium text-fg transition hover:bg-hover disabled:cursor-not-allowed disabled:opacity-50',
  ghost:
    'inline-flex h-7 items-center justify-center gap-1.5 rounded-md px-2 text-[12px] font-medium text-muted transition hover:bg-hover hover:text-fg disabled:cursor-not-allowed disabled:opacity-50',
  icon: 'inline-flex h-7 w-7 items-center justify-center rounded-md text-muted transition hover:bg-hover hover:text-fg disabled:cursor-not-allowed disabled:opacity-40',
};

// The × at the top right of a dialog; `label` is both its tooltip and its accessible name.
export function CloseButton(props: { id?: string; label: string; class?: string; onClick: () => void }) {
  return (
    <button
      id={props.id}
      type="button"
      class={props.class ? `${buttonClass.icon} ${props.class}` : buttonClass.icon}
      title={props.label}
      aria-label={props.label}
      data-close
      onClick={props.onClick}
    >
      <X size={16} />
    </button>
  );
}
