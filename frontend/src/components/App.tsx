// The main screen: puts the page-wide state together (the instance list, settings, the
// start-up update check, which dialog is open) and draws it. The state and the actions
// live in their own hooks beside this file.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, browserMode, events, link, pageReady } from '../api/api';
import type { LinkState } from '../api/link';
import type { DownloadProgress, Question } from '../api/types';
import { explainError } from '../lib/errors';
import type { Filter } from '../lib/instances';
import { AboutDialog } from './AboutDialog';
import { QuestionDialog, ShellSetupDialog, type ShellTarget } from './BrowserDialogs';
import { ConnectionDialog } from './ConnectionDialog';
import { ContextMenu, type MenuTarget } from './ContextMenu';
import { DeleteDialog } from './DeleteDialog';
import { dialogInstance, useDialogs } from './dialogs';
import { EditDialog } from './EditDialog';
import { EmptyState } from './EmptyState';
import { useEngineSources } from './engineSources';
import { Header } from './Header';
import { InstanceList } from './InstanceList';
import { DisconnectedBanner, NotAuthorisedScreen, QuitScreen } from './LinkScreens';
import { LogsDialog } from './LogsDialog';
import { NewInstanceDialog } from './NewInstanceDialog';
import { SnapshotsDialog } from './SnapshotsDialog';
import { UpgradeDialog } from './UpgradeDialog';
import { useT } from './texts';
import { useTheme } from './theme';
import { ToastStack, useToasts } from './toasts';
import { Spinner } from './ui';
import { useActions } from './useActions';
import { fetchConnection, knownConnection } from './useConnection';
import { useInstances } from './useInstances';
import { useQuit } from './useQuit';
import { useSettings } from './useSettings';
import { useStartupUpdate } from './useStartupUpdate';

