// The upgrade dialog of one instance and one newer version: what will happen (the route the
// application chose and the snapshot taken first), the pre-flight's findings, the progress,
// and at the end Keep (the upgraded instance stays) or Roll back (the snapshot taken before
// the upgrade is restored, which brings the old version back).
import { ArrowUpCircle } from 'lucide-preact';
import { useEffect, useState } from 'preact/hooks';
import { api, events } from '../api/api';
import type { Instance, SnapshotProgress, UpgradePlan } from '../api/types';
import { errorText } from '../lib/format';
import { useT } from './texts';
import type { AddToast } from './toasts';
import { buttonClass, CloseButton, ErrorBanner, Modal, Spinner } from './ui';

// Where the dialog stands: the pre-flight, ready to go, upgrading, done, rolling back.
type Stage = 'checking' | 'ready' | 'upgrading' | 'done' | 'rollingBack';

export function UpgradeDialog({
  instance,
  version,
  onClose,
  addToast,
  onChanged,
}: {
  instance: Instance | null;
  version: string;
  onClose: () => void;
  addToast: AddToast;
  onChanged: () => void;
}) {
  const t = useT();
  const [stage, setStage] = useState<Stage>('checking');
  const [plan, setPlan] = useState<UpgradePlan | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [progress, setProgress] = useState<SnapshotProgress | null>(null);
  const [snapshotId, setSnapshotId] = useState('');
  const id = instance?.id ?? null;

  useEffect(() => {
    setStage('checking');
    setPlan(null);
    setError(null);
    setProgress(null);
    setSnapshotId('');
    if (!id) return;
    let live = true;
    api
      .checkUpgrade(id, version)
      .then((p) => live && setPlan(p))
      .catch((e) => live && setError(errorText(e, t)))
      .finally(() => live && setStage('ready'));
    const show = (p: SnapshotProgress) => {
      if (p.instance_id === id) setProgress(p);
    };
    const stops = [
      events.subscribe('upgrade:progress', show),
      events.subscribe('snapshot:progress', show),
      events.subscribe('upgrade:complete', (instanceId, _from, _to, snapshot) => {
        if (instanceId === id) setSnapshotId(snapshot);
      }),
    ];
    return () => {
      live = false;
      for (const stop of stops) stop();
    };
  }, [id, version, t]);

  if (!instance) return null;
  const name = instance.name;
  const busy = stage === 'checking' || stage === 'upgrading' || stage === 'rollingBack';

  const upgrade = async () => {
    setStage('upgrading');
    setError(null);
    try {
      setPlan(await api.upgradeInstance(instance.id, version));
      setStage('done');
      addToast(t('toasts.upgraded', { name, version }), 'success');
    } catch (e) {
      const text = errorText(e, t);
      setError(text);
      setStage('ready');
      addToast(t('toasts.upgradeFailed', { error: text }), 'error');
    } finally {
      setProgress(null);
      onChanged();
    }
  };

  const rollBack = async () => {
    setStage('rollingBack');
    setError(null);
    try {
      let snap = snapshotId;
      if (!snap) {
        const label = `before upgrade to ${version}`;
        snap = (await api.listSnapshots(instance.id)).find((s) => s.label === label)?.id ?? '';
      }
      await api.restoreSnapshot(instance.id, snap);
      addToast(t('toasts.upgradeRolledBack', { name, version: plan?.from ?? '' }), 'success');
      onClose();
    } catch (e) {
      setError(errorText(e, t));
      setStage('done');
    } finally {
      setProgress(null);
      onChanged();
    }
  };

  const percent = progress && progress.bytes_total > 0 ? Math.round(progress.percent) : null;

  return (
    <Modal onClose={busy ? undefined : onClose} width={520} label={t('modals.upgrade.title', { version })} id="dialog-upgrade">
      <div class="flex items-center gap-2.5 border-b border-line px-5 py-3">
        <ArrowUpCircle size={16} class="text-muted" />
        <h2 class="min-w-0 flex-1 truncate text-[15px] font-semibold">
          {t('modals.upgrade.title', { version })} · {name}
        </h2>
        <CloseButton label={t('modals.upgrade.closeDialog')} onClick={onClose} />
      </div>
      <div class="flex flex-col gap-3 px-5 py-4 text-[12.5px]">
        {stage === 'checking' && (
          <div class="flex items-center gap-2 text-muted">
            <Spinner size={12} />
            {t('modals.upgrade.checking')}
          </div>
        )}
        {plan && (
          <div id="upgrade-plan" class="flex flex-col gap-1.5">
            <p>{t('modals.upgrade.snapshotFirst', { version })}</p>
            <p>
              {t('modals.upgrade.route')} {plan.route}.
            </p>
            {instance.status === 'running' && stage !== 'done' && (
              <p class="text-muted">{t('modals.upgrade.stops', { name })}</p>
            )}
            {plan.findings.length > 0 && (
              <ul id="upgrade-findings" class="list-disc pl-5 text-warn">
                {plan.findings.map((f) => (
                  <li key={f}>{f}</li>
                ))}
              </ul>
            )}
          </div>
        )}
        {busy && progress && (
          <div id="upgrade-progress" class="flex items-center gap-2 text-[12px] text-accent">
            <Spinner size={12} />
            <span class="min-w-0 flex-1 truncate">{progress.message}</span>
            {percent !== null && <span class="font-mono tabular-nums">{percent}%</span>}
          </div>
        )}
        {stage === 'done' && <p id="upgrade-done">{t('modals.upgrade.done', { name, version })}</p>}
        <ErrorBanner text={error} />
      </div>
      <div class="flex justify-end gap-2 border-t border-line px-5 py-3">
        {stage === 'done' || stage === 'rollingBack' ? (
          <>
            <button id="btn-upgrade-rollback" type="button" class={buttonClass.ghost} disabled={busy} onClick={() => void rollBack()}>
              {stage === 'rollingBack' && <Spinner size={13} />}
              {t('modals.upgrade.rollBack')}
            </button>
            <button id="btn-upgrade-keep" type="button" class={buttonClass.primary} disabled={busy} onClick={onClose}>
              {t('modals.upgrade.keep')}
            </button>
          </>
        ) : (
          <>
            <button type="button" class={buttonClass.ghost} disabled={busy} onClick={onClose}>
              {t('modals.upgrade.cancel')}
            </button>
            <button
              id="btn-upgrade-start"
              type="button"
              class={buttonClass.primary}
              disabled={busy || plan === null}
              onClick={() => void upgrade()}
            >
              {stage === 'upgrading' && <Spinner size={13} />}
              {stage === 'upgrading' ? t('modals.upgrade.upgrading') : t('modals.upgrade.start')}
            </button>
          </>
        )}
      </div>
    </Modal>
  );
}
