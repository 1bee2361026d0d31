// One small component per phase of the about dialog's update flow (lib/updateFlow), and
// the banner that heads the phases of an available update.
import {
  ArrowUpCircle,
  CircleCheck,
  Download,
  ExternalLink,
  LoaderCircle,
  RefreshCw,
  TriangleAlert,
} from 'lucide-preact';
import type { ComponentChildren } from 'preact';
import { openExternal } from '../api/api';
import type { ReleaseInfo, UpdateProgress } from '../api/types';
import { downloadLine } from '../lib/update';
import { useT } from './texts';
import { buttonClass } from './ui';

export function LinkButton({ onClick, children, id }: { onClick: () => void; children: ComponentChildren; id?: string }) {
  return (
    <button
      id={id}
      type="button"
      class="inline-flex items-center gap-1 text-[12px] font-medium text-accent hover:underline"
      onClick={onClick}
    >
      {children}
    </button>
  );
}

function ErrorBox({ text }: { text: string }) {
  return (
    <div id="about-error" class="w-full rounded-lg border border-bad/40 bg-bad/10 px-3 py-2 text-left text-[12px] [overflow-wrap:anywhere] text-bad">
      {text}
    </div>
  );
}

function ViewRelease({ url }: { url: string }) {
  const t = useT();
  return (
    <LinkButton onClick={() => openExternal(url)}>
      {t('modals.about.viewRelease')}
      <ExternalLink size={11} />
    </LinkButton>
  );
}

// "Check for updates", spinning while a check runs.
export function CheckPhase({ checking, onCheck }: { checking: boolean; onCheck: () => void }) {
  const t = useT();
  return (
    <button
      id="btn-check-updates"
      type="button"
      class={`${buttonClass.secondary} w-full`}
      disabled={checking}
      onClick={onCheck}
    >
      <RefreshCw size={14} class={checking ? 'animate-spin' : ''} />
      {checking ? t('modals.about.checkingUpdates') : t('modals.about.checkUpdates')}
    </button>
  );
}

export function LatestPhase() {
  const t = useT();
  return (
    <div
      id="about-latest"
      class="flex items-center justify-center gap-2 rounded-lg border border-ok/40 bg-ok/10 px-3 py-2.5 text-[12.5px] font-medium text-ok"
    >
      <CircleCheck size={15} />
      {t('modals.about.latestVersion')}
    </div>
  );
}

export function FailedPhase({ error, releaseURL, onRetry }: { error: string | null; releaseURL?: string; onRetry: () => void }) {
  const t = useT();
  return (
    <div class="flex flex-col items-center gap-2.5">
      <ErrorBox text={error || t('modals.about.checkFailed')} />
      <button id="btn-retry-check" type="button" class={`${buttonClass.secondary} w-full`} onClick={onRetry}>
        <RefreshCw size={14} />
        {t('modals.about.retry')}
      </button>
      {releaseURL && <ViewRelease url={releaseURL} />}
    </div>
  );
}

// The release an update brings: a red warning when it is mandatory, else a blue note.
export function AvailableBanner({
  shown,
  mandatory,
  children,
}: {
  shown: ReleaseInfo;
  mandatory: boolean;
  children: ComponentChildren;
}) {
  const t = useT();
  return (
    <div class="flex flex-col gap-3">
      {mandatory ? (
        <div id="about-mandatory" class="rounded-lg border border-bad/40 bg-bad/10 px-3 py-2.5 text-left">
          <div class="flex items-center gap-2 text-[13px] font-semibold text-bad">
            <TriangleAlert size={16} class="shrink-0" />
            {t('modals.about.mandatoryTitle')} (v{shown.latest_version})
          </div>
          <p class="mt-1 text-[12px] leading-snug text-muted">{t('modals.about.mandatoryDescription')}</p>
        </div>
      ) : (
        <div
          id="about-available"
          class="flex items-center gap-2 rounded-lg border border-accent/40 bg-accent/10 px-3 py-2.5 text-[13px] font-semibold text-accent"
        >
          <ArrowUpCircle size={16} class="shrink-0" />
          {t('modals.about.updateAvailable', { version: shown.latest_version })}
        </div>
      )}
      {shown.release_notes && <p class="line-clamp-2 text-[12px] text-muted italic">"{shown.release_notes}"</p>}
      {children}
    </div>
  );
}

