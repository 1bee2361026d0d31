// The Settings tab of the instance's dialog: the engine's common keys with their values in
// the instance's own file, free "key = value" lines for the rest, "Restart now" when a
// change waits for a restart, and PostgreSQL's extensions.
import { RotateCw } from 'lucide-preact';
import { useCallback, useEffect, useState } from 'preact/hooks';
import { api } from '../api/api';
import type { Extension, Instance, InstanceSettings } from '../api/types';
import { failureMessage } from '../lib/format';
import { changesFor, currentValues, freeLines, parseLines } from '../lib/settings';
import { useT } from './texts';
import { buttonClass, ErrorBanner, FieldLabel, inputClass, Spinner } from './ui';

export function SettingsPanel({ instance }: { instance: Instance }) {
  const t = useT();
  const [settings, setSettings] = useState<InstanceSettings | null>(null);
  const [fields, setFields] = useState<Record<string, string>>({});
  const [free, setFree] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [extensions, setExtensions] = useState<Extension[]>([]);

  const show = useCallback((s: InstanceSettings) => {
    setSettings(s);
    const now = currentValues(s);
    setFields(Object.fromEntries(s.common.map((k) => [k, now.get(k)?.value ?? ''])));
    setFree(freeLines(s));
  }, []);

  const loadExtensions = useCallback(async () => {
    if (instance.engine !== 'postgresql' || instance.status !== 'running') return;
    try {
      setExtensions(await api.listExtensions(instance.id, 'postgres'));
    } catch (e) {
      setError(failureMessage(e));
    }
  }, [instance]);

  useEffect(() => {
    setError(null);
    api.getSettings(instance.id).then(show, (e) => setError(failureMessage(e)));
    void loadExtensions();
  }, [instance, show, loadExtensions]);

  const run = async (action: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await action();
    } catch (e) {
      setError(failureMessage(e));
    } finally {
      setBusy(false);
    }
  };

  if (!settings) return <div class="px-5 py-4">{error ? <ErrorBanner text={error} /> : <Spinner />}</div>;

  const save = () =>
    run(async () => {
      const parsed = parseLines(free);
      if (parsed.error) throw new Error(t('modals.settings.badLine', { line: parsed.error }));
      const changes = changesFor(settings, fields, parsed.values);
      if (Object.keys(changes).length > 0) show(await api.setSettings(instance.id, changes));
    });
  const restart = () =>
    run(async () => {
      await api.restartInstance(instance.id);
      show(await api.getSettings(instance.id));
      await loadExtensions();
    });
  const toggle = (e: Extension) =>
    run(async () => {
      const on = e.installed_version === '';
      const answer = await api.setExtension(instance.id, 'postgres', e.name, on, false);
      if (answer.restart_needed.length > 0) {
        show(await api.getSettings(instance.id));
        throw new Error(t('modals.settings.extensionNeedsRestart', { name: e.name }));
      }
      await loadExtensions();
    });

  return (
    <div id="settings-panel" class="flex flex-col gap-3 px-5 py-4">
      <ErrorBanner text={error} />
      {settings.restart_needed.length > 0 && (
        <div class="flex items-center gap-2 rounded-lg border border-amber-500/40 bg-amber-500/10 px-3 py-2 text-[12px]">
          <span class="flex-1">{t('modals.settings.restartNeeded', { keys: settings.restart_needed.join(', ') })}</span>
          <button id="btn-settings-restart" type="button" class={buttonClass.secondary} disabled={busy} onClick={restart}>
            <RotateCw size={13} />
            {t('modals.settings.restartNow')}
          </button>
        </div>
      )}
      {settings.ignored.length > 0 && (
        <p class="text-[11.5px] text-amber-600">{t('modals.settings.ignored', { keys: settings.ignored.join(', ') })}</p>
      )}
      <div class="grid grid-cols-2 gap-2">
        {settings.common.map((key) => (
          <div key={key}>
            <FieldLabel htmlFor={`setting-${key}`}>{key}</FieldLabel>
            <input
              id={`setting-${key}`}
              type="text"
              spellcheck={false}
              placeholder={t('modals.settings.default')}
              class={`${inputClass} font-mono`}
              value={fields[key] ?? ''}
              onInput={(e) => setFields({ ...fields, [key]: (e.currentTarget as HTMLInputElement).value })}
            />
          </div>
        ))}
      </div>
      <div>
        <FieldLabel htmlFor="settings-free">{t('modals.settings.moreLines')}</FieldLabel>
        <textarea
          id="settings-free"
          rows={3}
          spellcheck={false}
          class={`${inputClass} !h-auto font-mono text-[12px]`}
          value={free}
          onInput={(e) => setFree((e.currentTarget as HTMLTextAreaElement).value)}
        />
      </div>
      <div class="flex items-center gap-2">
        <span class="selectable min-w-0 flex-1 truncate font-mono text-[11px] text-muted" title={settings.file}>
          {settings.file}
        </span>
        <button
          id="btn-settings-open"
          type="button"
          class={buttonClass.secondary}
          disabled={busy}
          onClick={() => run(() => api.openSettingsFile(instance.id))}
        >
          {t('modals.settings.openFile')}
        </button>
        <button id="btn-settings-save" type="button" class={buttonClass.primary} disabled={busy} onClick={save}>
          {t('modals.settings.save')}
        </button>
      </div>
      {extensions.length > 0 && (
        <div>
          <FieldLabel>{t('modals.settings.extensions')}</FieldLabel>
          <ul id="settings-extensions" class="scroll-thin max-h-32 overflow-y-auto rounded-lg border border-line">
            {extensions.map((e) => (
              <li key={e.name} class="flex items-center gap-2 px-3 py-1 text-[12px]">
                <span class="font-mono">{e.name}</span>
                <span class="min-w-0 flex-1 truncate text-muted">{e.comment}</span>
                <button type="button" class={buttonClass.secondary + ' !h-6 !px-2 !text-[11px]'} disabled={busy} onClick={() => toggle(e)}>
                  {e.installed_version ? t('modals.settings.disable') : t('modals.settings.enable')}
                </button>
              </li>
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}
