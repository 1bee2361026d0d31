// The main screen: owns the page-wide state (instances, download progress, toasts, which
// dialog is open), answers the application's events and carries out the row actions.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { api, browserMode, events, link, pageReady } from '../api/api';
import type { LinkState } from '../api/link';
import type { DownloadProgress, Instance, Question, ReleaseInfo } from '../api/types';
import { buildURI } from '../lib/engines';
import { explainError, isPortConflict } from '../lib/errors';
import { errorText, failureMessage } from '../lib/format';
import { progressKey, type Filter } from '../lib/instances';
import { readSkipped, startupDecision } from '../lib/update';
import { AboutDialog } from './AboutDialog';
import { QuestionDialog, ShellSetupDialog, type ShellTarget } from './BrowserDialogs';
import { ConnectionDialog } from './ConnectionDialog';
import { ContextMenu, type MenuTarget } from './ContextMenu';
import { DeleteDialog } from './DeleteDialog';
import { EditDialog } from './EditDialog';
import { EmptyState } from './EmptyState';
import { Header } from './Header';
import { InstanceList } from './InstanceList';
import { DisconnectedBanner, NotAuthorisedScreen, QuitScreen } from './LinkScreens';
import { LogsDialog } from './LogsDialog';
import { NewInstanceDialog } from './NewInstanceDialog';
import { useT } from './texts';
import { useTheme } from './theme';
import { ToastStack, useToasts } from './toasts';
import { copyText, Spinner } from './ui';

const MIN_REFRESH_MS = 650;
const PROGRESS_LINGER_MS = 500;
const STARTUP_CHECK_DELAY_MS = 1500;

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export interface RowActions {
  start: (instance: Instance) => void;
  stop: (instance: Instance) => void;
  connect: (instance: Instance) => void;
  terminal: (instance: Instance) => void;
  logs: (instance: Instance) => void;
  folder: (instance: Instance) => void;
  edit: (instance: Instance) => void;
  remove: (instance: Instance) => void;
  contextMenu: (instance: Instance, x: number, y: number) => void;
}

