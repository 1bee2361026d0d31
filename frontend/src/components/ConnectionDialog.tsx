// The connection dialog: parameters, URI and client snippets of one instance. The password
// is masked wherever it is shown until the user asks to see it; every copy is in full.
import type { ComponentChildren } from 'preact';
import { Check, Copy } from 'lucide-preact';
import { useEffect, useState } from 'preact/hooks';
import { api } from '../api/api';
import type { ConnectionDetails, Instance } from '../api/types';
import { connectionValues, dialogTexts, SNIPPET_TABS, type SnippetTab } from '../lib/connection';
import { presentation, versionLabel } from '../lib/engines';
import { useT } from './texts';
import { buttonClass, CloseButton, copyText, EngineBadge, Modal, StatusDot, type Tone, useFlash } from './ui';

function statusTone(status: string): Tone {
  if (status === 'running') return 'ok';
  if (status === 'error') return 'bad';
  if (status === 'starting' || status === 'stopping') return 'warn';
  return 'idle';
}

function Tile({
  label,
  value,
  copyKey,
  copied,
  onCopy,
  children,
}: {
  label: string;
  value?: string;
  copyKey?: string;
  copied: string | null;
  onCopy: (key: string, text: string) => void;
  children?: ComponentChildren;
}) {
  return (
    <div class="group relative min-w-0 rounded-lg border border-line bg-bg px-3 py-2">
      <div class="text-[11px] font-medium text-faint">{label}</div>
      <div class="mt-0.5 truncate font-mono text-[12.5px]">{children ?? value}</div>
      {copyKey && value !== undefined && (
        <button
          type="button"
          aria-label={`${label}: copy`}
          class="absolute top-1.5 right-1.5 rounded p-1 text-faint transition hover:bg-hover hover:text-fg"
          onClick={() => onCopy(copyKey, value)}
        >
          {copied === copyKey ? <Check size={12} class="text-ok" /> : <Copy size={12} />}
        </button>
      )}
    </div>
  );
}

// The chosen tab survives closing the dialog.
let lastTab: SnippetTab = 'cli';

