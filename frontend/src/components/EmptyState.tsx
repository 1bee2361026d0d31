// The empty list: one-click creation for each engine, or the full dialog.
import { Sparkles } from 'lucide-preact';
import { reasonFor } from '../lib/availability';
import { EMPTY_STATE_ORDER, ENGINES, versionLabel } from '../lib/engines';
import { useT } from './texts';
import { buttonClass, EngineBadge, Spinner } from './ui';

const TILE_IDS: Record<string, string> = {
  postgresql: 'btn-quick-add-postgres',
  mysql: 'btn-quick-add-mysql',
  mariadb: 'btn-quick-add-mariadb',
  redis: 'btn-quick-add-redis',
};

export function EmptyState({
  creatingEngine,
  onQuickAdd,
  onCustom,
  availability = {},
  quickVersions = {},
}: {
  creatingEngine: string | null;
  onQuickAdd: (engine: string) => void;
  onCustom: () => void;
  // Why each engine cannot be added ("" or missing when it can).
  availability?: Record<string, string>;
  // The version a click creates, by engine ("15.18 (installed)" when no download is needed).
  quickVersions?: Record<string, string>;
}) {
  const t = useT();
  const busy = creatingEngine !== null;
  return (
    <div class="flex min-h-full flex-col items-center justify-center px-8 py-10">
      <img src="./icon.svg" alt="" class="mb-4 h-16 w-16 drop-shadow-md" draggable={false} />
      <h1 class="mb-6 text-[20px] font-semibold tracking-tight">{t('emptyState.title')}</h1>
      <div class="grid w-full max-w-[640px] grid-cols-4 gap-3">
        {EMPTY_STATE_ORDER.map((engine) => {
          const p = ENGINES[engine];
          const adding = creatingEngine === engine;
          const reason = reasonFor(availability, engine);
          const dimmed = (busy && !adding) || reason !== '';
          return (
            <button
              key={engine}
              id={TILE_IDS[engine]}
              type="button"
              aria-disabled={busy || reason !== ''}
              title={reason || undefined}
              class={`group flex flex-col items-center gap-2 rounded-xl border border-line bg-surface px-3 pt-5 pb-4 shadow-sm transition ${
                busy || reason ? 'cursor-default' : 'hover:-translate-y-0.5 hover:border-accent/60 hover:shadow-md'
              } ${dimmed ? 'opacity-40' : ''}`}
              onClick={() => {
                if (!busy && !reason) onQuickAdd(engine);
              }}
            >
              <EngineBadge engine={engine} size={40} />
              <span class="text-[13.5px] font-semibold">{p.label}</span>
              {!reason && quickVersions[engine] && (
                <span id={`quick-add-version-${engine}`} class="font-mono text-[11px] text-muted">
                  {versionLabel(quickVersions[engine])}
                </span>
              )}
              <span class="font-mono text-[11px] text-muted">{t('serviceRow.port', { port: p.port })}</span>
              {reason && (
                <span id={`quick-add-unavailable-${engine}`} class="text-[10.5px] leading-snug text-muted">
                  {reason}
                </span>
              )}
              <span
                class={`mt-1 inline-flex h-6 items-center gap-1 rounded-full px-3 text-[11.5px] font-semibold ${
                  adding ? 'bg-accent/15 text-accent' : 'bg-raised text-muted group-hover:bg-accent group-hover:text-white'
                }`}
              >
                {reason ? (
                  t('emptyState.unavailable')
                ) : adding ? (
                  <>
                    <Spinner size={12} />
                    {t('emptyState.adding')}
                  </>
                ) : (
                  t('emptyState.add')
                )}
              </span>
            </button>
          );
        })}
      </div>
      <div class="my-5 flex w-full max-w-[640px] items-center gap-3 text-[12px] text-faint">
        <span class="h-px flex-1 bg-line" />
        {t('common.or')}
        <span class="h-px flex-1 bg-line" />
      </div>
      <button
        id="btn-empty-configure-custom"
        type="button"
        class={buttonClass.secondary}
        disabled={busy}
        onClick={onCustom}
      >
        <Sparkles size={14} class="text-accent" />
        {t('emptyState.customInstance')}
      </button>
    </div>
  );
}