export function App() {
  const t = useT();
  const tRef = useRef(t);
  tRef.current = t;
  const theme = useTheme();
  // The latest progress record seen, kept after its download ended: an error toast about
  // an interrupted download tells how far it got.
  const lastProgress = useRef<DownloadProgress | undefined>(undefined);
  const { toasts, addToast, removeToast } = useToasts((text) =>
    explainError(text, { progress: lastProgress.current }),
  );
  const [linkState, setLinkState] = useState<LinkState>(link.state);
  const [question, setQuestion] = useState<Question | null>(null);
  // Set while a quit the user asked for may end `serve`: its disconnect is then the end.
  const [quitAsked, setQuitAsked] = useState(false);
  const [trayAvailable, setTrayAvailable] = useState(true);
  const [shellTarget, setShellTarget] = useState<ShellTarget | null>(null);

  const [instances, setInstances] = useState<Instance[]>([]);
  const [loading, setLoading] = useState(true);
  const [refreshing, setRefreshing] = useState(false);
  const [filter, setFilter] = useState<Filter>('all');
  const [progress, setProgress] = useState<Record<string, DownloadProgress>>({});
  const [creatingEngine, setCreatingEngine] = useState<string | null>(null);
  const creating = useRef(false);
  const [addMenuOpen, setAddMenuOpen] = useState(false);
  const [launchOnLogin, setLaunchOnLogin] = useState(false);
  const [minimizeToTray, setMinimizeToTray] = useState(true);
  const [release, setRelease] = useState<ReleaseInfo | null>(null);
  const [mandatory, setMandatory] = useState(false);
  const mandatoryRef = useRef(false);
  mandatoryRef.current = mandatory;

  const [newOpen, setNewOpen] = useState(false);
  const [aboutOpen, setAboutOpen] = useState(false);
  const [editTarget, setEditTarget] = useState<Instance | null>(null);
  const [connTarget, setConnTarget] = useState<Instance | null>(null);
  const [logsTarget, setLogsTarget] = useState<Instance | null>(null);
  const [deleteTarget, setDeleteTarget] = useState<Instance | null>(null);
  const [menu, setMenu] = useState<MenuTarget | null>(null);

  // Only the newest list request may replace the list, so a slow answer never
  // overwrites a fresher one.
  const listSeq = useRef(0);
  const loadList = useCallback(async (manual = false) => {
    const seq = ++listSeq.current;
    if (manual) setRefreshing(true);
    try {
      const [answer] = await Promise.allSettled([
        api.listInstances(),
        manual ? sleep(MIN_REFRESH_MS) : Promise.resolve(),
      ]);
      if (answer.status === 'fulfilled') {
        if (seq === listSeq.current) setInstances(answer.value ?? []);
      } else {
        console.error('listing instances failed', answer.reason);
      }
    } finally {
      setLoading(false);
      if (manual) setRefreshing(false);
    }
  }, []);

  const setLocalStatus = (id: string, status: string) =>
    setInstances((list) => list.map((i) => (i.id === id ? { ...i, status } : i)));

  // Over the browser bridge: back from a disconnect, the whole list is read again (events
  // may have been missed meanwhile).
  useEffect(
    () =>
      link.subscribe((state, previous) => {
        setLinkState(state);
        if (state === 'connected' && previous !== 'connected') {
          // Progress of a download that went with the old run would spin for good; one
          // that still runs reports again with its next step.
          setProgress({});
          void loadList();
        }
      }),
    [loadList],
  );

  // Start-up: list, settings, events, and the update check 1.5 s later.
  useEffect(() => {
    void loadList();
    api.getLaunchOnLogin().then(setLaunchOnLogin, (e) => console.error('launch at login', e));
    api.getOpenInMenuBar().then(setMinimizeToTray, (e) => console.error('minimize to tray', e));
    if (!browserMode) api.getTrayAvailable().then(setTrayAvailable, (e) => console.error('tray', e));

    events.on('instance:status', (id, status) => setLocalStatus(id, status));
    events.on('instance:error', (_id, message) => {
      addToast(message, 'error');
      void loadList();
    });
    events.on('download:progress', (p) => {
      if (p && p.engine && p.version) {
        lastProgress.current = p;
        setProgress((map) => ({ ...map, [progressKey(p.engine, p.version)]: p }));
      }
    });
    const dropProgress = (engine: string, version: string) =>
      setProgress((map) => {
        const key = progressKey(engine, version);
        if (!(key in map)) return map;
        const next = { ...map };
        delete next[key];
        return next;
      });
    const lingering = new Set<ReturnType<typeof setTimeout>>();
    events.on('download:complete', (engine, version) => {
      void loadList();
      const timer = setTimeout(() => {
        lingering.delete(timer);
        dropProgress(engine, version);
      }, PROGRESS_LINGER_MS);
      lingering.add(timer);
    });
    events.on('download:error', (engine, version, message) => {
      dropProgress(engine, version);
      addToast(tRef.current('toasts.downloadFailed', { error: message }), 'error');
      void loadList();
    });
    events.on('dialog:question', (q) => setQuestion(q));
    events.on('dialog:closed', (id) => setQuestion((q) => (q && q.id === id ? null : q)));
    pageReady();

    const check = setTimeout(() => {
      api.checkForUpdates().then(
        (info) => {
          const d = startupDecision(info, readSkipped());
          if (d.release) setRelease(d.release);
          if (d.mandatory) {
            setMandatory(true);
            setAboutOpen(true);
          }
          if (d.toastVersion) {
            addToast(tRef.current('toasts.updateAvailable', { version: d.toastVersion }), 'info');
          }
        },
        () => {
          // a failed start-up check is silent
        },
      );
    }, STARTUP_CHECK_DELAY_MS);

    return () => {
      clearTimeout(check);
      lingering.forEach(clearTimeout);
      for (const name of [
        'instance:status',
        'instance:error',
        'download:progress',
        'download:complete',
        'download:error',
        'dialog:question',
        'dialog:closed',
      ]) {
        events.off(name);
      }
    };
  }, [loadList, addToast]);

  // Page-wide keys and the browser's own context menu.
  useEffect(() => {
    const onContext = (e: MouseEvent) => e.preventDefault();
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && (e.key === 'q' || e.key === 'Q')) {
        e.preventDefault();
        quitRef.current();
      }
    };
    document.addEventListener('contextmenu', onContext);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('contextmenu', onContext);
      document.removeEventListener('keydown', onKey);
    };
  }, []);

  const nameOf = (instance: Instance) => instance.name || t('toasts.databaseFallback');

  // Quit (button, Ctrl+Q): the application asks its question when something runs. Over
  // the bridge, a quit that goes ahead ends `serve`, and the page then says so.
  const quit = async () => {
    setQuitAsked(true);
    try {
      await api.confirmAndQuit();
      if (browserMode && !(await api.isQuitting())) setQuitAsked(false);
    } catch (e) {
      if (link.state === 'connected') {
        setQuitAsked(false);
        console.error('quit', e);
      }
    }
  };
  const quitRef = useRef(quit);
  quitRef.current = quit;

  const answerQuestion = (text: string) => {
    const q = question;
    setQuestion(null);
    if (q) api.answerDialog(q.id, text).catch((e) => console.error('answer', e));
  };

  const start = async (instance: Instance) => {
    if (mandatoryRef.current) {
      setAboutOpen(true);
      return;
    }
    const name = nameOf(instance);
    setLocalStatus(instance.id, 'starting');
    try {
      await api.startInstance(instance.id);
      void loadList();
      addToast(t('toasts.started', { name }), 'success');
    } catch (e) {
      const text = errorText(e, t);
      // No row stays "Starting" on a failed call (the reload may fail too when the
      // application is gone).
      setLocalStatus(instance.id, instance.status);
      const changePort = isPortConflict(text)
        ? { label: t('toasts.changePort'), run: () => setEditTarget(instance) }
        : undefined;
      addToast(t('toasts.startFailed', { error: text }), 'error', changePort);
      void loadList();
    }
  };

  const stop = async (instance: Instance) => {
    const name = nameOf(instance);
    setLocalStatus(instance.id, 'stopping');
    try {
      await api.stopInstance(instance.id);
      void loadList();
      addToast(t('toasts.stopped', { name }), 'info');
    } catch (e) {
      setLocalStatus(instance.id, instance.status);
      addToast(t('toasts.stopFailed', { error: errorText(e, t) }), 'error');
      void loadList();
    }
  };

  const startAll = async () => {
    if (mandatoryRef.current) {
      setAboutOpen(true);
      return;
    }
    try {
      await api.startAll();
      addToast(t('toasts.startedAll'), 'success');
    } catch (e) {
      addToast(t('toasts.startAllFailed', { error: errorText(e, t) }), 'error');
    }
    void loadList();
  };

  const stopAll = async () => {
    try {
      await api.stopAll();
      addToast(t('toasts.stoppedAll'), 'info');
    } catch (e) {
      addToast(t('toasts.stopAllFailed', { error: errorText(e, t) }), 'error');
    }
    void loadList();
  };

  const remove = async (instance: Instance) => {
    try {
      await api.deleteInstance(instance.id);
      setInstances((list) => list.filter((i) => i.id !== instance.id));
      addToast(t('toasts.deleted', { name: instance.name }), 'info');
    } catch (e) {
      addToast(t('toasts.deleteFailed', { error: errorText(e, t) }), 'error');
    }
  };

  const openTerminal = async (instance: Instance) => {
    if (browserMode) {
      setShellTarget({ kind: 'terminal', instance });
      return;
    }
    try {
      await api.openTerminal(instance.id);
      addToast(t('toasts.openedTerminal', { name: instance.name }), 'info');
    } catch (e) {
      addToast(failureMessage(e) || t('toasts.openTerminalFailed'), 'error');
    }
  };

  const openFolder = async (instance: Instance) => {
    if (browserMode) {
      setShellTarget({ kind: 'folder', instance });
      return;
    }
    try {
      await api.openDataDir(instance.id);
    } catch (e) {
      addToast(failureMessage(e) || t('toasts.openFolderFailed'), 'error');
    }
  };

  const quickAdd = async (engine: string) => {
    if (mandatoryRef.current) {
      setAboutOpen(true);
      return;
    }
    if (creating.current) return;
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
    } catch (e) {
      addToast(errorText(e, t), 'error');
    } finally {
      creating.current = false;
      setCreatingEngine(null);
    }
  };

  // The application gives a taken name a number; the user hears of it.
  const announceRename = (created: Instance, requested: string) => {
    if (created.name && created.name !== requested) {
      addToast(t('toasts.renamed', { requested, name: created.name }), 'info');
    }
  };

  const openCustom = () => {
    setAddMenuOpen(false);
    setNewOpen(true);
  };

  const changeLaunchOnLogin = async (value: boolean) => {
    const previous = launchOnLogin;
    setLaunchOnLogin(value);
    try {
      await api.setLaunchOnLogin(value);
      addToast(t(value ? 'toasts.launchOnLoginEnabled' : 'toasts.launchOnLoginDisabled'), 'info');
    } catch (e) {
      addToast(t('toasts.launchOnLoginError', { error: errorText(e, t) }), 'error');
      setLaunchOnLogin(previous);
    }
  };

  const changeMinimizeToTray = async (value: boolean) => {
    const previous = minimizeToTray;
    setMinimizeToTray(value);
    try {
      await api.setOpenInMenuBar(value);
      addToast(t(value ? 'toasts.trayIconEnabled' : 'toasts.trayIconDisabled'), 'info');
    } catch (e) {
      addToast(t('toasts.trayIconError', { error: errorText(e, t) }), 'error');
      setMinimizeToTray(previous);
    }
  };

  const actions: RowActions = {
    start: (i) => void start(i),
    stop: (i) => void stop(i),
    connect: setConnTarget,
    terminal: (i) => void openTerminal(i),
    logs: setLogsTarget,
    folder: (i) => void openFolder(i),
    edit: setEditTarget,
    remove: setDeleteTarget,
    contextMenu: (instance, x, y) => setMenu({ instance, x, y }),
  };

  const copyFromMenu = async (text: string, toast: string) => {
    try {
      await copyText(text);
      addToast(toast, 'success');
    } catch (e) {
      addToast(errorText(e, t), 'error');
    }
  };

  const closeAbout = () => {
    if (!mandatoryRef.current) setAboutOpen(false);
  };

  let main;
  if (loading) {
    main = (
      <div class="flex h-full items-center justify-center gap-2 text-muted">
        <Spinner size={16} />
        {t('app.loadingInstances')}
      </div>
    );
  } else if (instances.length === 0) {
    main = <EmptyState creatingEngine={creatingEngine} onQuickAdd={quickAdd} onCustom={openCustom} />;
  } else {
    main = (
      <InstanceList
        instances={instances}
        progress={progress}
        filter={filter}
        onFilter={setFilter}
        creatingEngine={creatingEngine}
        addMenuOpen={addMenuOpen}
        setAddMenuOpen={setAddMenuOpen}
        onQuickAdd={quickAdd}
        onCustom={openCustom}
        onStartAll={() => void startAll()}
        onStopAll={() => void stopAll()}
        actions={actions}
      />
    );
  }
  if (linkState === 'unauthorised') {
    main = <NotAuthorisedScreen />;
  } else if (linkState === 'disconnected' && quitAsked) {
    main = <QuitScreen />;
  }
  const offline = linkState === 'disconnected' && !quitAsked;

  return (
    <div class="flex h-full flex-col bg-bg text-fg">
      <Header
        dark={theme.dark}
        onToggleTheme={theme.toggle}
        refreshing={refreshing}
        onRefresh={() => void loadList(true)}
        release={release}
        mandatory={mandatory}
        onAbout={() => setAboutOpen(true)}
        launchOnLogin={launchOnLogin}
        minimizeToTray={minimizeToTray}
        onLaunchOnLogin={(v) => void changeLaunchOnLogin(v)}
        onMinimizeToTray={(v) => void changeMinimizeToTray(v)}
        browserMode={browserMode}
        trayAvailable={trayAvailable}
        onQuit={() => void quit()}
      />
      {offline && <DisconnectedBanner />}
      <main
        id="main-scroll"
        aria-busy={offline}
        class={`scroll-thin min-h-0 flex-1 overflow-y-auto ${offline ? 'pointer-events-none opacity-50 grayscale' : ''}`}
      >
        {main}
      </main>

      {menu && (
        <ContextMenu
          target={menu}
          current={instances.find((i) => i.id === menu.instance.id) ?? menu.instance}
          onClose={() => setMenu(null)}
          actions={actions}
          onCopyURI={(i) => void copyFromMenu(buildURI(i.engine, i.port), t('toasts.copiedURI'))}
          onCopyPort={(i) =>
            void copyFromMenu(String(i.port), t('toasts.copiedPort', { port: i.port }))
          }
        />
      )}

      <NewInstanceDialog
        open={newOpen}
        instances={instances}
        onClose={() => setNewOpen(false)}
        onCreated={(created, requested) => {
          void loadList();
          addToast(t('toasts.createdSuccess'), 'success');
          announceRename(created, requested);
        }}
        onError={(text) => addToast(text, 'error')}
      />
      <EditDialog
        instance={editTarget}
        instances={instances}
        onTerminal={(i) =>
          browserMode
            ? setShellTarget({ kind: 'terminal', instance: i })
            : api.openTerminal(i.id).catch((e) => console.error('open terminal', e))
        }
        onFolder={(i) =>
          browserMode
            ? setShellTarget({ kind: 'folder', instance: i })
            : api.openDataDir(i.id).catch((e) => console.error('open folder', e))
        }
        onClose={() => setEditTarget(null)}
        onUpdated={() => {
          void loadList();
          addToast(t('toasts.settingsSaved'), 'success');
        }}
        onOpenLogs={(i) => {
          setEditTarget(null);
          setLogsTarget(i);
        }}
        onDelete={(i) => {
          setEditTarget(null);
          setDeleteTarget(i);
        }}
      />
      <ConnectionDialog instance={connTarget} onClose={() => setConnTarget(null)} />
      <LogsDialog instance={logsTarget} onClose={() => setLogsTarget(null)} />
      <DeleteDialog
        instance={deleteTarget}
        onClose={() => setDeleteTarget(null)}
        onDelete={remove}
      />
      <AboutDialog open={aboutOpen} release={release} mandatory={mandatory} onClose={closeAbout} />
      <ShellSetupDialog target={shellTarget} onClose={() => setShellTarget(null)} />
      <QuestionDialog question={linkState === 'connected' ? question : null} onAnswer={answerQuestion} />

      <ToastStack toasts={toasts} onClose={removeToast} />
    </div>
  );
}