export function ConnectionDialog({ instance, onClose }: { instance: Instance | null; onClose: () => void }) {
  const t = useT();
  const [details, setDetails] = useState<ConnectionDetails | null>(null);
  const [tab, setTabState] = useState<SnippetTab>(lastTab);
  const [shown, setShown] = useState(false);
  const [copied, flash] = useFlash();

  useEffect(() => {
    setDetails(null);
    setShown(false);
    if (!instance) return;
    let live = true;
    api.connectionDetails(instance.id).then(
      (answer) => live && setDetails(answer),
      (e) => console.error('connection details', e),
    );
    return () => {
      live = false;
    };
  }, [instance]);

  if (!instance) return null;
  const v = connectionValues(instance, details);
  const { shown: view, copied: full } = dialogTexts(instance.engine, tab, v, shown);
  const p = presentation(instance.engine);
  // The URI and the snippets wait for the application's answer: they hold the password.
  const loading = t('modals.connection.loading');
  const setTab = (next: SnippetTab) => {
    lastTab = next;
    setTabState(next);
  };
  const copy = (key: string, text: string) =>
    copyText(text).then(() => flash(key), (e) => console.error('copy', e));
  const statusText = t(`status.${instance.status}`);

  return (
    <Modal onClose={onClose} width={600} label={instance.name} id="dialog-connection">
      <div class="flex items-center gap-3 border-b border-line px-5 py-3.5">
        <EngineBadge engine={instance.engine} size={34} fallbackIcon />
        <div class="min-w-0 flex-1">
          <div class="flex items-center gap-2">
            <h2 class="truncate text-[15px] font-semibold">{instance.name}</h2>
            <span class={p.versionClass}>v{versionLabel(instance.version)}</span>
          </div>
          <p class="text-[11.5px] text-muted">{t('modals.connection.subtitle')}</p>
        </div>
        <CloseButton label={t('modals.connection.closeModal')} onClick={onClose} />
      </div>

      <div class="scroll-thin flex min-h-0 flex-col gap-4 overflow-y-auto px-5 py-4">
        <section>
          <h3 class="mb-2 text-[12px] font-semibold text-muted">
            {t('modals.connection.parameters')}
          </h3>
          <div class="grid grid-cols-3 gap-2">
            <Tile label={t('modals.connection.host')} value={v.host} copyKey="host" copied={copied} onCopy={copy} />
            <Tile
              label={t('modals.connection.port')}
              value={String(v.port)}
              copyKey="port"
              copied={copied}
              onCopy={copy}
            />
            {v.user ? (
              <Tile label={t('modals.connection.user')} value={v.user} copyKey="user" copied={copied} onCopy={copy} />
            ) : (
              <Tile label={t('modals.connection.user')} copied={copied} onCopy={copy}>
                <span class="text-faint">{t('modals.connection.none')}</span>
              </Tile>
            )}
            {v.password ? (
              <Tile
                label={t('modals.connection.password')}
                value={full.password}
                copyKey="password"
                copied={copied}
                onCopy={copy}
              >
                <span class="flex min-w-0 items-center gap-1.5 pr-5">
                  <span id="connection-password" class="selectable min-w-0 truncate">
                    {view.password}
                  </span>
                  <button
                    id="btn-show-password"
                    type="button"
                    aria-pressed={shown}
                    class="shrink-0 rounded px-1 font-sans text-[11px] font-semibold text-accent hover:bg-hover"
                    onClick={() => setShown(!shown)}
                  >
                    {shown ? t('modals.connection.hide') : t('modals.connection.show')}
                  </button>
                </span>
              </Tile>
            ) : (
              <Tile label={t('modals.connection.password')} copied={copied} onCopy={copy}>
                <span id="connection-password" class="text-faint">
                  {details ? t('modals.connection.passwordTrust') : loading}
                </span>
              </Tile>
            )}
            <Tile
              label={t('modals.connection.database')}
              value={v.database}
              copyKey="database"
              copied={copied}
              onCopy={copy}
            />
            <Tile label={t('modals.connection.status')} copied={copied} onCopy={copy}>
              <span class="inline-flex items-center gap-1.5 font-sans">
                <StatusDot tone={statusTone(instance.status)} />
                {statusText === `status.${instance.status}` ? instance.status : statusText}
              </span>
            </Tile>
          </div>
        </section>

        <section>
          <div class="mb-2 flex items-center gap-2">
            <h3 class="text-[12px] font-semibold text-muted">
              {t('modals.connection.connectionURI')}
            </h3>
            {copied === 'uri' && (
              <span class="inline-flex items-center gap-1 text-[11.5px] font-medium text-ok">
                <Check size={12} />
                {t('modals.connection.copiedURI')}
              </span>
            )}
          </div>
          <div class="flex items-center gap-2">
            <div
              id="connection-uri"
              class="selectable min-w-0 flex-1 truncate rounded-lg border border-line bg-bg px-3 py-2 font-mono text-[12.5px]"
            >
              {details ? view.uri : loading}
            </div>
            <button
              id="btn-copy-uri"
              type="button"
              class={buttonClass.secondary}
              disabled={!full.uri}
              onClick={() => copy('uri', full.uri)}
            >
              <Copy size={13} />
              {t('modals.connection.copy')}
            </button>
          </div>
        </section>

        <section>
          <div class="mb-2 flex items-center gap-3">
            <h3 class="text-[12px] font-semibold text-muted">
              {t('modals.connection.codeSnippets')}
            </h3>
            <div class="ml-auto flex gap-0.5 rounded-lg bg-raised p-0.5">
              {SNIPPET_TABS.map((name) => (
                <button
                  key={name}
                  id={`snippet-tab-${name}`}
                  type="button"
                  aria-pressed={tab === name}
                  class={`h-6 rounded-md px-2.5 text-[11px] font-semibold tracking-wide uppercase transition ${
                    tab === name ? 'bg-surface text-fg shadow-sm ring-1 ring-line' : 'text-muted hover:text-fg'
                  }`}
                  onClick={() => setTab(name)}
                >
                  {name}
                </button>
              ))}
            </div>
          </div>
          <div class="relative">
            <pre
              id="connection-snippet"
              class="selectable scroll-thin max-h-[188px] overflow-auto rounded-lg border border-line bg-[rgb(13_17_23)] px-3.5 py-3 font-mono text-[12px] leading-[1.55] whitespace-pre text-slate-200"
              style={{ tabSize: '4' }}
            >
              {details ? view.snippet : loading}
            </pre>
            <button
              type="button"
              title={t('modals.connection.copySnippet')}
              aria-label={t('modals.connection.copySnippet')}
              disabled={!details}
              class="absolute top-2 right-2 rounded-md border border-white/10 bg-white/5 p-1.5 text-slate-300 transition hover:bg-white/15 hover:text-white"
              onClick={() => copy('snippet', full.snippet)}
            >
              {copied === 'snippet' ? <Check size={13} class="text-ok" /> : <Copy size={13} />}
            </button>
          </div>
        </section>
      </div>

      <div class="flex justify-end border-t border-line bg-bg/40 px-5 py-3">
        <button type="button" class={buttonClass.primary} onClick={onClose}>
          {t('modals.connection.done')}
        </button>
      </div>
    </Modal>
  );
}
