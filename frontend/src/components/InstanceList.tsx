// The filter bar with its counts, the "Add Instance" menu, and the rows.
import { ChevronDown, Filter as FilterIcon, Play, Plus, Sparkles, Square } from 'lucide-preact';
import type { ComponentChildren } from 'preact';
import { useEffect, useRef } from 'preact/hooks';
import type { DownloadProgress, Instance } from '../api/types';
import { ADD_MENU_ORDER, ENGINES, presentation } from '../lib/engines';
import { applyFilter, countByStatus, countsAsRunning, progressKey, type Filter } from '../lib/instances';
import type { RowActions } from './rowActions';
import { InstanceRow } from './InstanceRow';
import { useT } from './texts';
import { buttonClass, EngineBadge, Spinner, StatusDot } from './ui';

function Segment({
  id,
  active,
  onClick,
  children,
}: {
  id: string;
  active: boolean;
  onClick: () => void;
  children: ComponentChildren;
}) {
  return (
    <button
      id={id}
      type="button"
      aria-pressed={active}
      class={`inline-flex h-7 items-center gap-1.5 rounded-md px-3 text-[12px] font-medium transition ${
        active ? 'bg-surface text-fg shadow-sm ring-1 ring-line' : 'text-muted hover:text-fg'
      }`}
      onClick={onClick}
    >
      {children}
    </button>
  );
}

function AddMenu({
  open,
  setOpen,
  creatingEngine,
  onQuickAdd,
  onCustom,
  availability,
}: {
  open: boolean;
  setOpen: (open: boolean) => void;
  creatingEngine: string | null;
  onQuickAdd: (engine: string) => void;
  onCustom: () => void;
  availability: Record<string, string>;
}) {
  const t = useT();
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [open, setOpen]);

  const busy = creatingEngine !== null;
  return (
    <div ref={box} class="relative">
      <button
        id="btn-add-service-toolbar"
        type="button"
        disabled={busy}
        aria-expanded={open}
        class="inline-flex h-8 items-center gap-1.5 rounded-lg bg-accent pr-2 pl-3 text-[12.5px] font-semibold text-white shadow-sm transition hover:brightness-110 disabled:cursor-not-allowed disabled:opacity-70"
        onClick={() => setOpen(!open)}
      >
        {busy ? (
          <>
            <Spinner size={14} />
            {t('toolbar.addingService', { engine: presentation(creatingEngine).label })}
          </>
        ) : (
          <>
            <Plus size={15} />
            {t('toolbar.addService')}
            <ChevronDown size={14} class={`opacity-80 transition ${open ? 'rotate-180' : ''}`} />
          </>
        )}
      </button>
      {open && (
        <div
          id="add-menu"
          role="menu"
          class="absolute top-full right-0 z-40 mt-1.5 w-64 animate-pop-in rounded-xl border border-line bg-surface p-1.5 shadow-xl shadow-black/15 dark:shadow-black/50"
        >
          <div class="px-2 pt-1 pb-1.5 text-[11px] font-semibold text-faint">
            {t('toolbar.quickAdd')}
          </div>
          {ADD_MENU_ORDER.map((engine) => {
            const reason = availability[engine] ?? '';
            return (
              <button
                key={engine}
                id={`btn-add-menu-${engine}`}
                type="button"
                role="menuitem"
                disabled={reason !== ''}
                title={reason || undefined}
                class="flex w-full items-center gap-2.5 rounded-md px-2 py-1.5 text-left text-[12.5px] hover:bg-hover disabled:cursor-not-allowed disabled:hover:bg-transparent"
                onClick={() => onQuickAdd(engine)}
              >
                <EngineBadge engine={engine} size={22} />
                {reason ? (
                  <span class="flex flex-col opacity-70">
                    {ENGINES[engine].label}
                    <span id={`add-menu-unavailable-${engine}`} class="text-[11px] leading-snug text-muted">
                      {reason}
                    </span>
                  </span>
                ) : (
                  ENGINES[engine].label
                )}
              </button>
            );
          })}
          <div class="my-1.5 h-px bg-line" />
          <button
            id="btn-add-menu-custom"
            type="button"
            role="menuitem"
            class="flex w-full items-center gap-2.5 rounded-md px-2 py-1.5 text-left text-[12.5px] hover:bg-hover"
            onClick={onCustom}
          >
            <Sparkles size={15} class="mx-[3px] text-accent" />
            {t('toolbar.customInstance')}
          </button>
        </div>
      )}
    </div>
  );
}

