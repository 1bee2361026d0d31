// The instance list as the application reports it: read at start-up, after changes and
// back from a disconnect, kept current by the status events, with the download progress
// of each engine version being set up.
import type { MutableRef } from 'preact/hooks';
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { api, events, link } from '../api/api';
import type { DownloadProgress, Instance } from '../api/types';
import { instanceErrorText, progressAfterStatus, progressKey } from '../lib/instances';
import { useT } from './texts';
import type { AddToast } from './toasts';

const MIN_REFRESH_MS = 650;
const PROGRESS_LINGER_MS = 500;

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export interface InstancesState {
  instances: Instance[];
  loading: boolean; // until the first answer
  refreshing: boolean; // while a refresh the user asked for runs
  progress: Record<string, DownloadProgress>; // by progressKey(engine, version)
  // Reads the list again. A `manual` refresh shows its spinner for a moment at least.
  loadList: (manual?: boolean) => Promise<void>;
  // Shows a status on the page before the application confirms it.
  setLocalStatus: (id: string, status: string) => void;
  dropLocal: (id: string) => void;
}

// `lastProgress` receives every progress record: an error toast about an interrupted
// download tells how far it got.
export function useInstances(
  addToast: AddToast,
  lastProgress: MutableRef<DownloadProgress | undefined>,
): InstancesState {
  const t = useT();
  const tRef = useRef(t);
  tRef.current = t;
  const [instances, setInstances] = useState<Instance[]>([]);
  // The list as last drawn, for event handlers subscribed once.
  const instancesRef = useRef(instances);
  instancesRef.current = instances;
  const [loading, setLoading] = useState(true);
  const [refreshing, setRefreshing] = useState(false);
  const [progress, setProgress] = useState<Record<string, DownloadProgress>>({});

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

  const setLocalStatus = useCallback(
    (id: string, status: string) =>
      setInstances((list) => list.map((i) => (i.id === id ? { ...i, status } : i))),
    [],
  );
  const dropLocal = useCallback((id: string) => setInstances((list) => list.filter((i) => i.id !== id)), []);

  // Over the browser bridge: back from a disconnect, the whole list is read again (events
  // may have been missed meanwhile).
  useEffect(
    () =>
      link.subscribe((state, previous) => {
        if (state === 'connected' && previous !== 'connected') {
          // Progress of a download that went with the old run would spin for good; one
          // that still runs reports again with its next step.
          setProgress({});
          void loadList();
        }
      }),
    [loadList],
  );

  // The first list and the events that change it; subscribed before the page says ready.
  useEffect(() => {
    void loadList();
    events.on('instance:status', (id, status) => {
      setProgress((map) => progressAfterStatus(map, instancesRef.current, id, status));
      setLocalStatus(id, status);
    });
    events.on('instance:error', (id, message) => {
      addToast(instanceErrorText(instancesRef.current, id, message), 'error');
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
    return () => {
      lingering.forEach(clearTimeout);
      for (const name of ['instance:status', 'instance:error', 'download:progress', 'download:complete', 'download:error']) {
        events.off(name);
      }
    };
  }, [loadList, addToast, setLocalStatus]);

  return { instances, loading, refreshing, progress, loadList, setLocalStatus, dropLocal };
}
