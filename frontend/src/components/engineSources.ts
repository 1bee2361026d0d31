// Which engines can be added and when the application's version lists changed: asked at
// start-up and again whenever the application announces a fresh manifest or a new look at
// the engines installed on the machine.
import { useCallback, useEffect, useState } from 'preact/hooks';
import { api, events } from '../api/api';
import { EMPTY_STATE_ORDER } from '../lib/engines';

export interface EngineSources {
  // Why each engine cannot be added ("" when it can), by engine.
  availability: Record<string, string>;
  // The version a quick add takes, by engine: the first offered, an installed engine when
  // there is one (it needs no download); missing while unknown or when there is none.
  quickVersions: Record<string, string>;
  // Grows by one with every change of the version lists (0: none yet).
  epoch: number;
  // Asks the application to look again (manifest retry, installed engines).
  refresh: () => void;
}

export function useEngineSources(): EngineSources {
  const [availability, setAvailability] = useState<Record<string, string>>({});
  const [quickVersions, setQuickVersions] = useState<Record<string, string>>({});
  const [epoch, setEpoch] = useState(0);
  const load = useCallback(() => {
    api.engineAvailability().then(setAvailability, (e) => console.error('engine availability', e));
    for (const engine of EMPTY_STATE_ORDER) {
      api.availableVersions(engine).then(
        (list) =>
          setQuickVersions((m) => {
            const { [engine]: _, ...rest } = m;
            return list[0] ? { ...rest, [engine]: list[0] } : rest;
          }),
        (e) => console.error('available versions', e),
      );
    }
  }, []);
  useEffect(() => {
    load();
    const changed = () => {
      load();
      setEpoch((n) => n + 1);
    };
    events.on('manifest:refreshed', changed);
    events.on('engines:discovered', changed);
    return () => {
      events.off('manifest:refreshed');
      events.off('engines:discovered');
    };
  }, [load]);
  const refresh = useCallback(() => {
    api.refreshEngines().catch((e) => console.error('refresh engines', e));
  }, []);
  return { availability, quickVersions, epoch, refresh };
}
