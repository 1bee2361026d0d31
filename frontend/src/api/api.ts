// The method wrapper and the event wrapper the screens use. The transport is chosen once,
// by connect(): the window's native handler, else the HTTP bridge (when the server marked
// the document), else the preview simulation.
//
// The preview simulation is not part of this layer: it borrows the page's engine facts,
// texts and password rule (lib/), which themselves use this layer's types, so the page's
// entry (main.tsx) hands it to connect() and nothing here imports lib/.
import { EventHub } from './events';
import { createHttpTransport, servedByBridge, takeToken } from './http';
import { Link } from './link';
import { createNativeTransport, nativeHandler } from './native';
import type { Deliver, Transport, TransportFactory, TransportKind } from './transport';
import type {
  ConnectionDetails,
  CreateInstanceRequest,
  Extension,
  Instance,
  InstanceSettings,
  ReleaseInfo,
  Snapshot,
  UpgradePlan,
  UpdateProgress,
} from './types';

// Whether the page reaches the application (it changes only over the browser bridge).
export const link = new Link();

// Which transport a page in `win` uses; known before the transport is made, so that the
// screens can read it while their modules load.
export function transportKindOf(win: Window = window): TransportKind {
  if (nativeHandler(win)) return 'native';
  if (servedByBridge(win.document)) return 'http';
  return 'preview';
}

export function chooseTransport(deliver: Deliver, preview: TransportFactory, win: Window = window): Transport {
  switch (transportKindOf(win)) {
    case 'native':
      return createNativeTransport(nativeHandler(win)!, deliver, win);
    case 'http':
      return createHttpTransport({ base: win.location.href, token: takeToken(win), link }, deliver);
    case 'preview':
      return preview(deliver);
  }
}

let transport: Transport | undefined;
export const events = new EventHub((name) => transport?.listen(name));

export const transportKind = transportKindOf();
// In a browser tab served by `kelvarion serve`: no window, tray or login item of its own,
// and the desktop of the serving machine may not be the user's.
export const browserMode = transportKind === 'http';

// Makes the page's transport; `preview` makes the simulation's when no application is there.
// REQUIRES: called once, before the first method call or event subscription (main.tsx calls
// it before the first render).
export function connect(preview: TransportFactory, win: Window = window): void {
  transport = chooseTransport((name, args) => events.deliver(name, args), preview, win);
}

const NOT_CONNECTED = 'the page has no transport yet: connect() was not called';

// Opens a web address: a new tab in a browser, the default browser from the window.
export function openExternal(url: string): void {
  if (transportKind === 'native') {
    api.openURL(url).catch((e) => console.error('open address', e));
  } else {
    window.open(url, '_blank', 'noopener,noreferrer');
  }
}

// Says that the page has subscribed to its events (the window's shell holds events back
// until then).
export function pageReady(): void {
  if (!transport) throw new Error(NOT_CONNECTED);
  transport.ready();
}

function call<T>(method: string, ...args: unknown[]): Promise<T> {
  if (!transport) return Promise.reject(new Error(NOT_CONNECTED));
  return transport.call(method, args) as Promise<T>;
}

