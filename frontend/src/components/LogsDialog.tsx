// The logs dialog: the last 200 lines of the server log, read again every 3 seconds.
import { ArrowDownToLine, Check, Copy, Eraser, RefreshCw, SquareTerminal } from 'lucide-preact';
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../api/api';
import type { Instance } from '../api/types';
import { errorText } from '../lib/format';
import { useT } from './texts';
import { buttonClass, CloseButton, copyText, Modal, useFlash } from './ui';

const REFRESH_MS = 3000;
const LINES = 200;

// Auto-scroll keeps its last state across openings.
let lastAutoScroll = true;

export function LogsDialog({ instance, onClose }: { instance: Instance | null; onClose: () => void }) {
  const t = useT();
  const [text, setText] = useState('');
  const [fetching, setFetching] = useState(false);
  const [autoScroll, setAutoScrollState] = useState(lastAutoScroll);
  const [copied, flash] = useFlash();
  const panel = useRef<HTMLPreElement>(null);
  const autoRef = useRef(autoScroll);
  autoRef.current = autoScroll;
  // The instance whose answers are still wanted; null once the dialog is closed.
  const currentId = useRef<string | null>(null);

  const read = useCallback(async (id: string) => {
    setFetching(true);
    let shown: string;
    try {
      const answer = await api.getLogs(id, LINES);
      shown = answer ? answer : t('modals.logs.noLogs');
    } catch (e) {
      shown = t('modals.logs.errorReading', { error: errorText(e, t) });
    }
    if (currentId.current !== id) return;
    setFetching(false);
    setText(shown);
  }, [t]);

  useEffect(() => {
    currentId.current = instance?.id ?? null;
    if (!instance) return;
    setText(t('modals.logs.loading'));
    void read(instance.id);
    const timer = setInterval(() => void read(instance.id), REFRESH_MS);
    return () => {
      clearInterval(timer);
      currentId.current = null;
      setFetching(false);
    };
  }, [instance, read, t]);

  useEffect(() => {
    const el = panel.current;
    if (el && autoRef.current) el.scrollTo({ top: el.scrollHeight, behavior: 'smooth' });
  }, [text]);

  if (!instance) return null;
  const setAutoScroll = (on: boolean) => {
    lastAutoScroll = on;
    setAutoScrollState(on);
  };

  return (
    <Modal
      onClose={onClose}
      width={760}
      label={instance.name}
      id="dialog-logs"
      style={{ height: '75vh' }}
    >
      <div class="flex items-center gap-2.5 border-b border-line px-4 py-2.5">
        <span class="flex gap-1.5" aria-hidden="true">
          <span class="h-2.5 w-2.5 rounded-full bg-[#ff5f57]" />
          <span class="h-2.5 w-2.5 rounded-full bg-[#febc2e]" />
          <span class="h-2.5 w-2.5 rounded-full bg-[#28c840]" />
        </span>
        <SquareTerminal size={15} class="ml-1 text-muted" />
        <span class="min-w-0 truncate font-mono text-[12.5px] font-semibold">{instance.name}</span>
        <span class="shrink-0 font-mono text-[11.5px] text-muted">
          [{instance.pid > 0 ? t('modals.logs.pidLabel', { pid: instance.pid }) : t('modals.logs.inactive')}]
        </span>
        <div class="ml-auto flex items-center gap-1">
          <button
            id="btn-logs-autoscroll"
            type="button"
            aria-pressed={autoScroll}
            class={`inline-flex h-7 items-center gap-1.5 rounded-md px-2 text-[12px] font-medium transition ${
              autoScroll ? 'bg-accent/15 text-accent' : 'text-muted hover:bg-hover hover:text-fg'
            }`}
            onClick={() => setAutoScroll(!autoScroll)}
          >
            <ArrowDownToLine size={13} />
            {t('modals.logs.autoScroll')}
          </button>
          <button
            id="btn-logs-refresh"
            type="button"
            class={buttonClass.icon}
            title={t('modals.logs.refreshLogs')}
            aria-label={t('modals.logs.refreshLogs')}
            onClick={() => void read(instance.id)}
          >
            <RefreshCw size={14} class={fetching ? 'animate-spin' : ''} />
          </button>
          <button
            id="btn-logs-clear"
            type="button"
            class={buttonClass.icon}
            title={t('modals.logs.clearLogs')}
            aria-label={t('modals.logs.clearLogs')}
            onClick={() =>
              api.clearLogs(instance.id).then(
                () => read(instance.id),
                (e) => setText(t('modals.logs.errorReading', { error: errorText(e, t) })),
              )
            }
          >
            <Eraser size={14} />
          </button>
          <button
            id="btn-logs-copy"
            type="button"
            class={buttonClass.icon}
            title={t('modals.logs.copyLogs')}
            aria-label={t('modals.logs.copyLogs')}
            onClick={() => copyText(text).then(() => flash('logs'), (e) => console.error('copy', e))}
          >
            {copied ? <Check size={14} class="text-ok" /> : <Copy size={14} />}
          </button>
          <CloseButton label={t('modals.logs.closeDialog')} onClick={onClose} />
        </div>
      </div>

      <pre
        ref={panel}
        id="logs-text"
        class="selectable scroll-thin min-h-0 flex-1 overflow-y-auto bg-[rgb(10_13_18)] px-4 py-3 font-mono text-[11.5px] leading-[1.6] break-all whitespace-pre-wrap text-slate-300"
      >
        {text}
      </pre>

      <div class="flex items-center gap-3 border-t border-line px-4 py-2.5">
        <span class="min-w-0 flex-1 truncate font-mono text-[11px] text-muted" title={instance.log_dir}>
          {instance.log_dir}
        </span>
        <button type="button" class={buttonClass.secondary} onClick={onClose}>
          {t('common.close')}
        </button>
      </div>
    </Modal>
  );
}
