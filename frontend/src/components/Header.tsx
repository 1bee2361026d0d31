// The header: the product's name at the left, the global controls at the right.
import { Globe, Info, Moon, Power, RefreshCw, Sparkles, Sun } from 'lucide-preact';
import { openExternal } from '../api/api';
import type { ReleaseInfo } from '../api/types';
import { DOCS_URL } from '../lib/addresses';
import { headerIndication } from '../lib/update';
import { useT } from './texts';
import { buttonClass } from './ui';

function CheckBox({
  id,
  checked,
  label,
  note,
  noteTooltip,
  onChange,
}: {
  id: string;
  checked: boolean;
  label: string;
  note?: string;
  noteTooltip?: string;
  onChange: (value: boolean) => void;
}) {
  return (
    <label
      class="relative flex items-center gap-1.5 whitespace-nowrap text-[12px] text-muted hover:text-fg"
      title={noteTooltip}
    >
      {note && (
        // Under the label, out of the flow: the header's controls keep their places.
        <span id={`${id}-note`} class="absolute top-full right-0 -mt-0.5 text-[10px] leading-3 text-warn">
          {note}
        </span>
      )}
      <input
        id={id}
        type="checkbox"
        class="h-3.5 w-3.5 accent-accent"
        checked={checked}
        onChange={(e) => onChange((e.currentTarget as HTMLInputElement).checked)}
      />
      {label}
    </label>
  );
}

export function Header(props: {
  dark: boolean;
  onToggleTheme: () => void;
  refreshing: boolean;
  onRefresh: () => void;
  release: ReleaseInfo | null;
  mandatory: boolean;
  onAbout: () => void;
  launchOnLogin: boolean;
  minimizeToTray: boolean;
  onLaunchOnLogin: (value: boolean) => void;
  onMinimizeToTray: (value: boolean) => void;
  // A browser tab has no login item or tray of its own: those settings are not shown.
  browserMode: boolean;
  trayAvailable: boolean;
  onQuit: () => void;
}) {
  const t = useT();
  const indication = headerIndication(props.release, props.mandatory, (version) =>
    t('modals.about.updatePill', { version }),
  );
  const critical = indication.tone === 'critical';

  return (
    <header class="shrink-0 border-b border-line bg-surface">
      <div class="mx-auto flex h-11 w-full max-w-[960px] items-center gap-1 px-3">
        <div class="mr-auto flex items-center gap-2">
          <img src="./icon.svg" alt="" class="h-6 w-6" draggable={false} />
          <span class="text-[14px] font-semibold tracking-tight">Kelvarion</span>
        </div>

        <button
          id="btn-refresh"
          type="button"
          class={buttonClass.ghost}
          title={t('header.refreshServices')}
          disabled={props.refreshing}
          onClick={props.onRefresh}
        >
          <RefreshCw size={14} class={props.refreshing ? 'animate-spin' : ''} />
          {t('common.refresh')}
        </button>
        <button
          id="btn-docs"
          type="button"
          class={buttonClass.ghost}
          title={t('header.docsTooltip')}
          onClick={() => openExternal(DOCS_URL)}
        >
          <Globe size={14} />
          {t('header.docs')}
        </button>
        <button
          id="btn-theme-toggle"
          type="button"
          class={buttonClass.icon}
          title={t(props.dark ? 'header.switchToLightMode' : 'header.switchToDarkMode')}
          aria-label={t('header.toggleTheme')}
          onClick={props.onToggleTheme}
        >
          {props.dark ? <Sun size={15} /> : <Moon size={15} />}
        </button>
        {indication.pillText && (
          <button
            id="btn-update-pill"
            type="button"
            title={indication.tooltip}
            data-tone={indication.tone}
            class={`mx-0.5 inline-flex h-6 items-center gap-1 rounded-full px-2.5 text-[11.5px] font-semibold text-white shadow-sm transition hover:brightness-110 ${
              critical ? 'animate-pulse bg-bad' : 'bg-accent'
            }`}
            onClick={props.onAbout}
          >
            <Sparkles size={12} />
            {indication.pillText}
          </button>
        )}
        <button
          id="btn-about"
          type="button"
          class={`relative ${buttonClass.icon}`}
          title={t('header.aboutKelvarion')}
          aria-label={t('common.about')}
          onClick={props.onAbout}
        >
          <Info size={15} />
          {indication.pillText && (
            <span
              data-update-dot={indication.tone}
              class={`absolute top-1 right-1 h-2 w-2 rounded-full ring-2 ring-surface ${
                critical ? 'bg-bad' : 'bg-accent'
              }`}
            />
          )}
        </button>
        <button
          id="btn-quit"
          type="button"
          class={`${buttonClass.icon} hover:!text-bad`}
          title={t('header.quitTooltip')}
          aria-label={t('header.quit')}
          onClick={props.onQuit}
        >
          <Power size={15} />
        </button>

        {!props.browserMode && <span class="mx-2 h-5 w-px bg-line" />}

        {!props.browserMode && (
          <div class="flex items-center gap-3">
            <CheckBox
              id="chk-launch-at-login"
              checked={props.launchOnLogin}
              label={t('header.launchAtLogin')}
              onChange={props.onLaunchOnLogin}
            />
            <CheckBox
              id="chk-minimize-to-tray"
              checked={props.minimizeToTray}
              label={t('header.trayIcon')}
              note={props.trayAvailable ? undefined : t('header.noTray')}
              noteTooltip={props.trayAvailable ? undefined : t('header.noTrayTooltip')}
              onChange={props.onMinimizeToTray}
            />
          </div>
        )}
      </div>
    </header>
  );
}
