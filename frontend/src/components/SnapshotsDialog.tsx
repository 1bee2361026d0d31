// The snapshots dialog of one instance: save one (with a label), and for each saved one,
// newest first, its label, age and size with Restore (after a confirmation that says what
// is replaced), Clone as a new instance, and Delete.
import { Camera, Copy, History, Trash2 } from 'lucide-preact';
import { useCallback, useEffect, useState } from 'preact/hooks';
import { api, events } from '../api/api';
import type { Instance, Snapshot, SnapshotProgress } from '../api/types';
import { errorText, formatBytes } from '../lib/format';
import { snapshotAge, snapshotStopsServer } from '../lib/snapshots';
import { useT } from './texts';
import type { AddToast } from './toasts';
import { buttonClass, CloseButton, ErrorBanner, inputClass, Modal, Spinner } from './ui';

// The question open under one snapshot's row, if any.
type Pending = { kind: 'restore' | 'delete' | 'clone'; snapshot: Snapshot } | null;

export function SnapshotsDialog({
  instance,
  onClose,
  addToast,
  onChanged,
}: {
  instance: Instance | null;
  onClose: () => void;
  addToast: AddToast;
  onChanged: () => void;
}) {
  const t = useT();
  const [list, setList] = useState<Snapshot[] | null>(null);
  const [label, setLabel] = useState('');
  const [busy, setBusy] = useState<string | null>(null); // what runs: 'save' or a snapshot id
  const [progress, setProgress] = useState<SnapshotProgress | null>(null);
  const [pending, setPending] = useState<Pending>(null);
  const [cloneName, setCloneName] = useState('');
  const [error, setError] = useState<string | null>(null);
  const id = instance?.id ?? null;

  const load = useCallback(async (instanceId: string) => {
    try {
      setList(await api.listSnapshots(instanceId));
    } catch (e) {
      setError(errorText(e, t));
      setList([]);
    }
  }, [t]);

  useEffect(() => {
    setList(null);
    setLabel('');
    setBusy(null);
    setPending(null);
    setError(null);
    setProgress(null);
    if (!id) return;
    void load(id);
    return events.subscribe('snapshot:progress', (p) => {
      if (p.instance_id === id) setProgress(p);
    });
  }, [id, load]);

  if (!instance) return null;
  const name = instance.name;

  // Runs one operation with the dialog's busy state, its toast and a fresh list after it.
  const run = async (key: string, work: () => Promise<string>, failed: string) => {
    setBusy(key);
    setError(null);
    setPending(null);
    try {
      addToast(await work(), 'success');
    } catch (e) {
      const text = errorText(e, t);
      setError(text);
      addToast(t(failed, { error: text }), 'error');
    } finally {
      setBusy(null);
      setProgress(null);
      onChanged();
      void load(instance.id);
    }
  };

  const save = () =>
    run(
      'save',
      async () => {
        await api.saveSnapshot(instance.id, label);
        setLabel('');
        return t('toasts.snapshotSaved', { name });
      },
      'toasts.snapshotFailed',
    );
  const restore = (s: Snapshot) =>
    run(
      s.id,
      async () => {
        await api.restoreSnapshot(instance.id, s.id);
        return t('toasts.restored', { name, age: snapshotAge(s.created_at, t) });
      },
      'toasts.restoreFailed',
    );
  const remove = (s: Snapshot) =>
    run(
      s.id,
      async () => {
        await api.deleteSnapshot(instance.id, s.id);
        return t('toasts.snapshotDeleted');
      },
      'toasts.snapshotFailed',
    );
  const clone = (s: Snapshot) =>
    run(
      s.id,
      async () => {
        const made = await api.cloneInstance(instance.id, cloneName, s.id);
        onClose();
        return t('toasts.cloning', { name: made.name, source: name });
      },
      'toasts.cloneFailed',
    );

  const running = instance.status === 'running';
  const percent = progress && progress.bytes_total > 0 ? Math.round(progress.percent) : null;

  return (
    <Modal onClose={busy ? undefined : onClose} width={560} label={t('modals.snapshots.title')} id="dialog-snapshots">
      <div class="flex items-center gap-2.5 border-b border-line px-5 py-3">
        <History size={16} class="text-muted" />
        <h2 class="min-w-0 flex-1 truncate text-[15px] font-semibold">
          {t('modals.snapshots.title')} · {name}
        </h2>
        <CloseButton label={t('modals.snapshots.closeDialog')} onClick={onClose} />
      </div>

      <div class="flex flex-col gap-2 px-5 pt-4 pb-3">
        <div class="flex gap-2">
          <input
            id="snapshot-label"
            class={inputClass}
            value={label}
            maxLength={120}
            disabled={busy !== null}
            placeholder={t('modals.snapshots.labelPlaceholder')}
            onInput={(e) => setLabel((e.target as HTMLInputElement).value)}
            onKeyDown={(e) => e.key === 'Enter' && !busy && void save()}
          />
          <button
            id="btn-save-snapshot"
            type="button"
            class={`${buttonClass.primary} h-9 shrink-0`}
            disabled={busy !== null || instance.status === 'downloading'}
            onClick={() => void save()}
          >
            {busy === 'save' ? <Spinner size={13} /> : <Camera size={14} />}
            {busy === 'save' ? t('modals.snapshots.saving') : t('modals.snapshots.save')}
          </button>
        </div>
        {running && snapshotStopsServer(instance.engine) && (
          <p id="snapshot-stop-notice" class="text-[12px] text-muted">
            {t('modals.snapshots.stopNotice', { name })}
          </p>
        )}
        {busy && progress && (
          <div id="snapshot-progress" class="flex items-center gap-2 text-[12px] text-accent">
            <Spinner size={12} />
            <span class="min-w-0 flex-1 truncate">{progress.message}</span>
            {percent !== null && <span class="font-mono tabular-nums">{percent}%</span>}
          </div>
        )}
        <ErrorBanner text={error} />
      </div>

      <div id="snapshot-list" class="scroll-thin max-h-[55vh] min-h-[120px] overflow-y-auto border-t border-line">
        {list === null ? (
          <div class="flex items-center justify-center gap-2 py-8 text-muted">
            <Spinner size={14} />
          </div>
        ) : list.length === 0 ? (
          <p class="px-5 py-8 text-center text-[12.5px] text-muted">{t('modals.snapshots.empty')}</p>
        ) : (
          list.map((s) => (
            <div key={s.id} data-snapshot={s.id} class="border-b border-line px-5 py-2.5 last:border-b-0">
              <div class="flex items-center gap-3">
                <div class="min-w-0 flex-1">
                  <div class="truncate text-[13px] font-medium" title={s.label}>
                    {s.label || <span class="text-muted italic">{t('modals.snapshots.untitled')}</span>}
                  </div>
                  <div class="font-mono text-[11.5px] text-muted" title={s.created_at}>
                    {snapshotAge(s.created_at, t)} · {formatBytes(s.size_bytes)}
                  </div>
                </div>
                {busy === s.id ? (
                  <Spinner size={14} />
                ) : (
                  <div class="flex shrink-0 gap-1">
                    <button
                      type="button"
                      data-action="restore"
                      class={buttonClass.ghost}
                      disabled={busy !== null}
                      onClick={() => setPending({ kind: 'restore', snapshot: s })}
                    >
                      <History size={13} />
                      {t('modals.snapshots.restore')}
                    </button>
                    <button
                      type="button"
                      data-action="clone"
                      class={buttonClass.ghost}
                      disabled={busy !== null}
                      onClick={() => {
                        setCloneName(`${name} copy`);
                        setPending({ kind: 'clone', snapshot: s });
                      }}
                    >
                      <Copy size={13} />
                      {t('modals.snapshots.clone')}
                    </button>
                    <button
                      type="button"
                      data-action="delete"
                      class={`${buttonClass.ghost} hover:!text-bad`}
                      disabled={busy !== null}
                      aria-label={t('modals.snapshots.delete')}
                      onClick={() => setPending({ kind: 'delete', snapshot: s })}
                    >
                      <Trash2 size={13} />
                    </button>
                  </div>
                )}
              </div>
              {pending?.snapshot.id === s.id && (
                <PendingPanel
                  pending={pending}
                  name={name}
                  running={running}
                  cloneName={cloneName}
                  setCloneName={setCloneName}
                  onCancel={() => setPending(null)}
                  onConfirm={() =>
                    void (pending.kind === 'restore' ? restore(s) : pending.kind === 'delete' ? remove(s) : clone(s))
                  }
                />
              )}
            </div>
          ))
        )}
      </div>
    </Modal>
  );
}

