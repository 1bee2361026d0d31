// The about dialog: version, update check, download, verification and installation of a
// new release, and the screen of a mandatory update.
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
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, events, openExternal } from '../api/api';
import { IDLE_PROGRESS, type ReleaseInfo, type UpdateProgress } from '../api/types';
import { MAKER_URL, WEBSITE_LABEL, WEBSITE_URL } from '../lib/addresses';
import { failureMessage } from '../lib/format';
import { downloadLine, storeSkipped } from '../lib/update';
import { useT } from './texts';
import { buttonClass, CloseButton, Modal } from './ui';

type CheckState = 'idle' | 'checking' | 'available' | 'latest' | 'error';

function openURL(url: string) {
  openExternal(url);
}

function LinkButton({ onClick, children, id }: { onClick: () => void; children: ComponentChildren; id?: string }) {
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

export function AboutDialog({
  open,
  release,
  mandatory,
  onClose,
}: {
  open: boolean;
  release: ReleaseInfo | null;
  mandatory: boolean;
  onClose: () => void;
}) {
  const t = useT();
  const [checkState, setCheckState] = useState<CheckState>('idle');
  const [shown, setShown] = useState<ReleaseInfo | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [version, setVersion] = useState('');
  const [progress, setProgress] = useState<UpdateProgress>(IDLE_PROGRESS);
  const checkRef = useRef(checkState);
  checkRef.current = checkState;
  // Incremented at every opening and closing; answers of an older one are dropped.
  const session = useRef(0);

  const takeProgress = (seq: number, resetWhenIdle: boolean) =>
    api.getUpdateProgress().then(
      (p) => {
        if (seq !== session.current) return;
        if (p && p.phase !== 'idle') setProgress(p);
        else if (resetWhenIdle) setProgress(IDLE_PROGRESS);
      },
      () => {
        // progress unknown: keep what is shown
      },
    );

  const showAnswer = (seq: number, info: ReleaseInfo, resetWhenIdle: boolean) => {
    setShown(info);
    if (info.has_update) {
      setCheckState('available');
      void takeProgress(seq, resetWhenIdle);
    } else {
      setCheckState('latest');
      if (resetWhenIdle) setProgress(IDLE_PROGRESS);
    }
  };

  const runCheck = (seq: number, resetWhenIdle: boolean) => {
    setCheckState('checking');
    setError(null);
    api.checkForUpdates().then(
      (info) => seq === session.current && showAnswer(seq, info, resetWhenIdle),
      (e) => {
        if (seq !== session.current) return;
        setError(failureMessage(e) || t('modals.about.checkFailed'));
        setCheckState('error');
      },
    );
  };

  useEffect(() => {
    const seq = ++session.current;
    if (!open) {
      setCheckState('idle');
      setShown(null);
      setError(null);
      setProgress(IDLE_PROGRESS);
      return;
    }
    const unsubscribe = events.onUpdateProgress((p) => {
      setProgress(p);
      if (p.phase === 'error' && p.error) setError(p.error);
    });
    api.getAppVersion().then(
      (v) => seq === session.current && v && setVersion(v),
      () => {},
    );
    void takeProgress(seq, false);
    if (release) showAnswer(seq, release, false);
    else runCheck(seq, false);
    return unsubscribe;
    // Opening reads the main screen's release once; later changes do not restart it.
  }, [open]);

  if (!open) return null;

  const isMandatory = mandatory || !!shown?.mandatory;
  const check = () => {
    if (checkRef.current === 'checking') return;
    runCheck(session.current, true);
  };
  const download = () => {
    setError(null);
    api.downloadUpdate().catch((e) => setError(failureMessage(e) || 'Download failed'));
  };
  const install = () => {
    setError(null);
    setProgress((p) => ({ ...p, phase: 'installing' }));
    api.installUpdate().catch((e) => {
      setError(failureMessage(e) || 'Install failed');
      setProgress((p) => ({ ...p, phase: 'ready' }));
    });
  };
  const skip = () => {
    if (shown?.latest_version) storeSkipped(shown.latest_version);
    onClose();
  };

  let status;
  if (checkState === 'available' && shown) {
    let action;
    switch (progress.phase) {
      case 'downloading': {
        const line = downloadLine(progress);
        action = (
          <div id="about-downloading" class="text-left">
            <div class="mb-1.5 flex items-center justify-between text-[12px]">
              <span class="font-medium">{t('modals.about.downloadingUpdate')}</span>
              <span class="font-mono text-[11.5px] text-muted tabular-nums">{line.text}</span>
            </div>
            <div class="h-1.5 overflow-hidden rounded-full bg-raised">
              <div
                data-bar
                class={`h-full rounded-full transition-[width] duration-300 ${isMandatory ? 'bg-bad' : 'bg-accent'}`}
                style={{ width: `${line.barWidth}%` }}
              />
            </div>
          </div>
        );
        break;
      }
      case 'verifying':
        action = (
          <div id="about-verifying" class="flex items-center justify-center gap-2 text-[12.5px] text-muted">
            <LoaderCircle size={14} class="animate-spin" />
            {t('modals.about.verifyingUpdate')}
          </div>
        );
        break;
      case 'ready':
      case 'installing': {
        const installing = progress.phase === 'installing';
        action = (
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
              onClick={install}
            >
              {installing ? <LoaderCircle size={14} class="animate-spin" /> : <RefreshCw size={14} />}
              {installing ? t('modals.about.installingUpdate') : t('modals.about.restartAndInstall')}
            </button>
          </div>
        );
        break;
      }
      default:
        action = (
          <div class="flex flex-col items-center gap-2.5">
            {error && <ErrorBox text={error} />}
            <button
              id="btn-download-update"
              type="button"
              class={`${isMandatory ? buttonClass.danger : buttonClass.primary} w-full`}
              onClick={download}
            >
              <Download size={14} />
              {t('modals.about.downloadAndInstall')}
            </button>
            <div class="flex items-center gap-4">
              {shown.release_url && (
                <LinkButton onClick={() => openURL(shown.release_url)}>
                  {t('modals.about.viewRelease')}
                  <ExternalLink size={11} />
                </LinkButton>
              )}
              {isMandatory ? (
                <LinkButton id="btn-mandatory-quit" onClick={() => api.confirmAndQuit().catch(() => {})}>
                  {t('modals.about.mandatoryQuit')}
                </LinkButton>
              ) : (
                <button
                  id="btn-skip-version"
                  type="button"
                  class="text-[12px] text-muted underline underline-offset-2 hover:text-fg"
                  onClick={skip}
                >
                  {t('modals.about.skipVersion')}
                </button>
              )}
            </div>
          </div>
        );
    }
    status = (
      <div class="flex flex-col gap-3">
        {isMandatory ? (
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
        {shown.release_notes && (
          <p class="line-clamp-2 text-[12px] text-muted italic">"{shown.release_notes}"</p>
        )}
        {action}
      </div>
    );
  } else if (checkState === 'latest') {
    status = (
      <div
        id="about-latest"
        class="flex items-center justify-center gap-2 rounded-lg border border-ok/40 bg-ok/10 px-3 py-2.5 text-[12.5px] font-medium text-ok"
      >
        <CircleCheck size={15} />
        {t('modals.about.latestVersion')}
      </div>
    );
  } else if (checkState === 'error' || progress.phase === 'error') {
    status = (
      <div class="flex flex-col items-center gap-2.5">
        <ErrorBox text={error || t('modals.about.checkFailed')} />
        <button id="btn-retry-check" type="button" class={`${buttonClass.secondary} w-full`} onClick={check}>
          <RefreshCw size={14} />
          {t('modals.about.retry')}
        </button>
        {shown?.release_url && (
          <LinkButton onClick={() => openURL(shown.release_url)}>
            {t('modals.about.viewRelease')}
            <ExternalLink size={11} />
          </LinkButton>
        )}
      </div>
    );
  } else {
    const checking = checkState === 'checking';
    status = (
      <button
        id="btn-check-updates"
        type="button"
        class={`${buttonClass.secondary} w-full`}
        disabled={checking}
        onClick={check}
      >
        <RefreshCw size={14} class={checking ? 'animate-spin' : ''} />
        {checking ? t('modals.about.checkingUpdates') : t('modals.about.checkUpdates')}
      </button>
    );
  }

  return (
    <Modal
      onClose={mandatory ? undefined : onClose}
      width={360}
      blur
      label="Kelvarion"
      id="dialog-about"
      layer="z-[70]"
    >
      {!mandatory && (
        <CloseButton
          id="btn-about-close"
          label={t('common.close')}
          class="absolute top-2.5 right-2.5"
          onClick={onClose}
        />
      )}
      <div class="flex flex-col items-center px-6 pt-7 pb-5 text-center">
        <div class="mb-3 flex h-16 w-16 items-center justify-center rounded-2xl border border-line bg-bg shadow-sm">
          <img src="./icon.svg" alt="" class="h-11 w-11" draggable={false} />
        </div>
        <h2 class="text-[18px] font-semibold tracking-tight">Kelvarion</h2>
        {version && (
          <p id="about-version" class="mt-0.5 font-mono text-[11.5px] text-muted">
            {t('modals.about.version', { version })}
          </p>
        )}
        <div class="mt-1.5">
          <LinkButton onClick={() => openURL(WEBSITE_URL)}>
            {WEBSITE_LABEL}
            <ExternalLink size={11} />
          </LinkButton>
        </div>
        <p class="mt-3 text-[12.5px] leading-snug text-muted">{t('modals.about.description')}</p>
        <div class="mt-4 w-full">{status}</div>
      </div>
      <div class="border-t border-line px-6 py-2.5 text-center text-[11.5px] text-faint">
        {t('modals.about.developedBy')}{' '}
        <button type="button" class="font-medium text-muted hover:text-accent hover:underline" onClick={() => openURL(MAKER_URL)}>
          {t('modals.about.company')}
        </button>
      </div>
    </Modal>
  );
}
