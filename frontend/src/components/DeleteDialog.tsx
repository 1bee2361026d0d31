// The delete confirmation.
import { Trash2, TriangleAlert } from 'lucide-preact';
import { useEffect, useState } from 'preact/hooks';
import { api } from '../api/api';
import type { Instance } from '../api/types';
import { useT } from './texts';
import { buttonClass, Modal, Spinner } from './ui';

export function DeleteDialog({
  instance,
  onClose,
  onDelete,
}: {
  instance: Instance | null;
  onClose: () => void;
  onDelete: (instance: Instance) => Promise<void>;
}) {
  const t = useT();
  const [deleting, setDeleting] = useState(false);
  // How many snapshots go with the instance (unknown until the answer comes).
  const [snapshots, setSnapshots] = useState(0);
  useEffect(() => {
    setDeleting(false);
    setSnapshots(0);
    if (!instance) return;
    let current = true;
    api.listSnapshots(instance.id).then(
      (list) => current && setSnapshots(list.length),
      () => {},
    );
    return () => {
      current = false;
    };
  }, [instance]);
  if (!instance) return null;

  const confirm = async () => {
    setDeleting(true);
    try {
      await onDelete(instance);
    } finally {
      setDeleting(false);
      onClose();
    }
  };

  return (
    <Modal
      onClose={onClose}
      width={420}
      label={t('modals.deleteConfirm.title')}
      id="deleteConfirm"
      initialFocus="#btn-cancel-delete-instance"
    >
      <div class="flex flex-col gap-3 px-5 pt-5 pb-4">
        <div class="flex items-start gap-3">
          <span class="flex h-10 w-10 shrink-0 items-center justify-center rounded-full bg-bad/15 text-bad">
            <TriangleAlert size={20} />
          </span>
          <div class="min-w-0 pt-0.5">
            <h2 class="text-[15px] font-semibold">{t('modals.deleteConfirm.title')}</h2>
            <p class="mt-1 text-[13px] break-words text-muted">
              {t('modals.deleteConfirm.message', { name: instance.name, port: instance.port })}
            </p>
          </div>
        </div>
        {instance.status === 'running' && (
          <p
            id="delete-running-warning"
            class="rounded-lg border border-amber-500/40 bg-amber-500/10 px-3 py-2 text-[12.5px] text-amber-700 dark:text-amber-400"
          >
            {t('modals.deleteConfirm.runningWarning')}
          </p>
        )}
        <p id="delete-permanent" class="text-[12.5px] font-medium text-bad">
          {t('modals.deleteConfirm.permanent')}
        </p>
        <div class="selectable -mt-1.5 rounded-lg border border-line bg-bg px-3 py-2 font-mono text-[11.5px] break-all text-muted">
          {instance.data_dir}
        </div>
        {snapshots > 0 && (
          <p id="delete-snapshots" class="text-[12.5px] font-medium text-bad">
            {snapshots === 1
              ? t('modals.deleteConfirm.snapshotsOne')
              : t('modals.deleteConfirm.snapshotsMany', { count: snapshots })}
          </p>
        )}
      </div>
      <div class="flex justify-end gap-2 border-t border-line bg-bg/40 px-5 py-3">
        <button
          id="btn-cancel-delete-instance"
          type="button"
          class={buttonClass.secondary}
          disabled={deleting}
          onClick={onClose}
        >
          {t('common.cancel')}
        </button>
        <button
          id="btn-confirm-delete-instance"
          type="button"
          class={buttonClass.danger}
          disabled={deleting}
          onClick={() => void confirm()}
        >
          {deleting ? <Spinner size={13} /> : <Trash2 size={13} />}
          {deleting ? t('common.deleting') : t('common.delete')}
        </button>
      </div>
    </Modal>
  );
}