export const api = {
  listInstances: async (): Promise<Instance[]> => (await call<Instance[] | null>('ListInstances')) ?? [],
  createInstance: (req: CreateInstanceRequest) => call<Instance>('CreateInstance', req),
  startInstance: (id: string) => call<void>('StartInstance', id),
  retryDownload: (id: string) => call<void>('RetryDownload', id),
  stopInstance: (id: string) => call<void>('StopInstance', id),
  updateInstance: (id: string, name: string, port: number) =>
    call<void>('UpdateInstance', id, name, port),
  // Answers an error when the application refuses the password (lib/password.ts has its rule).
  setInstancePassword: (id: string, password: string) => call<void>('SetInstancePassword', id, password),
  deleteInstance: (id: string) => call<void>('DeleteInstance', id),
  connectionDetails: (id: string) => call<ConnectionDetails>('ConnectionDetails', id),
  availableVersions: async (engine: string): Promise<string[]> =>
    (await call<string[] | null>('AvailableVersions', engine)) ?? [],
  suggestName: (engine: string, version = '') => call<string>('SuggestName', engine, version),
  suggestPort: (engine: string) => call<number>('SuggestPort', engine),
  checkPort: (port: number, instanceId?: string) =>
    instanceId
      ? call<boolean>('CheckPortForInstance', port, instanceId)
      : call<boolean>('CheckPort', port),
  // The port to offer in place of a taken one: the first free one above `port` that no other
  // instance has booked (`instanceId`, the one being edited, keeps its own); null when none.
  nextFreePort: (port: number, instanceId = '') => call<number | null>('NextFreePort', port, instanceId),
  getLogs: (id: string, lines: number) => call<string>('GetLogs', id, lines),
  openDataDir: (id: string) => call<void>('OpenDataDir', id),
  openTerminal: (id: string) => call<void>('OpenTerminal', id),
  getLaunchOnLogin: () => call<boolean>('GetLaunchOnLogin'),
  setLaunchOnLogin: (on: boolean) => call<void>('SetLaunchOnLogin', on),
  getOpenInMenuBar: () => call<boolean>('GetOpenInMenuBar'),
  setOpenInMenuBar: (on: boolean) => call<void>('SetOpenInMenuBar', on),
  getAppVersion: () => call<string>('GetAppVersion'),
  checkForUpdates: () => call<ReleaseInfo>('CheckForUpdates'),
  downloadUpdate: () => call<void>('DownloadUpdate'),
  getUpdateProgress: () => call<UpdateProgress>('GetUpdateProgress'),
  installUpdate: () => call<void>('InstallUpdate'),
  openURL: (url: string) => call<void>('OpenURL', url),
  confirmAndQuit: () => call<void>('ConfirmAndQuit'),
  isQuitting: () => call<boolean>('IsQuitting'),
  startAll: () => call<void>('StartAll'),
  stopAll: () => call<void>('StopAll'),
  engineBinFolder: (id: string) => call<string>('EngineBinFolder', id),
  getTrayAvailable: () => call<boolean>('GetTrayAvailable'),
  answerDialog: (id: string, text: string): Promise<void> =>
    transport?.answer ? transport.answer(id, text) : Promise.resolve(),
  // Why each engine cannot be added ("" when it can), by engine.
  engineAvailability: async (): Promise<Record<string, string>> =>
    (await call<Record<string, string> | null>('EngineAvailability')) ?? {},
  refreshEngines: () => call<void>('RefreshEngines'),
  getManifestURL: () => call<string>('GetManifestURL'),
  // KELVARION_MANIFEST_URL of the application ("" when unset): it wins over the stored one.
  getManifestOverride: () => call<string>('GetManifestOverride'),
  setManifestURL: (url: string) => call<void>('SetManifestURL', url),
  // The size at which an instance's log is trimmed, in MiB; the new one as the user typed it.
  getLogLimitMiB: () => call<number>('GetLogLimitMiB'),
  setLogLimitMiB: (mib: string) => call<void>('SetLogLimitMiB', mib),
  // Snapshots: newest first; a clone with no snapshot copies the instance's current data.
  saveSnapshot: (id: string, label: string) => call<Snapshot>('SaveSnapshot', id, label),
  listSnapshots: async (id: string): Promise<Snapshot[]> =>
    (await call<Snapshot[] | null>('ListSnapshots', id)) ?? [],
  restoreSnapshot: (id: string, snapshotId: string) => call<void>('RestoreSnapshot', id, snapshotId),
  deleteSnapshot: (id: string, snapshotId: string) => call<void>('DeleteSnapshot', id, snapshotId),
  cloneInstance: (id: string, name: string, snapshotId = '') =>
    call<Instance>('CloneInstance', id, name, snapshotId),
  // An instance's own settings and logs, and its server's extensions (PostgreSQL).
  clearLogs: (id: string) => call<void>('ClearLogs', id),
  getSettings: (id: string) => call<InstanceSettings>('GetSettings', id),
  // null removes a key; the answer is the settings as they now stand.
  setSettings: (id: string, changes: Record<string, string | number | null>) =>
    call<InstanceSettings>('SetSettings', id, changes),
  restartInstance: (id: string) => call<void>('RestartInstance', id),
  openSettingsFile: (id: string) => call<void>('OpenSettingsFile', id),
  listExtensions: async (id: string, database: string): Promise<Extension[]> =>
    (await call<Extension[] | null>('ListExtensions', id, database)) ?? [],
  setExtension: (id: string, database: string, name: string, enable: boolean, restart: boolean) =>
    call<{ restart_needed: string[] }>('SetExtension', id, database, name, enable, restart),
  // Bound for the command line and the window's shell, which call them themselves; kept
  // here so that this wrapper covers the whole table (methods.json).
  getInstance: (id: string) => call<Instance>('GetInstance', id),
  downloadEngine: (engine: string, version: string) => call<void>('DownloadEngine', engine, version),
  quit: () => call<void>('Quit'),
  markQuitting: () => call<void>('MarkQuitting'),
  notifyMinimizedToTray: () => call<void>('NotifyMinimizedToTray'),
  exportSnapshot: (id: string, snapshotId: string, file: string) =>
    call<void>('ExportSnapshot', id, snapshotId, file),
  importSnapshot: (file: string, req: Partial<CreateInstanceRequest>) =>
    call<Instance>('ImportSnapshot', file, req),
  // Upgrades: the newer versions offered (newest first), the pre-flight alone, the upgrade.
  upgradeVersions: async (id: string): Promise<string[]> =>
    (await call<string[] | null>('UpgradeVersions', id)) ?? [],
  checkUpgrade: (id: string, version: string) => call<UpgradePlan>('CheckUpgrade', id, version),
  upgradeInstance: (id: string, version: string) =>
    call<UpgradePlan>('UpgradeInstance', id, version),
};

export type Api = typeof api;