export function App() {
  const t = useT();
  const theme = useTheme();
  // The latest progress record seen, kept after its download ended: an error toast about
  // an interrupted download tells how far it got.
  const lastProgress = useRef<DownloadProgress | undefined>(undefined);
  const { toasts, addToast, removeToast } = useToasts((text) =>
    explainError(text, { progress: lastProgress.current }),
  );
  const [linkState, setLinkState] = useState<LinkState>(link.state);
  const [question, setQuestion] = useState<Question | null>(null);
  const [shellTarget, setShellTarget] = useState<ShellTarget | null>(null);
  const [menu, setMenu] = useState<MenuTarget | null>(null);
  const [filter, setFilter] = useState<Filter>('all');
  const dialogs = useDialogs();
  const { dialog } = dialogs;
  const { quitAsked, quit } = useQuit();

  // The hooks below subscribe to their events before the start-up effect says the page is ready.
  const sources = useEngineSources();
  const list = useInstances(addToast, lastProgress);
  const { instances, loadList } = list;
  const settings = useSettings(addToast);
  const update = useStartupUpdate(addToast, () => dialogs.open({ kind: 'about' }));
  const actions = useActions({
    list,
    addToast,
    dialogs,
    isMandatory: update.isMandatory,
    sources,
    openShellSetup: setShellTarget,
    openMenu: setMenu,
  });

  useEffect(() => link.subscribe((state) => setLinkState(state)), []);

  useEffect(() => {
    events.on('dialog:question', (q) => setQuestion(q));
    events.on('dialog:closed', (id) => setQuestion((q) => (q && q.id === id ? null : q)));
    pageReady();
    return () => {
      events.off('dialog:question');
      events.off('dialog:closed');
    };
  }, []);

  const answerQuestion = (text: string) => {
    const q = question;
    setQuestion(null);
    if (q) api.answerDialog(q.id, text).catch((e) => console.error('answer', e));
  };

  const closeAbout = () => {
    if (!update.isMandatory()) dialogs.close('about');
  };

  let main;
  if (list.loading) {
    main = (
      <div class="flex h-full items-center justify-center gap-2 text-muted">
        <Spinner size={16} />
        {t('app.loadingInstances')}
      </div>
    );
  } else if (instances.length === 0) {
    main = (
      <EmptyState
        creatingEngine={actions.creatingEngine}
        onQuickAdd={actions.quickAdd}
        onCustom={actions.openCustom}
        availability={sources.availability}
        quickVersions={sources.quickVersions}
      />
    );
  } else {
    main = (
      <InstanceList
        instances={instances}
        progress={list.progress}
        filter={filter}
        onFilter={setFilter}
        creatingEngine={actions.creatingEngine}
        addMenuOpen={actions.addMenuOpen}
        setAddMenuOpen={actions.setAddMenuOpen}
        onQuickAdd={actions.quickAdd}
        onCustom={actions.openCustom}
        onStartAll={actions.startAll}
        onStopAll={actions.stopAll}
        actions={actions.rowActions}
        availability={sources.availability}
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
        refreshing={list.refreshing}
        onRefresh={() => {
          sources.refresh();
          void loadList(true);
        }}
        release={update.release}
        mandatory={update.mandatory}
        onAbout={() => dialogs.open({ kind: 'about' })}
        launchOnLogin={settings.launchOnLogin}
        minimizeToTray={settings.minimizeToTray}
        onLaunchOnLogin={settings.changeLaunchOnLogin}
        onMinimizeToTray={settings.changeMinimizeToTray}
        browserMode={browserMode}
        trayAvailable={settings.trayAvailable}
        onQuit={quit}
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
          actions={actions.rowActions}
          onCopyURI={(i) =>
            actions.copyFromMenu(knownConnection(i.id)?.uri ?? fetchConnection(i).then((d) => d.uri), t('toasts.copiedURI'))
          }
          onCopyPort={(i) => actions.copyFromMenu(String(i.port), t('toasts.copiedPort', { port: i.port }))}
        />
      )}

      <NewInstanceDialog
        open={dialog.kind === 'new'}
        instances={instances}
        onClose={() => dialogs.close('new')}
        onCreated={(created, requested, startAfter) => {
          void loadList();
          addToast(t('toasts.createdSuccess'), 'success');
          actions.announceRename(created, requested);
          if (startAfter) actions.startCreated(created);
        }}
        onError={(text) => addToast(text, 'error')}
        availability={sources.availability}
        versionsEpoch={sources.epoch}
      />
      <EditDialog
        instance={dialogInstance(dialog, 'edit')}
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
        onClose={() => dialogs.close('edit')}
        onUpdated={() => {
          void loadList();
          addToast(t('toasts.settingsSaved'), 'success');
        }}
        onOpenLogs={(instance) => dialogs.open({ kind: 'logs', instance })}
        onDelete={(instance) => dialogs.open({ kind: 'delete', instance })}
      />
      <ConnectionDialog instance={dialogInstance(dialog, 'connection')} onClose={() => dialogs.close('connection')} />
      <LogsDialog instance={dialogInstance(dialog, 'logs')} onClose={() => dialogs.close('logs')} />
      <SnapshotsDialog
        instance={dialogInstance(dialog, 'snapshots')}
        onClose={() => dialogs.close('snapshots')}
        addToast={addToast}
        onChanged={() => void loadList()}
      />
      <UpgradeDialog
        instance={dialogInstance(dialog, 'upgrade')}
        version={dialog.kind === 'upgrade' ? dialog.version : ''}
        onClose={() => dialogs.close('upgrade')}
        addToast={addToast}
        onChanged={() => void loadList()}
      />
      <DeleteDialog
        instance={dialogInstance(dialog, 'delete')}
        onClose={() => dialogs.close('delete')}
        onDelete={actions.remove}
      />
      <AboutDialog
        open={dialog.kind === 'about'}
        release={update.release}
        mandatory={update.mandatory}
        onClose={closeAbout}
      />
      <ShellSetupDialog target={shellTarget} onClose={() => setShellTarget(null)} />
      <QuestionDialog question={linkState === 'connected' ? question : null} onAnswer={answerQuestion} />

      <ToastStack toasts={toasts} onClose={removeToast} />
    </div>
  );
}