// The confirmation (restore, delete) or the name (clone) asked under a snapshot's row.
function PendingPanel(props: {
  pending: NonNullable<Pending>;
  name: string;
  running: boolean;
  cloneName: string;
  setCloneName: (name: string) => void;
  onCancel: () => void;
  onConfirm: () => void;
}) {
  const t = useT();
  const { kind, snapshot } = props.pending;
  const age = snapshotAge(snapshot.created_at, t);
  return (
    <div id={`snapshot-${kind}-confirm`} class="mt-2 flex flex-col gap-2 rounded-lg border border-line bg-bg px-3 py-2.5">
      {kind === 'clone' ? (
        <input
          id="snapshot-clone-name"
          class={inputClass}
          value={props.cloneName}
          aria-label={t('modals.snapshots.cloneName')}
          placeholder={t('modals.snapshots.cloneName')}
          onInput={(e) => props.setCloneName((e.target as HTMLInputElement).value)}
        />
      ) : (
        <p class={`text-[12.5px] ${kind === 'restore' ? 'text-amber-700 dark:text-amber-400' : 'text-bad'}`}>
          {kind === 'restore'
            ? t('modals.snapshots.restoreConfirm', { name: props.name, age })
            : t('modals.snapshots.deleteConfirm', { label: snapshot.label || age })}
          {kind === 'restore' && props.running && ` ${t('modals.snapshots.restoreRunning', { name: props.name })}`}
        </p>
      )}
      <div class="flex justify-end gap-2">
        <button type="button" class={buttonClass.secondary} onClick={props.onCancel}>
          {t('common.cancel')}
        </button>
        <button
          id={`btn-confirm-snapshot-${kind}`}
          type="button"
          class={kind === 'clone' ? buttonClass.primary : buttonClass.danger}
          onClick={props.onConfirm}
        >
          {kind === 'restore'
            ? t('modals.snapshots.restore')
            : kind === 'delete'
              ? t('common.delete')
              : t('modals.snapshots.cloneCreate')}
        </button>
      </div>
    </div>
  );
}