// "Download & install", the release's page, and "Skip this version" (or, when the update
// is mandatory, quitting instead).
export function OfferPhase({
  shown,
  mandatory,
  error,
  onDownload,
  onSkip,
  onQuit,
}: {
  shown: ReleaseInfo;
  mandatory: boolean;
  error: string | null;
  onDownload: () => void;
  onSkip: () => void;
  onQuit: () => void;
}) {
  const t = useT();
  return (
    <div class="flex flex-col items-center gap-2.5">
      {error && <ErrorBox text={error} />}
      <button
        id="btn-download-update"
        type="button"
        class={`${mandatory ? buttonClass.danger : buttonClass.primary} w-full`}
        onClick={onDownload}
      >
        <Download size={14} />
        {t('modals.about.downloadAndInstall')}
      </button>
      <div class="flex items-center gap-4">
        {shown.release_url && <ViewRelease url={shown.release_url} />}
        {mandatory ? (
          <LinkButton id="btn-mandatory-quit" onClick={onQuit}>
            {t('modals.about.mandatoryQuit')}
          </LinkButton>
        ) : (
          <button
            id="btn-skip-version"
            type="button"
            class="text-[12px] text-muted underline underline-offset-2 hover:text-fg"
            onClick={onSkip}
          >
            {t('modals.about.skipVersion')}
          </button>
        )}
      </div>
    </div>
  );
}

export function DownloadingPhase({ progress, mandatory }: { progress: UpdateProgress; mandatory: boolean }) {
  const t = useT();
  const line = downloadLine(progress);
  return (
    <div id="about-downloading" class="text-left">
      <div class="mb-1.5 flex items-center justify-between text-[12px]">
        <span class="font-medium">{t('modals.about.downloadingUpdate')}</span>
        <span class="font-mono text-[11.5px] text-muted tabular-nums">{line.text}</span>
      </div>
      <div class="h-1.5 overflow-hidden rounded-full bg-raised">
        <div
          data-bar
          class={`h-full rounded-full transition-[width] duration-300 ${mandatory ? 'bg-bad' : 'bg-accent'}`}
          style={{ width: `${line.barWidth}%` }}
        />
      </div>
    </div>
  );
}

export function VerifyingPhase() {
  const t = useT();
  return (
    <div id="about-verifying" class="flex items-center justify-center gap-2 text-[12.5px] text-muted">
      <LoaderCircle size={14} class="animate-spin" />
      {t('modals.about.verifyingUpdate')}
    </div>
  );
}

// Downloaded and verified: "Restart & install"; while installing, the button waits.
export function ReadyPhase({ installing, error, onInstall }: { installing: boolean; error: string | null; onInstall: () => void }) {
  const t = useT();
  return (
    <div class="flex flex-col gap-2">
      {!installing && (
        <div class="flex items-center justify-center gap-2 rounded-lg border border-ok/40 bg-ok/10 px-3 py-2 text-[12.5px] font-medium text-ok">
          <CircleCheck size={15} />
          {t('modals.about.readyToInstall')}
        </div>
      )}
      {!installing && error && <ErrorBox text={error} />}
      <button
        id="btn-restart-install"
        type="button"
        class={`${buttonClass.success} w-full`}
        disabled={installing}
        onClick={onInstall}
      >
        {installing ? <LoaderCircle size={14} class="animate-spin" /> : <RefreshCw size={14} />}
        {installing ? t('modals.about.installingUpdate') : t('modals.about.restartAndInstall')}
      </button>
    </div>
  );
}
