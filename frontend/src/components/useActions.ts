// What the main screen does for the user: the row actions, start and stop of all, the
// quick add, deletion and the right-click menu's copies, each told in a toast. A mandatory
// update holds every start and creation: the about dialog opens instead.
import { useRef, useState } from 'preact/hooks';
import { api, browserMode } from '../api/api';
import type { Instance } from '../api/types';
import { reasonFor } from '../lib/availability';
import { isPortConflict } from '../lib/errors';
import { errorText, failureMessage } from '../lib/format';
import type { ToastAction, ToastType } from '../lib/toasts';
import type { ShellTarget } from './BrowserDialogs';
import type { MenuTarget } from './ContextMenu';
import type { Dialogs } from './dialogs';
import type { EngineSources } from './engineSources';
import type { RowActions } from './rowActions';
import { useT } from './texts';
import type { AddToast } from './toasts';
import { copyText } from './ui';
import type { InstancesState } from './useInstances';

export interface ActionContext {
  list: InstancesState;
  addToast: AddToast;
  dialogs: Dialogs;
  isMandatory: () => boolean;
  sources: EngineSources;
  openShellSetup: (target: ShellTarget) => void;
  openMenu: (target: MenuTarget) => void;
}

export function useActions({ list, addToast, dialogs, isMandatory, sources, openShellSetup, openMenu }: ActionContext) {
  const t = useT();
  const { loadList, setLocalStatus } = list;
  const [creatingEngine, setCreatingEngine] = useState<string | null>(null);
  const creating = useRef(false);
  const [addMenuOpen, setAddMenuOpen] = useState(false);

  const nameOf = (instance: Instance) => instance.name || t('toasts.databaseFallback');

  // True (and the about dialog shown) while a mandatory update holds the action.
  const heldByUpdate = () => {
    if (!isMandatory()) return false;
    dialogs.open({ kind: 'about' });
    return true;
  };

  // A start or stop: the row shows the passing status at once. No row stays "Starting"
  // or "Stopping" on a failed call (the reload may fail too when the application is gone).
  const changeStatus = async (
    instance: Instance,
    passing: string,
    call: (id: string) => Promise<void>,
    done: { text: string; type: ToastType },
    failed: string,
    failedAction: (text: string) => ToastAction | undefined = () => undefined,
  ) => {
    setLocalStatus(instance.id, passing);
    try {
      await call(instance.id);
      void loadList();
      addToast(done.text, done.type);
    } catch (e) {
      const text = errorText(e, t);
      setLocalStatus(instance.id, instance.status);
      addToast(t(failed, { error: text }), 'error', failedAction(text));
      void loadList();
    }
  };

  const start = (instance: Instance) => {
    if (heldByUpdate()) return;
    const started = { text: t('toasts.started', { name: nameOf(instance) }), type: 'success' as const };
    // A port taken meanwhile: the toast offers the edit dialog.
    const changePort = (text: string) =>
      isPortConflict(text)
        ? { label: t('toasts.changePort'), run: () => dialogs.open({ kind: 'edit', instance }) }
        : undefined;
    void changeStatus(instance, 'starting', api.startInstance, started, 'toasts.startFailed', changePort);
  };

  const stop = (instance: Instance) => {
    const stopped = { text: t('toasts.stopped', { name: nameOf(instance) }), type: 'info' as const };
    void changeStatus(instance, 'stopping', api.stopInstance, stopped, 'toasts.stopFailed');
  };

  // Stop and start as one action, with one toast.
  const restart = (instance: Instance) => {
    if (heldByUpdate()) return;
    const restarted = { text: t('toasts.restarted', { name: nameOf(instance) }), type: 'success' as const };
    const again = async (id: string) => {
      await api.stopInstance(id);
      setLocalStatus(id, 'starting');
      await api.startInstance(id);
    };
    void changeStatus(instance, 'stopping', again, restarted, 'toasts.restartFailed');
  };

  // Start all / stop all: one toast for the whole, then the list again.
  const everything = async (call: () => Promise<void>, done: string, failed: string, type: 'success' | 'info') => {
    try {
      await call();
      addToast(t(done), type);
    } catch (e) {
      addToast(t(failed, { error: errorText(e, t) }), 'error');
    }
    void loadList();
  };
  const startAll = () => {
    if (heldByUpdate()) return;
    void everything(api.startAll, 'toasts.startedAll', 'toasts.startAllFailed', 'success');
  };
  const stopAll = () => void everything(api.stopAll, 'toasts.stoppedAll', 'toasts.stopAllFailed', 'info');

  // A failed engine download tried again: the row turns "downloading" through its events.
  const retryDownload = async (instance: Instance) => {
    try {
      await api.retryDownload(instance.id);
    } catch (e) {
      addToast(t('toasts.downloadFailed', { error: errorText(e, t) }), 'error');
    }
    void loadList();
  };

  const remove = async (instance: Instance) => {
    try {
      await api.deleteInstance(instance.id);
      list.dropLocal(instance.id);
      addToast(t('toasts.deleted', { name: instance.name }), 'info');
    } catch (e) {
      addToast(t('toasts.deleteFailed', { error: errorText(e, t) }), 'error');
    }
  };

  // Terminal and folder open on this desktop; a browser tab shows how to do it instead,
  // as the serving machine's desktop may not be the user's.
  const openOnDesktop = async (
    kind: ShellTarget['kind'],
    instance: Instance,
    open: (id: string) => Promise<void>,
    failed: string,
    opened?: string,
  ) => {
    if (browserMode) {
      openShellSetup({ kind, instance });
      return;
    }
    try {
      await open(instance.id);
      if (opened) addToast(t(opened, { name: instance.name }), 'info');
    } catch (e) {
      addToast(failureMessage(e) || t(failed), 'error');
    }
  };

  // The application gives a taken name a number; the user hears of it.
  const announceRename = (created: Instance, requested: string) => {
    if (created.name && created.name !== requested) {
      addToast(t('toasts.renamed', { requested, name: created.name }), 'info');
    }
  };

  // A new instance started once its creation job is done (an instance whose download or
  // initialisation failed is left alone: its failure has been told already).
  const startCreated = async (created: Instance) => {
    let status = created.status;
    while (status === 'downloading') {
      await new Promise((r) => setTimeout(r, 500));
      try {
        status = (await api.getInstance(created.id)).status;
      } catch {
        return; // deleted meanwhile
      }
    }
    if (status !== 'stopped') return;
    start({ ...created, status });
  };

  const quickAdd = async (engine: string) => {
    if (heldByUpdate()) return;
    if (creating.current) return;
    // An engine the application cannot run here is not created only to fail.
    const reason = reasonFor(sources.availability, engine);
    if (reason) {
      addToast(reason, 'error');
      return;
    }
    creating.current = true;
    setAddMenuOpen(false);
    setCreatingEngine(engine);
    try {
      const port = await api.suggestPort(engine);
      const versions = await api.availableVersions(engine);
      const version = versions[0] ?? 'latest';
      const name = await api.suggestName(engine, version);
      const created = await api.createInstance({ name, engine, version, port });
      announceRename(created, name);
      if (created.status === 'downloading') {
        addToast(t('toasts.settingUp', { name, port: created.port }), 'info');
      } else {
        addToast(t('toasts.created', { name: created.name, port: created.port }), 'success');
      }
      await loadList();
      void startCreated(created);
    } catch (e) {
      addToast(errorText(e, t), 'error');
    } finally {
      creating.current = false;
      setCreatingEngine(null);
    }
  };

  const openCustom = () => {
    setAddMenuOpen(false);
    dialogs.open({ kind: 'new' });
  };

  // `text` is a promise only when its value has to be asked for first.
  const copyFromMenu = async (text: string | Promise<string>, toast: string) => {
    try {
      await copyText(typeof text === 'string' ? text : await text);
      addToast(toast, 'success');
    } catch (e) {
      addToast(errorText(e, t), 'error');
    }
  };

  const rowActions: RowActions = {
    start,
    stop,
    restart,
    connect: (instance) => dialogs.open({ kind: 'connection', instance }),
    terminal: (i) =>
      void openOnDesktop('terminal', i, api.openTerminal, 'toasts.openTerminalFailed', 'toasts.openedTerminal'),
    logs: (instance) => dialogs.open({ kind: 'logs', instance }),
    snapshots: (instance) => dialogs.open({ kind: 'snapshots', instance }),
    upgrade: (instance, version) => dialogs.open({ kind: 'upgrade', instance, version }),
    folder: (i) => void openOnDesktop('folder', i, api.openDataDir, 'toasts.openFolderFailed'),
    edit: (instance) => dialogs.open({ kind: 'edit', instance }),
    remove: (instance) => dialogs.open({ kind: 'delete', instance }),
    retryDownload: (i) => void retryDownload(i),
    contextMenu: (instance, x, y) => openMenu({ instance, x, y }),
  };

  return {
    rowActions,
    startAll,
    stopAll,
    quickAdd: (engine: string) => void quickAdd(engine),
    openCustom,
    remove,
    announceRename,
    startCreated: (created: Instance) => void startCreated(created),
    copyFromMenu: (text: string | Promise<string>, toast: string) => void copyFromMenu(text, toast),
    creatingEngine,
    addMenuOpen,
    setAddMenuOpen,
  };
}
