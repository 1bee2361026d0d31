// The right-click menu of a row. It shows the instance's current state and stays inside
// the window.
import type { ComponentChildren } from 'preact';
import {
  ArrowUpCircle,
  Copy,
  FolderOpen,
  Hash,
  History,
  KeyRound,
  Play,
  RotateCw,
  ScrollText,
  Settings,
  Square,
  SquareTerminal,
  Trash2,
} from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../api/api';
import type { Instance } from '../api/types';
import { menuPosition } from '../lib/menu';
import type { RowActions } from './rowActions';
import { useT } from './texts';
import { Spinner } from './ui';

export interface MenuTarget {
  instance: Instance;
  x: number;
  y: number;
}

function Item(props: {
  id?: string;
  icon: ComponentChildren;
  label: string;
  danger?: boolean;
  disabled?: boolean;
  onSelect: () => void;
}) {
  return (
    <button
      id={props.id}
      type="button"
      role="menuitem"
      disabled={props.disabled}
      class={`flex w-full items-center gap-2.5 rounded-md px-2 py-[5px] text-left text-[12.5px] transition disabled:cursor-default disabled:opacity-60 ${
        props.danger ? 'text-bad hover:bg-bad/10' : 'hover:bg-hover'
      }`}
      onClick={props.onSelect}
    >
      <span class={`flex w-4 justify-center ${props.danger ? '' : 'text-muted'}`}>{props.icon}</span>
      {props.label}
    </button>
  );
}

export function ContextMenu({
  target,
  current,
  onClose,
  actions,
  onCopyURI,
  onCopyPort,
}: {
  target: MenuTarget;
  current: Instance;
  onClose: () => void;
  actions: RowActions;
  onCopyURI: (instance: Instance) => void;
  onCopyPort: (instance: Instance) => void;
}) {
  const t = useT();
  const box = useRef<HTMLDivElement>(null);
  // The newer versions this machine offers for the instance's engine, newest first.
  const [newer, setNewer] = useState<string[]>([]);
  useEffect(() => {
    let live = true;
    api
      .upgradeVersions(target.instance.id)
      .then((list) => live && setNewer(list.slice(0, 3)))
      .catch(() => live && setNewer([]));
    return () => {
      live = false;
    };
  }, [target.instance.id]);
  const { left, top } = menuPosition(target.x, target.y, window.innerWidth, window.innerHeight);

  useEffect(() => {
    const onDown = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) onClose();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onClose();
    };
    const onScroll = () => onClose();
    document.addEventListener('mousedown', onDown, true);
    document.addEventListener('keydown', onKey);
    window.addEventListener('scroll', onScroll, true);
    window.addEventListener('wheel', onScroll, { passive: true });
    return () => {
      document.removeEventListener('mousedown', onDown, true);
      document.removeEventListener('keydown', onKey);
      window.removeEventListener('scroll', onScroll, true);
      window.removeEventListener('wheel', onScroll);
    };
  }, [onClose]);

  const choose = (action: () => void) => () => {
    onClose();
    action();
  };
  const status = current.status;
  const changing = status === 'starting' || status === 'stopping';

  let toggle: ComponentChildren = null;
  if (status !== 'downloading') {
    if (changing) {
      toggle = (
        <Item
          id="ctx-toggle"
          disabled
          icon={<Spinner size={13} class="text-warn" />}
          label={t(status === 'starting' ? 'contextMenu.starting' : 'contextMenu.stopping')}
          onSelect={() => {}}
        />
      );
    } else if (status === 'running') {
      toggle = (
        <Item
          id="ctx-toggle"
          icon={<Square size={12} class="fill-current" />}
          label={t('contextMenu.stopService')}
          onSelect={choose(() => actions.stop(current))}
        />
      );
    } else {
      toggle = (
        <Item
          id="ctx-toggle"
          icon={<Play size={12} class="fill-current" />}
          label={t('contextMenu.startService')}
          onSelect={choose(() => actions.start(current))}
        />
      );
    }
  }

  return (
    <div
      ref={box}
      id="context-menu"
      role="menu"
      class="fixed z-[60] w-[220px] animate-pop-in rounded-xl border border-line bg-surface p-1.5 text-fg shadow-2xl shadow-black/20 dark:shadow-black/60"
      style={{ left: `${left}px`, top: `${top}px` }}
      onContextMenu={(e) => {
        e.preventDefault();
        e.stopPropagation();
      }}
    >
      <div class="flex items-baseline gap-1 truncate px-2 pt-1 pb-1.5 text-[12px] font-semibold">
        <span class="truncate">{current.name}</span>
        <span class="shrink-0 font-mono font-normal text-muted">:{current.port}</span>
      </div>
      <div class="mb-1 h-px bg-line" />
      {toggle}
      {status === 'running' && (
        <Item
          id="ctx-restart"
          icon={<RotateCw size={13} />}
          label={t('contextMenu.restartService')}
          onSelect={choose(() => actions.restart(current))}
        />
      )}
      <Item
        icon={<KeyRound size={14} />}
        label={t('contextMenu.connectionInfo')}
        onSelect={choose(() => actions.connect(current))}
      />
      <Item
        icon={<SquareTerminal size={14} />}
        label={t('contextMenu.openInTerminal')}
        onSelect={choose(() => actions.terminal(current))}
      />
      <Item
        icon={<ScrollText size={14} />}
        label={t('contextMenu.viewLogs')}
        onSelect={choose(() => actions.logs(current))}
      />
      <Item
        id="ctx-snapshots"
        disabled={status === 'downloading'}
        icon={<History size={14} />}
        label={t('contextMenu.snapshots')}
        onSelect={choose(() => actions.snapshots(current))}
      />
      {status !== 'downloading' &&
        newer.map((version) => (
          <Item
            key={version}
            id={`ctx-upgrade-${version}`}
            icon={<ArrowUpCircle size={14} />}
            label={t('contextMenu.upgradeTo', { version: version.replace(/^system-/, '') })}
            onSelect={choose(() => actions.upgrade(current, version))}
          />
        ))}
      <Item
        icon={<FolderOpen size={14} />}
        label={t('contextMenu.openDataFolder')}
        onSelect={choose(() => actions.folder(current))}
      />
      <Item
        icon={<Settings size={14} />}
        label={t('contextMenu.settings')}
        onSelect={choose(() => actions.edit(current))}
      />
      <div class="my-1 h-px bg-line" />
      <Item
        icon={<Copy size={14} />}
        label={t('contextMenu.copyConnectionURI')}
        onSelect={choose(() => onCopyURI(current))}
      />
      <Item
        icon={<Hash size={14} />}
        label={t('contextMenu.copyPort')}
        onSelect={choose(() => onCopyPort(current))}
      />
      <div class="my-1 h-px bg-line" />
      <Item
        id="ctx-delete"
        danger
        icon={<Trash2 size={14} />}
        label={t(status === 'downloading' ? 'contextMenu.cancelAndRemove' : 'contextMenu.deleteDatabase')}
        onSelect={choose(() => actions.remove(current))}
      />
    </div>
  );
}
