// "New Database": engine, version, name and port of a new instance, with the application's
// suggestions and a live port check.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../api/api';
import type { Instance } from '../api/types';
import { DIALOG_ORDER, ENGINES, presentation, validPort, versionLabel } from '../lib/engines';
import { explainError } from '../lib/errors';
import { parsePort } from '../lib/ports';
import { readStartAfterCreate, storeStartAfterCreate } from '../lib/preferences';
import { errorText } from '../lib/format';
import { PortField, usePortVerdict } from './PortField';
import { useT } from './texts';
import {
  buttonClass,
  CloseButton,
  EngineBadge,
  ErrorBanner,
  FieldLabel,
  inputClass,
  Modal,
  Spinner,
} from './ui';

export function NewInstanceDialog({
  open,
  instances,
  onClose,
  onCreated,
  onError,
  availability = {},
  versionsEpoch = 0,
}: {
  open: boolean;
  instances: Instance[];
  onClose: () => void;
  // The new instance, the name that was asked for (the application may have had to change
  // a name that was taken), and whether to start it once it is set up.
  onCreated: (created: Instance, requestedName: string, startAfter: boolean) => void;
  onError: (text: string) => void;
  // Why each engine cannot be added ("" or missing when it can).
  availability?: Record<string, string>;
  // Changes whenever the application's version lists changed.
  versionsEpoch?: number;
}) {
  const t = useT();
  const [engine, setEngine] = useState<string>(DIALOG_ORDER[0]);
  const [versions, setVersions] = useState<string[]>([]);
  const [version, setVersion] = useState('');
  const [name, setName] = useState('');
  const [port, setPort] = useState(ENGINES[DIALOG_ORDER[0]].port);
  const [portText, setPortText] = useState(String(ENGINES[DIALOG_ORDER[0]].port));
  const [creating, setCreating] = useState(false);
  const [startAfter, setStartAfter] = useState(readStartAfterCreate);
  const [error, setError] = useState<string | null>(null);
  // Which filling is current: answers for an older opening or engine are dropped.
  const fillSeq = useRef(0);

  // Whether the name is the user's own: a typed name is kept whatever is chosen after it
  // (an emptied field takes suggestions again).
  const typed = useRef(false);
  // The application's name for `v`. Only the newest request may fill the field: the
  // answer for the first version must not overwrite the one for a version chosen meanwhile.
  const nameSeq = useRef(0);
  const suggestName = (v: string, fill: number) => {
    const seq = ++nameSeq.current;
    api.suggestName(engine, v).then(
      (suggested) =>
        fill === fillSeq.current && seq === nameSeq.current && !typed.current && setName(suggested),
      (e) => console.error('suggest name', e),
    );
  };

  // Each opening starts from the application's suggestion.
  useEffect(() => {
    if (open) typed.current = false;
  }, [open]);

  // Fill the dialog when it opens and when the engine changes while it is open.
  useEffect(() => {
    const seq = ++fillSeq.current;
    if (!open) return;
    setError(null);
    const current = () => seq === fillSeq.current;
    api.availableVersions(engine).then(
      (list) => {
        if (!current()) return;
        setVersions(list);
        const first = list[0] ?? 'latest';
        setVersion(first);
        suggestName(first, seq);
      },
      (e) => console.error('available versions', e),
    );
    api.suggestPort(engine).then(
      (suggested) => {
        if (!current()) return;
        setPort(suggested);
        setPortText(String(suggested));
      },
      (e) => console.error('suggest port', e),
    );
  }, [open, engine]);

  // The application's version lists changed while the dialog is open: offer the new list,
  // keeping the chosen version when it is still there.
  useEffect(() => {
    if (!open || versionsEpoch === 0) return;
    const seq = fillSeq.current;
    api.availableVersions(engine).then(
      (list) => {
        if (seq !== fillSeq.current) return;
        setVersions(list);
        setVersion((v) => (list.includes(v) ? v : (list[0] ?? 'latest')));
      },
      (e) => console.error('available versions', e),
    );
  }, [versionsEpoch]);

  const unavailable = availability[engine] ?? '';

  // The live port check; only a port known to be taken (or out of range) holds Create.
  const verdict = usePortVerdict(port, open, instances);
  const portFree = verdict?.kind !== 'taken' && verdict?.kind !== 'range';
  const setPortFromText = (text: string) => {
    setPortText(text);
    setPort(parsePort(text));
  };

  const chooseVersion = (v: string) => {
    setVersion(v);
    suggestName(v, fillSeq.current);
  };

  const fail = (text: string) => {
    setError(text);
    onError(text);
  };

  const submit = async (e: Event) => {
    e.preventDefault();
    setError(null);
    const trimmed = name.trim();
    if (!trimmed) return fail(t('modals.newService.errors.provideName'));
    if (!validPort(port)) return fail(t('modals.newService.errors.invalidPort'));
    if (!portFree) return fail(t('modals.newService.errors.portInUse', { port }));
    setCreating(true);
    try {
      const created = await api.createInstance({
        name: trimmed,
        engine,
        version: version || 'latest',
        port,
      });
      onCreated(created, trimmed, startAfter);
      onClose();
    } catch (err) {
      fail(explainError(errorText(err, t)));
    } finally {
      setCreating(false);
    }
  };

  if (!open) return null;
  return (
    <Modal
      onClose={onClose}
      width={500}
      label={t('modals.newService.title')}
      id="dialog-new-service"
      initialFocus="#new-service-name"
    >
      <form onSubmit={submit} class="flex flex-col">
        <div class="flex items-center justify-between border-b border-line px-5 py-3.5">
          <h2 class="text-[15px] font-semibold">{t('modals.newService.title')}</h2>
          <CloseButton label={t('modals.newService.closeDialog')} onClick={onClose} />
        </div>

        <div class="flex flex-col gap-4 px-5 py-4">
          <ErrorBanner text={error} />
          {unavailable && (
            <p
              id="engine-unavailable"
              role="status"
              class="rounded-lg border border-line bg-raised px-3 py-2 text-[12.5px] text-muted"
            >
              {unavailable}
            </p>
          )}

          <div>
            <FieldLabel>{t('modals.newService.database')}</FieldLabel>
            <div class="grid grid-cols-4 gap-2">
              {DIALOG_ORDER.map((key) => {
                const p = ENGINES[key];
                const chosen = engine === key;
                return (
                  <button
                    key={key}
                    id={`engine-tile-${key}`}
                    type="button"
                    aria-pressed={chosen}
                    class={`flex flex-col items-center gap-1.5 rounded-lg border-2 px-2 py-2.5 text-[12px] font-medium transition ${
                      chosen ? '' : 'border-line hover:bg-hover'
                    }`}
                    style={
                      chosen
                        ? { borderColor: p.tileColor!, background: `${p.tileColor}1a` }
                        : undefined
                    }
                    onClick={() => setEngine(key)}
                  >
                    <EngineBadge engine={key} size={30} round color={p.tileColor} />
                    {p.label}
                  </button>
                );
              })}
            </div>
          </div>

          <div>
            <FieldLabel htmlFor="new-service-name">{t('modals.newService.name')}</FieldLabel>
            <input
              id="new-service-name"
              type="text"
              required
              class={inputClass}
              placeholder={t('modals.newService.namePlaceholder')}
              value={name}
              onInput={(e) => {
                const text = (e.currentTarget as HTMLInputElement).value;
                typed.current = text.trim() !== '';
                setName(text);
              }}
            />
          </div>

          <div class="grid grid-cols-2 gap-3">
            <div>
              <FieldLabel htmlFor="new-service-version">{t('modals.newService.version')}</FieldLabel>
              <select
                id="new-service-version"
                class={inputClass}
                value={version}
                onChange={(e) => chooseVersion((e.currentTarget as HTMLSelectElement).value)}
              >
                {versions.map((v) => (
                  <option key={v} value={v}>
                    {presentation(engine).label} {versionLabel(v)}
                  </option>
                ))}
              </select>
            </div>
            <PortField
              id="new-service-port"
              label={t('modals.newService.port')}
              text={portText}
              port={port}
              verdict={verdict}
              rangeText={t('modals.newService.errors.invalidPort')}
              onText={setPortFromText}
            />
          </div>
        </div>

        <div class="flex items-center justify-end gap-2 border-t border-line bg-bg/40 px-5 py-3">
          <label class="mr-auto flex items-center gap-2 text-[12.5px] text-muted">
            <input
              id="new-service-start"
              type="checkbox"
              checked={startAfter}
              onChange={(e) => {
                const on = (e.currentTarget as HTMLInputElement).checked;
                setStartAfter(on);
                storeStartAfterCreate(on);
              }}
            />
            {t('modals.newService.startAfter')}
          </label>
          <button type="button" class={buttonClass.secondary} onClick={onClose}>
            {t('common.cancel')}
          </button>
          <button
            id="btn-confirm-create-service"
            type="submit"
            class={buttonClass.primary}
            disabled={creating || !portFree || unavailable !== ''}
          >
            {creating ? (
              <>
                <Spinner size={13} />
                {t('modals.newService.creating')}
              </>
            ) : (
              t('modals.newService.create')
            )}
          </button>
        </div>
      </form>
    </Modal>
  );
}
