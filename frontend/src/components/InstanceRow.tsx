// One instance: engine, name, version and status at the left; download progress or the
// actions at the right.
import {
  Check,
  Copy,
  Download,
  FolderOpen,
  History,
  KeyRound,
  Play,
  ScrollText,
  Settings,
  Square,
  SquareTerminal,
  Trash2,
} from 'lucide-preact';
import type { ComponentChildren } from 'preact';
import type { DownloadProgress, Instance } from '../api/types';
import { maskURI } from '../lib/connection';
import { presentation, versionLabel } from '../lib/engines';
import {
  progressDetail,
  progressPercentText,
  progressPhaseLabel,
  rowBar,
  rowFlags,
  rowToggle,
} from '../lib/instances';
import type { RowActions } from './rowActions';
import { useConnection } from './useConnection';
import { useT } from './texts';
import { buttonClass, copyText, EngineBadge, Spinner, StatusDot, useFlash } from './ui';

function StatusText({ instance }: { instance: Instance }) {
  const t = useT();
  switch (instance.status) {
    case 'running':
      return (
        <span class="inline-flex items-center gap-1.5 text-[11.5px] font-medium text-ok">
          <StatusDot tone="ok" pulse />
          {t('status.running')}
        </span>
      );
    case 'starting':
    case 'stopping':
      return (
        <span class="inline-flex items-center gap-1.5 text-[11.5px] font-medium text-warn">
          <Spinner size={11} />
          {t(`status.${instance.status}`)}
        </span>
      );
    case 'error':
      return (
        <span class="inline-flex items-center gap-1.5 text-[11.5px] font-medium text-bad">
          <StatusDot tone="bad" />
          {t('status.error')}
        </span>
      );
    default:
      return (
        <span class="inline-flex items-center gap-1.5 text-[11.5px] font-medium text-muted">
          <StatusDot tone="idle" />
          {t('status.stopped')}
        </span>
      );
  }
}

function IconAction(props: {
  id?: string;
  title: string;
  label: string;
  danger?: boolean;
  onClick: () => void;
  children: ComponentChildren;
}) {
  return (
    <button
      id={props.id}
      type="button"
      title={props.title}
      aria-label={props.label}
      class={`${buttonClass.icon} ${props.danger ? 'hover:!bg-bad/10 hover:!text-bad' : ''}`}
      onClick={props.onClick}
    >
      {props.children}
    </button>
  );
}

