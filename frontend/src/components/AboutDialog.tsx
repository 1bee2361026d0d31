// The about dialog: version, the update flow (check, download, verification and
// installation of a new release; lib/updateFlow, one component per phase in
// UpdatePhases.tsx) and the screen of a mandatory update.
import { ExternalLink } from 'lucide-preact';
import { useEffect, useReducer, useRef, useState } from 'preact/hooks';
import { api, events, openExternal } from '../api/api';
import type { ReleaseInfo } from '../api/types';
import { MAKER_URL, WEBSITE_LABEL, WEBSITE_URL } from '../lib/addresses';
import { failureMessage } from '../lib/format';
import { storeSkipped } from '../lib/update';
import { INITIAL_FLOW, phaseView, updateFlow, type UpdateEvent } from '../lib/updateFlow';
import { LogLimitSetting } from './LogLimitSetting';
import { MirrorSetting } from './MirrorSetting';
import { useT } from './texts';
import { CloseButton, Modal } from './ui';
import {
  AvailableBanner,
  CheckPhase,
  DownloadingPhase,
  FailedPhase,
  LatestPhase,
  LinkButton,
  OfferPhase,
  ReadyPhase,
  VerifyingPhase,
} from './UpdatePhases';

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
  const [flow, dispatch] = useReducer(updateFlow, INITIAL_FLOW);
  const [version, setVersion] = useState('');
  const checkRef = useRef(flow.check);
  checkRef.current = flow.check;
  // Incremented at every opening and closing; answers of an older one are dropped.
  const session = useRef(0);
  const within = (seq: number) => (event: UpdateEvent) => {
    if (seq === session.current) dispatch(event);
  };

  const takeProgress = (seq: number, resetWhenIdle: boolean) =>
    api.getUpdateProgress().then(
      (progress) => within(seq)({ type: 'progressRead', progress, resetWhenIdle }),
      () => {
        // progress unknown: keep what is shown
      },
    );

  const showAnswer = (seq: number, info: ReleaseInfo, resetWhenIdle: boolean) => {
    within(seq)({ type: 'answered', info, resetWhenIdle });
    if (info.has_update) void takeProgress(seq, resetWhenIdle);
  };

  const runCheck = (seq: number, resetWhenIdle: boolean) => {
    dispatch({ type: 'checkStarted' });
    api.checkForUpdates().then(
      (info) => seq === session.current && showAnswer(seq, info, resetWhenIdle),
      (e) => within(seq)({ type: 'checkFailed', message: failureMessage(e) || t('modals.about.checkFailed') }),
    );
  };

  useEffect(() => {
    const seq = ++session.current;
    if (!open) {
      dispatch({ type: 'closed' });
      return;
    }
    const unsubscribe = events.onUpdateProgress((progress) => dispatch({ type: 'progressEvent', progress }));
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

  const { shown, error, progress } = flow;
  const isMandatory = mandatory || !!shown?.mandatory;
  const check = () => {
    if (checkRef.current === 'checking') return;
    runCheck(session.current, true);
  };
  const download = () => {
    dispatch({ type: 'downloadStarted' });
    api.downloadUpdate().catch((e) => dispatch({ type: 'downloadFailed', message: failureMessage(e) || 'Download failed' }));
  };
  const install = () => {
    dispatch({ type: 'installStarted' });
    api.installUpdate().catch((e) => dispatch({ type: 'installFailed', message: failureMessage(e) || 'Install failed' }));
  };
  const skip = () => {
    if (shown?.latest_version) storeSkipped(shown.latest_version);
    onClose();
  };

  let status;
  const view = phaseView(flow);
  switch (view) {
    case 'check':
      status = <CheckPhase checking={flow.check === 'checking'} onCheck={check} />;
      break;
    case 'latest':
      status = <LatestPhase />;
      break;
    case 'failed':
      // A failed check says so before its reason; never that this is the latest version.
      status = (
        <FailedPhase
          error={flow.check === 'error' && error ? t('modals.about.checkFailedWith', { error }) : error}
          releaseURL={shown?.release_url}
          onRetry={check}
        />
      );
      break;
    default: {
      let action;
      if (view === 'downloading') action = <DownloadingPhase progress={progress} mandatory={isMandatory} />;
      else if (view === 'verifying') action = <VerifyingPhase />;
      else if (view === 'ready' || view === 'installing') {
        action = <ReadyPhase installing={view === 'installing'} error={error} onInstall={install} />;
      } else {
        action = (
          <OfferPhase
            shown={shown!}
            mandatory={isMandatory}
            error={error}
            onDownload={download}
            onSkip={skip}
            onQuit={() => api.confirmAndQuit().catch(() => {})}
          />
        );
      }
      status = (
        <AvailableBanner shown={shown!} mandatory={isMandatory}>
          {action}
        </AvailableBanner>
      );
    }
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
          <LinkButton onClick={() => openExternal(WEBSITE_URL)}>
            {WEBSITE_LABEL}
            <ExternalLink size={11} />
          </LinkButton>
        </div>
        <p class="mt-3 text-[12.5px] leading-snug text-muted">{t('modals.about.description')}</p>
        <div class="mt-4 w-full">{status}</div>
        {!mandatory && <MirrorSetting />}
        {!mandatory && <LogLimitSetting />}
      </div>
      <div class="border-t border-line px-6 py-2.5 text-center text-[11.5px] text-faint">
        {t('modals.about.developedBy')}{' '}
        <button type="button" class="font-medium text-muted hover:text-accent hover:underline" onClick={() => openExternal(MAKER_URL)}>
          {t('modals.about.company')}
        </button>
      </div>
    </Modal>
  );
}