export function InstanceList(props: {
  instances: Instance[];
  progress: Record<string, DownloadProgress>;
  filter: Filter;
  onFilter: (filter: Filter) => void;
  creatingEngine: string | null;
  addMenuOpen: boolean;
  setAddMenuOpen: (open: boolean) => void;
  onQuickAdd: (engine: string) => void;
  onCustom: () => void;
  onStartAll: () => void;
  onStopAll: () => void;
  actions: RowActions;
  availability?: Record<string, string>;
}) {
  const t = useT();
  const counts = countByStatus(props.instances);
  const running = props.instances.filter(countsAsRunning).length;
  const shown = applyFilter(props.instances, props.filter);

  return (
    <div class="mx-auto w-full max-w-[960px] px-4 pt-3 pb-16">
      <div class="mb-3 flex items-center gap-2">
        <div id="status-filter-group" class="flex items-center gap-0.5 rounded-lg bg-raised p-0.5">
          <Segment id="filter-status-all" active={props.filter === 'all'} onClick={() => props.onFilter('all')}>
            {t('statusFilter.allStatus')}
          </Segment>
          <Segment
            id="filter-status-running"
            active={props.filter === 'running'}
            onClick={() => props.onFilter('running')}
          >
            <StatusDot tone="ok" />
            {t('statusFilter.running', { count: counts.running })}
          </Segment>
          <Segment
            id="filter-status-stopped"
            active={props.filter === 'stopped'}
            onClick={() => props.onFilter('stopped')}
          >
            <StatusDot tone="idle" />
            {t('statusFilter.stopped', { count: counts.stopped })}
          </Segment>
        </div>
        <div class="ml-auto flex items-center gap-1">
          <button
            id="btn-start-all"
            type="button"
            class={buttonClass.ghost}
            disabled={counts.stopped === 0}
            onClick={props.onStartAll}
          >
            <Play size={12} class="fill-current" />
            {t('toolbar.startAll')}
          </button>
          <button
            id="btn-stop-all"
            type="button"
            class={`${buttonClass.ghost} mr-1`}
            disabled={running === 0}
            onClick={props.onStopAll}
          >
            <Square size={11} class="fill-current" />
            {t('toolbar.stopAll', { count: running })}
          </button>
          <AddMenu
            open={props.addMenuOpen}
            setOpen={props.setAddMenuOpen}
            creatingEngine={props.creatingEngine}
            onQuickAdd={props.onQuickAdd}
            onCustom={props.onCustom}
            availability={props.availability ?? {}}
          />
        </div>
      </div>

      {shown.length === 0 ? (
        <div id="filter-empty" class="flex flex-col items-center gap-2 py-20 text-muted">
          <FilterIcon size={28} class="text-faint" />
          <p class="text-[13px]">
            {props.filter === 'all'
              ? t('statusFilter.noServicesFoundGeneric')
              : t('statusFilter.noServicesFound', { status: t(`status.${props.filter}`) })}
          </p>
          <button
            type="button"
            class="text-[12.5px] font-medium text-accent hover:underline"
            onClick={() => props.onFilter('all')}
          >
            {t('statusFilter.showAll')}
          </button>
        </div>
      ) : (
        <div class="flex flex-col gap-2">
          {shown.map((instance) => (
            <InstanceRow
              key={instance.id}
              instance={instance}
              progress={props.progress[progressKey(instance.engine, instance.version)]}
              actions={props.actions}
            />
          ))}
        </div>
      )}
    </div>
  );
}