export function InstanceRow({
  instance,
  progress,
  actions,
}: {
  instance: Instance;
  progress: DownloadProgress | undefined;
  actions: RowActions;
}) {
  const t = useT();
  const [copied, flash] = useFlash();
  const flags = rowFlags(instance, progress);
  const p = presentation(instance.engine);
  // Shown with the password masked, copied in full.
  const uri = useConnection(instance)?.uri ?? '';
  const shownURI = maskURI(uri);
  const bar = rowBar(progress);
  const percent = progressPercentText(progress);
  const id = instance.id;

  return (
    <div
      id={`service-row-${id}`}
      data-status={instance.status}
      class={`group flex h-[62px] items-center gap-3 rounded-xl border bg-surface px-3.5 shadow-sm transition hover:border-faint/60 ${
        flags.failed ? 'border-bad/40' : 'border-line'
      }`}
      onContextMenu={(e) => {
        e.preventDefault();
        actions.contextMenu(instance, e.clientX, e.clientY);
      }}
    >
      <EngineBadge engine={instance.engine} size={34} />

      <div class="min-w-0 flex-1">
        <div class="flex min-w-0 items-center gap-2">
          <span class="truncate text-[13.5px] font-semibold" title={instance.name}>
            {instance.name}
          </span>
          <span class={`${p.versionClass} shrink-0`}>v{versionLabel(instance.version)}</span>
          {!flags.busy && <StatusText instance={instance} />}
        </div>
        <div class="mt-1 flex min-w-0 items-center gap-1.5 font-mono text-[11.5px] text-muted">
          <span class="shrink-0">{t('serviceRow.port', { port: instance.port })}</span>
          <span class="text-faint">•</span>
          {flags.busy ? (
            <span class="truncate" data-progress-detail>
              {progressDetail(progress, t)}
            </span>
          ) : flags.failed && instance.lastError ? (
            <span class="truncate text-bad" data-last-error title={instance.lastError}>
              {instance.lastError.split('\n')[0]}
            </span>
          ) : (
            <button
              type="button"
              title={t('serviceRow.clickToCopy', { uri: shownURI })}
              aria-label={t('serviceRow.copyConnectionURI', { uri: shownURI })}
              disabled={!uri}
              data-row-uri
              class={`inline-flex min-w-0 items-center gap-1 rounded px-1 -mx-1 transition hover:bg-hover hover:text-fg ${
                copied ? 'text-ok hover:text-ok' : ''
              }`}
              onClick={() => {
                copyText(uri).then(
                  () => flash('uri'),
                  (e) => console.error('copy', e),
                );
              }}
            >
              {copied ? <Check size={12} class="shrink-0" /> : <Copy size={12} class="shrink-0" />}
              <span class="truncate">{copied ? t('serviceRow.copiedURI') : shownURI || '…'}</span>
            </button>
          )}
        </div>
      </div>

      {flags.busy ? (
        <div class="flex shrink-0 items-center gap-3">
          <div class="w-44">
            <div class="mb-1.5 flex items-center gap-1.5 text-[11.5px] font-medium text-accent">
              <Spinner size={12} />
              <span>{progressPhaseLabel(progress, t)}</span>
              {percent && <span class="ml-auto font-mono tabular-nums">{percent}</span>}
            </div>
            <div class="h-1.5 overflow-hidden rounded-full bg-raised">
              <div
                data-bar
                class={`h-full rounded-full bg-accent transition-[width] duration-300 ${bar.pulse ? 'animate-pulse' : ''}`}
                style={{ width: `${bar.width}%` }}
              />
            </div>
          </div>
          <IconAction
            id={`btn-delete-${id}`}
            title={t('serviceRow.cancelAndRemove')}
            label={t('serviceRow.cancelAndRemove')}
            danger
            onClick={() => actions.remove(instance)}
          >
            <Trash2 size={15} />
          </IconAction>
        </div>
      ) : (
        <div class="flex shrink-0 items-center gap-0.5">
          <ToggleButton instance={instance} actions={actions} />
          <span class="mx-1" />
          <IconAction
            id={`btn-connect-${id}`}
            title={t('serviceRow.connectionInfoTooltip')}
            label={t('serviceRow.viewConnectionInfo')}
            onClick={() => actions.connect(instance)}
          >
            <KeyRound size={15} />
          </IconAction>
          <IconAction
            id={`btn-terminal-${id}`}
            title={t('serviceRow.exportToTerminal')}
            label={t('serviceRow.exportToTerminal')}
            onClick={() => actions.terminal(instance)}
          >
            <SquareTerminal size={15} />
          </IconAction>
          <IconAction
            id={`btn-logs-${id}`}
            title={t('serviceRow.logs')}
            label={t('serviceRow.viewLogs')}
            onClick={() => actions.logs(instance)}
          >
            <ScrollText size={15} />
          </IconAction>
          <IconAction
            id={`btn-snapshots-${id}`}
            title={t('serviceRow.snapshots')}
            label={t('serviceRow.viewSnapshots')}
            onClick={() => actions.snapshots(instance)}
          >
            <History size={15} />
          </IconAction>
          <IconAction
            id={`btn-folder-${id}`}
            title={t('serviceRow.dataFolder')}
            label={t('serviceRow.openDataFolder')}
            onClick={() => actions.folder(instance)}
          >
            <FolderOpen size={15} />
          </IconAction>
          <IconAction
            id={`btn-edit-${id}`}
            title={t('serviceRow.settings')}
            label={t('serviceRow.editSettings')}
            onClick={() => actions.edit(instance)}
          >
            <Settings size={15} />
          </IconAction>
          <IconAction
            id={`btn-delete-${id}`}
            title={t('serviceRow.delete')}
            label={t('serviceRow.deleteDatabase')}
            danger
            onClick={() => actions.remove(instance)}
          >
            <Trash2 size={15} />
          </IconAction>
        </div>
      )}
    </div>
  );
}

function ToggleButton({ instance, actions }: { instance: Instance; actions: RowActions }) {
  const t = useT();
  const base =
    'inline-flex h-7 w-[76px] items-center justify-center gap-1.5 rounded-md border text-[12px] font-medium transition disabled:cursor-not-allowed';
  const id = `btn-toggle-${instance.id}`;
  const toggle = rowToggle(instance);
  if (toggle === 'retryDownload') {
    return (
      <button
        id={id}
        type="button"
        class={`${base} !w-auto px-2 border-line bg-surface text-fg hover:border-accent/50 hover:bg-accent/10 hover:text-accent`}
        onClick={() => actions.retryDownload(instance)}
      >
        <Download size={12} />
        {t('serviceRow.retryDownload')}
      </button>
    );
  }
  if (toggle === 'changing') {
    return (
      <button id={id} type="button" disabled class={`${base} border-warn/40 bg-warn/10 text-warn`}>
        <Spinner size={12} />
        {t(`status.${instance.status}`)}
      </button>
    );
  }
  if (toggle === 'stop') {
    return (
      <button
        id={id}
        type="button"
        aria-label={t('serviceRow.stopDatabase')}
        class={`${base} border-line bg-surface text-fg hover:border-bad/50 hover:bg-bad/10 hover:text-bad`}
        onClick={() => actions.stop(instance)}
      >
        <Square size={11} class="fill-current" />
        {t('serviceRow.stop')}
        <StatusDot tone={instance.status === 'running' ? 'ok' : 'bad'} />
      </button>
    );
  }
  return (
    <button
      id={id}
      type="button"
      aria-label={t('serviceRow.startDatabase')}
      class={`${base} border-line bg-surface text-fg hover:border-ok/50 hover:bg-ok/10 hover:text-ok`}
      onClick={() => actions.start(instance)}
    >
      <Play size={11} class="fill-current" />
      {t('serviceRow.start')}
      <StatusDot tone="idle" />
    </button>
  );
}
